// palvenor-workspace-sim: the fake workspace as a program, for trying the helper by hand and for the
// quick start.
//   palvenor-workspace-sim [--port N] [--approve personal|shared] [--owner NAME] [--root NAME=FOLDER]...
//                          [--job JSON]... [--report]
// --approve approves every pairing at once; --owner names the owner of the helpers it approves;
// --root adds a storage root with that folder on this system; --job queues a job (a JSON object with
// an "id") for the helper's next polls; --report prints a line for each progress report and each
// finish of a queued job.
// The records API is served beside the helper API (with realtime), the sessions the helpers ask for
// are records tokens of its user "user-1", and that user has one Codex agent that may run on the
// helpers' computers.
// Prints its address on the first line, then serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakes/records.h"
#include "fakes/workspace.h"
#include "platform/system.h"

namespace {

using palvenor::fakes::FakeWorkspace;
using palvenor::json::Value;

int usage() {
    std::cerr << "usage: palvenor-workspace-sim [--port N] [--approve personal|shared] [--owner NAME] [--root NAME=FOLDER]... "
                 "[--job JSON]... [--report]\n";
    return 2;
}

// Prints what the helper reported about each queued job, once each, until `done`.
void report(FakeWorkspace const& workspace, std::vector<std::string> const& ids, std::atomic<bool> const& done) {
    std::map<std::string, std::size_t> seen;
    std::map<std::string, bool> finished;
    while (!done) {
        for (auto const& id : ids) {
            auto const progress = workspace.job_progress(id);
            for (auto i = seen[id]; i < progress.size(); ++i) {
                auto const& p = progress[i];
                std::string line = "progress " + id;
                if (p.contains("progress") && p["progress"].is_number())
                    line += " " + std::to_string(static_cast<int>(p["progress"].get<double>() * 100 + 0.5)) + "%";
                if (p.contains("message") && p["message"].is_string() && !p["message"].get<std::string>().empty())
                    line += " " + p["message"].get<std::string>();
                std::cout << line << std::endl;
            }
            seen[id] = progress.size();
            if (!finished[id]) {
                if (auto finish = workspace.job_finish(id)) {
                    finished[id] = true;
                    std::cout << "finished " << id << " " << finish->dump() << std::endl;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool approve = false;
    bool print_reports = false;
    std::string mode;
    std::string owner;
    Value roots = Value::array();
    std::vector<Value> jobs;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (arg == "--owner" && i + 1 < argc) {
            owner = argv[++i];
        } else if (arg == "--approve") {
            approve = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') mode = argv[++i];
        } else if (arg == "--root" && i + 1 < argc) {
            std::string const root_arg = argv[++i];
            auto const eq = root_arg.find('=');
            if (eq == std::string::npos || eq == 0) return usage();
            Value root = Value::object();
            root["name"] = root_arg.substr(0, eq);
            root[std::string(palvenor::platform::system_key())] = root_arg.substr(eq + 1);
            roots.push_back(root);
        } else if (arg == "--job" && i + 1 < argc) {
            Value job = Value::parse(argv[++i], nullptr, false);
            if (!job.is_object() || !job.contains("id") || !job["id"].is_string()) {
                std::cerr << "a job is a JSON object with an \"id\" text\n";
                return 2;
            }
            jobs.push_back(job);
        } else if (arg == "--report") {
            print_reports = true;
        } else {
            return usage();
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

    FakeWorkspace workspace(port);
    if (workspace.port() <= 0) {
        std::cerr << "could not listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    // Agents: the records API with one user and one Codex agent, and sessions for that user.
    palvenor::fakes::RecordsApi records;
    records.mount(workspace.server());
    records.set_user_agents("user-1", Value::array({Value{{"id", "agent-codex"},
                                                          {"name", "Codex"},
                                                          {"brand", "codex"},
                                                          {"agent_local_access", true}}}));
    workspace.set_session_minter([&records](std::string const&) {
        return Value{{"token", records.mint_token("user-1", std::chrono::hours(1))}, {"user", "user-1"}};
    });
    workspace.set_auto_approve(approve, mode);
    workspace.set_owner_name(owner);
    if (!roots.empty()) workspace.set_roots(roots);
    std::vector<std::string> ids;
    for (auto const& job : jobs) {
        ids.push_back(job["id"].get<std::string>());
        workspace.add_job(job);
    }
    std::cout << workspace.address() << std::endl;

    std::atomic<bool> done{false};
    std::thread reporter;
    if (print_reports) reporter = std::thread([&] { report(workspace, ids, done); });
    int sig = 0;
    sigwait(&set, &sig);
    done = true;
    if (reporter.joinable()) reporter.join();
    return 0;
}
