// The `run` command and the service process (`service run`).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "helper/src/agents/agents.h"
#include "helper/src/agents/lock.h"
#include "helper/src/agents/supervisor.h"
#include "helper/src/home/channel.h"
#include "helper/src/cli/cli_commands.h"
#include "helper/src/home/home.h"
#include "helper/src/link/interrupt.h"
#include "helper/src/home/live_status.h"
#include "helper/src/link/run_command.h"
#include "helper/src/link/runner_services.h"
#include "helper/src/actions/scripts.h"
#include "helper/src/link/service.h"
#include "platform/signals.h"

namespace palvenor::helper {

namespace {

#ifdef PALVENOR_TEST_BUILD
// Test builds only: with PALVENOR_HELPER_TEST_PERIODS set to "short", the service's watchers look
// every 100 ms and restart into a new build after 100 ms of quiet, so that a test follows an update
// from the offer to the exit in seconds.
bool short_periods() {
    char const* value = std::getenv("PALVENOR_HELPER_TEST_PERIODS");
    return value != nullptr && std::string_view(value) == "short";
}
void shorten_periods_for_tests(RunnerOptions& runner) {
    if (!short_periods()) return;
    runner.timings.watcher.round = std::chrono::milliseconds(100);
    runner.timings.watcher.restart_settle = std::chrono::milliseconds(100);
}
// The agents supervisors of `run` and of the service: rounds of a fraction of a second.
void shorten_agents_for_tests(RunnerOptions& runner) {
    if (short_periods()) runner.agents = std::make_shared<SupervisorLimits const>(short_supervisor_limits());
}
#else
void shorten_periods_for_tests(RunnerOptions&) {}
void shorten_agents_for_tests(RunnerOptions&) {}
#endif

// Fails when systemd did not start this process; otherwise runs the helper until SIGTERM (or until
// the run ends) and answers the service's exit code.
std::expected<int, Error> run_service() {
    char const* invocation = std::getenv("INVOCATION_ID");
    if (invocation == nullptr || *invocation == '\0')
        return fail(fmt::format("Not started by systemd: {}", "INVOCATION_ID is not set"));
    auto [sender, receiver] = make_channel<ServiceEvent>();
    // SIGTERM (systemd's stop) and the other interrupts end the wait, also one taken since the
    // process started (cli_main takes them first thing).
    auto stop_sender = sender;
    if (auto started = platform::start_interrupt_thread(
            [stop_sender] { stop_sender.send(ServiceEvent{ServiceEvent::Kind::Stop, 0}); }, {});
        !started)
        return fail(fmt::format("Not started by systemd: {}", started.error().text));
    auto const home = helper_home();
    RunCommandOptions options;
    shorten_agents_for_tests(options.set.runner);
    shorten_periods_for_tests(options.set.runner);
    options.interrupt_handler = false;  // SIGTERM is the service's stop, taken above
    // Left to itself on purpose: under the service the runners run for ever, and the process ends by
    // _Exit below (service_run_command) while they still do, so there is no end to join it at.
    std::thread([home, worker = sender, options]() mutable {
        service_worker(std::move(worker), home, std::move(options));
    }).detach();
    sender.reset();
    stop_sender.reset();

    int code = 0;
    for (;;) {
        auto got = receiver.recv_for(std::chrono::seconds(60));
        if (got.status == decltype(got.status)::Timeout) continue;
        if (got.value && got.value->kind == ServiceEvent::Kind::Finished && got.value->code > 0) code = got.value->code;
        break;
    }
    stop_jobs([] { kill_running_actions(); });
    mark_all_stopped(home);
    stop_agents_supervisors();
    release_agent_locks();
    return code;
}

}  // namespace

int run_cli_command(std::filesystem::path const& home, std::optional<std::string> const& workspace) {
    RunCommandOptions options;
    options.set.runner.services = real_runner_services();
    shorten_agents_for_tests(options.set.runner);
    return run_command(home, workspace, options);
}

int service_run_command() {
    auto ran = run_service();
    if (!ran) {
        print_err(ran.error().text);
        return 1;
    }
    // The runners' threads still run: end the process here, without the static destructors.
    std::fflush(nullptr);
    std::_Exit(clamp_exit_code(*ran));
}

}  // namespace palvenor::helper
