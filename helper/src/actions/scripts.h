#pragma once
// The helper's side of its Python package: finding the interpreter, reading an actions folder,
// running one action with its progress, log lines and answer, and stopping running actions.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "helper/src/actions/action_output.h"
#include "helper/src/actions/action_records.h"
#include "platform/error.h"
#include "platform/json.h"

namespace palvenor::helper {

// Periods and limits of the Python runner, handed to each of its calls; tests shorten them.
struct ScriptTimings {
    std::chrono::milliseconds manifest_limit{60'000};   // reading the actions
    std::chrono::milliseconds manifest_poll{50};
    std::chrono::milliseconds turn{200};                // the run loop wakes at least this often
    std::chrono::milliseconds report_period{1'000};     // at most one progress report per period
    std::chrono::milliseconds second_kill{3'000};       // a stopped action is killed again after this
    std::chrono::milliseconds stop_poll{100};
    std::chrono::milliseconds output_grace{2'000};      // output still read after the process ended
    std::chrono::milliseconds kill_wait{5'000};         // waiting for a killed group's leader
    std::size_t line_limit = kOutputLineLimit;          // the longest output line kept whole
};

// One entry of an actions folder snapshot.
struct ScriptFile {
    std::string name;
    std::uintmax_t size = 0;
    std::int64_t modified = 0;                          // nanoseconds, as the file system gives it
    bool operator==(ScriptFile const&) const = default;
};
using ActionsSnapshot = std::vector<ScriptFile>;

// The ".py" entries of the actions folder, sorted; empty when it cannot be listed.
ActionsSnapshot snapshot_actions_folder(ActionsSetup const& setup);

// The interpreter command for a name ("" for the default).
std::expected<std::vector<std::string>, Error> find_interpreter(ActionsSetup const& setup, std::string const& name);
// A program name looked up on the helper's PATH; a path or an unknown name as it is.
std::string resolve_program(std::string const& text);

// Runs `python -m palvenor manifest <folder>`; failures become the scan's single error.
ActionScan read_manifest(ActionsSetup const& setup, EnvMap const& env, ScriptTimings const& timings = {});

// The kinds of a Python action's failure that a caller acts on.
enum class ActionFailure : int {
    helper_stopped = 1,  // the helper's stop (kill_running_actions) killed it before it answered
};

// Runs one Python action for a prepared job; blocks until it is over. `token` (may be empty) is
// masked in the logged standard-error lines. The action's process group ends with this process, and
// `record_group` (when set) is told of it once it runs.
std::expected<json::Value, Error> run_python_action(ActionsSetup const& setup, ActionScan const& scan,
                                                    json::Value const& job, EnvMap const& env,
                                                    ProgressReporter const& reporter,
                                                    std::shared_ptr<std::atomic<bool>> const& stop,
                                                    std::string const& token = {},
                                                    ScriptTimings const& timings = {},
                                                    GroupRecorder const& record_group = {});

// The answer to a job whose action this helper does not have: "This helper does not know the
// action {}", or, when the job names none, "The job names no action to run".
std::string unknown_action_text(std::string_view action);

// From now on no action process runs: one that starts later is killed at once and its action answers
// that the helper stopped. For the process's end.
void close_action_starts();
// Stops every running action process (its whole group), and after a pause every one running then.
// An action it kills before it answered fails as `ActionFailure::helper_stopped`.
void kill_running_actions(std::chrono::milliseconds second_kill = ScriptTimings{}.second_kill);
// The ids of the running action processes.
std::vector<pid_t> running_action_pids();
void forget_action_pid(pid_t pid);

// "exit code: N", or "exit code: 0x%08x" when the top bit is set; a signal as "signal: N".
std::string exit_status_text(int code, int signal = 0);

}  // namespace palvenor::helper
