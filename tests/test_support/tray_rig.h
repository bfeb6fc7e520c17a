#pragma once
// The headless tray app with its tray built and its update hooks: short periods, no program file for the update steps (so
// no update part and no restart), the process's update state as a new process has it, and the tray thread stopped before
// the app goes away.
#include <atomic>
#include <chrono>
#include <memory>

#include "helper/src/link/runner_set.h"
#include "helper/src/link/update.h"
#include "test_support/runner_options.h"
#include "test_support/tray_app.h"
#include "tray/app/options.h"
#include "tray/app/tray_menu.h"
#include "tray/app/updates.h"

namespace palvenor::test {

// A menu as short texts: "-" a separator, "id|text|on" or "id|text|off", check items with "|[x]" or "|[ ]".
inline std::vector<std::string> menu_texts(tray::TrayMenu const& menu) {
    std::vector<std::string> out;
    for (auto const& e : menu) {
        if (e.kind == tray::MenuEntry::Kind::Separator) {
            out.emplace_back("-");
            continue;
        }
        auto text = e.id + "|" + e.text + "|" + (e.enabled ? "on" : "off");
        if (e.kind == tray::MenuEntry::Kind::Check) text += e.checked ? "|[x]" : "|[ ]";
        out.push_back(std::move(text));
    }
    return out;
}

struct TrayRig {
    explicit TrayRig(std::chrono::milliseconds pass = std::chrono::hours(1)) {
        tray::AppOptions options;
        options.tray_pass = pass;
        options.quiet = std::chrono::milliseconds(300);
        options.service_installed = [passes = passes, service = service] {
            ++*passes;
            return service->load();
        };
        options.updates = tray::UpdateSource{.program = [] { return std::nullopt; }, .state = {}};
        t.state.options = options;
        helper::forget_update_state();
        tray::set_update_steps(tray::UpdateSteps{.program = [] { return std::nullopt; }});
        t.app.hooks = tray::update_hooks();
    }
    // The tray thread and the runners end before the app does.
    ~TrayRig() {
        tray::stop_tray_thread();
        helper::stop_all_runners(*t.state.run);
        std::lock_guard lock(t.state.run->runners_lock);
        for (auto& [folder, handle] : t.state.run->runners)
            if (handle.thread.valid()) handle.thread.wait_for(std::chrono::seconds(60));
    }

    std::shared_ptr<std::atomic<int>> passes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> service = std::make_shared<std::atomic<bool>>(false);
    TrayApp t{tray_runner_options()};
};

}  // namespace palvenor::test
