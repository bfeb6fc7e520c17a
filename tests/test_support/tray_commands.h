#pragma once
// The tray app without a display for tests of the page commands: fast runners that never meet a
// service, a call through the page's dispatch answered within a limit, and the runners stopped and
// ended before the app goes.
#include <chrono>
#include <future>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/src/link/runner_set.h"
#include "test_support/files.h"
#include "test_support/paired_home.h"
#include "test_support/runner_options.h"
#include "test_support/tray_app.h"
#include "tray/serve/dispatch.h"

namespace palvenor::test {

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

// A recording stand-in of pkexec first on PATH while it lives. Every run appends {"argv", "uid"} (its
// arguments and PKEXEC_UID) to "calls.jsonl"; what it does comes from "pkexec.json", read at each run:
// "started" (a file it creates first), "wait_for" (a file it waits for, at most 60 s), "files" (path to
// text, written before it ends), "exec" (a program run in place of the first argument, with
// PKEXEC_UID set, its outputs and exit code passed on), else "stdout", "stderr" (bytes as latin-1
// text) and "code".
struct RecordingPkexec {
    explicit RecordingPkexec(std::filesystem::path dir) : dir(std::move(dir)) {
        write_file(this->dir / "pkexec", R"(#!/usr/bin/env python3
import json, os, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.jsonl"), "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "uid": os.environ.get("PKEXEC_UID", "")}) + "\n")
try:
    with open(os.path.join(here, "pkexec.json")) as f:
        plan = json.load(f)
except FileNotFoundError:
    plan = {}
if "started" in plan:
    open(plan["started"], "w").close()
if "wait_for" in plan:
    until = time.monotonic() + 60
    while not os.path.exists(plan["wait_for"]) and time.monotonic() < until:
        time.sleep(0.01)
for path, text in plan.get("files", {}).items():
    with open(path, "w") as f:
        f.write(text)
if "exec" in plan:
    env = dict(os.environ, PKEXEC_UID=str(os.getuid()))
    sys.exit(subprocess.run([plan["exec"]] + sys.argv[2:], env=env).returncode)
sys.stdout.buffer.write(plan.get("stdout", "").encode("latin-1"))
sys.stderr.buffer.write(plan.get("stderr", "").encode("latin-1"))
sys.exit(plan.get("code", 0))
)",
                   true);
        char const* path = std::getenv("PATH");
        old_path = path ? path : "";
        ::setenv("PATH", (this->dir.string() + ":" + old_path).c_str(), 1);
    }
    ~RecordingPkexec() { ::setenv("PATH", old_path.c_str(), 1); }

    void plan(json::Value const& what) { write_file(dir / "pkexec.json", what.dump()); }
    std::vector<json::Value> calls() const {
        std::vector<json::Value> out;
        if (!std::filesystem::exists(dir / "calls.jsonl")) return out;
        for (auto const& line : lines_of(read_text(dir / "calls.jsonl")))
            if (!line.empty()) out.push_back(json::Value::parse(line));
        return out;
    }

    std::filesystem::path dir;
    std::string old_path;
};

}  // namespace palvenor::test
