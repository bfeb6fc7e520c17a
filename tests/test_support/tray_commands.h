#pragma once
// The tray app without a display for tests of the page commands: fast runners that never meet a
// service, a call through the page's dispatch answered within a limit, and the runners stopped and
// ended before the app goes.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "helper/src/link/runner_set.h"
#include "test_support/paired_home.h"
#include "test_support/runner_options.h"
#include "test_support/tray_app.h"
#include "tray/core/dispatch.h"

namespace palvenor::test {

inline helper::RunnerSetOptions tray_runner_options() {
    helper::RunnerSetOptions o;
    o.runner = fast_runner_options();
    o.service_installed = [] { return false; };
    return o;
}

struct CommandApp : TrayApp {
    CommandApp() : TrayApp(tray_runner_options()) {}
    ~CommandApp() {
        helper::stop_all_runners(*state.run);
        EXPECT_TRUE(eventually([&] { return runners_ended(); }));
    }

    bool runners_ended() {
        std::lock_guard lock(state.run->runners_lock);
        for (auto& [folder, handle] : state.run->runners)
            if (handle.thread.valid() && handle.thread.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                return false;
        return true;
    }

    // The call through the page's dispatch and its one answer (a failure "no answer" after `limit`).
    tray::PageAnswer call(std::string name, json::Value args = json::Value::object(),
                          std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        auto answer = std::make_shared<std::promise<tray::PageAnswer>>();
        auto future = answer->get_future();
        tray::PageCall c{.name = std::move(name), .args = std::move(args)};
        c.respond = [answer](tray::PageAnswer a) { answer->set_value(std::move(a)); };
        tray::serve_page_call(app, std::move(c));
        if (future.wait_for(limit) != std::future_status::ready) return std::unexpected(json::Value("no answer"));
        return future.get();
    }
};

// A failure's text, or "" for a value.
inline std::string failure_text(tray::PageAnswer const& answer) {
    if (answer) return "";
    return answer.error().is_string() ? answer.error().get<std::string>() : answer.error().dump();
}

}  // namespace palvenor::test
