/*
 * Runs external commands under a time limit and uses them to take down docker compose stacks left
 * by removed folders. A run spawns the child, reads both its pipes against the deadline, waits for
 * its exit and turns the result into output, nothing or a timeout. The reaping asks docker for the
 * projects labelled with each folder, asks again for all containers of each project, and takes
 * down only those that run wholly from the given folders. Commands follow one another, and after a
 * failed one the work goes on with the next project or folder.
 */
#include "helper/agent-host/src/agent/reap.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <fmt/format.h>

#include "helper/agent-host/src/agent/programs.h"
#include "helper/agent-host/src/base/host_log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

using namespace asio::experimental::awaitable_operators;

// How a pipe's reading ended.
enum class Drained { End, Failed, Stopped };

// Reads `pipe` to its end into `into`.
Task<Drained> drain(asio::posix::stream_descriptor& pipe, std::string& into) {
    char buf[16384];
    for (;;) {
        std::error_code ec;
        // Errors arrive in `ec`, not as exceptions, so a cancelled read still returns a value and
        // the text read so far stays in `into`.
        auto n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        into.append(buf, n);
        if (ec == asio::error::eof) co_return Drained::End;
        if (ec == asio::error::operation_aborted) co_return Drained::Stopped;
        if (ec) co_return Drained::Failed;
    }
}

bool cancelled(asio::cancellation_state const& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Polls for the child's end until `deadline`; nothing when it still runs then.
Task<std::optional<platform::ExitStatus>> wait_for_exit(platform::Child& child, Clock::time_point deadline) {
    auto pause = std::chrono::milliseconds(1);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // The child is asked before the cancellation and the deadline are tested, so one that has
        // just ended still gives its status.
        if (auto status = child.try_wait()) co_return status;
        if (cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_cancelled();
        auto const now = Clock::now();
        if (now >= deadline) co_return std::nullopt;
        // The waits double from 1 ms: 1, 2, 4, 8, 16, then 20 each time. None is set past the
        // deadline, where the child is asked once more.
        timer.expires_at(std::min(now + pause, deadline));
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// The arguments on one line, a blank between two.
std::string args_text(std::vector<std::string> const& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ' ';
        out += args[i];
    }
    return out;
}

// The project names of a listing: one a line, trimmed, no blanks, sorted by code, each once.
std::vector<std::string> project_names(std::string_view listing) {
    std::vector<std::string> names;
    while (!listing.empty()) {
        auto const end = listing.find('\n');
        auto const line = text::trim_white_space(listing.substr(0, end));
        if (!line.empty()) names.emplace_back(line);
        if (end == std::string_view::npos) break;
        listing.remove_prefix(end + 1);
    }
    // Sorting first is needed because `unique` drops only neighbouring repeats. Docker prints a
    // line per container, so "web", "db", "web" becomes "db", "web".
    std::ranges::sort(names);
    auto const repeated = std::ranges::unique(names);
    names.erase(repeated.begin(), repeated.end());
    return names;
}

// Whether a listing of containers' working folders (one a line) names at least one container and
// only the given folders; a container without the label (an empty line) runs from somewhere unknown.
bool runs_only_from(std::string_view listing, std::vector<std::string> const& folders) {
    // Stays false for an empty listing, so a project without containers is not taken for one to
    // remove.
    bool any = false;
    while (!listing.empty()) {
        auto const end = listing.find('\n');
        auto const line = text::trim_white_space(listing.substr(0, end));
        if (std::ranges::find(folders, line) == folders.end()) return false;
        any = true;
        if (end == std::string_view::npos) break;
        // The final line feed leaves an empty rest, which ends the loop instead of counting as a
        // container without a label.
        listing.remove_prefix(end + 1);
    }
    return any;
}

}  // namespace

Task<std::optional<std::string>> run_logged(std::chrono::milliseconds limit, std::filesystem::path program,
                                            std::vector<std::string> args, std::optional<std::vector<std::string>> env) {
    auto ran = co_await run_logged_outcome(limit, std::move(program), std::move(args), std::move(env));
    co_return std::move(ran.out);
}

Task<LoggedRun> run_logged_outcome(std::chrono::milliseconds limit, std::filesystem::path program,
                                   std::vector<std::string> args, std::optional<std::vector<std::string>> env) {
    // The deadline is fixed before the start, so starting, reading and waiting share one limit.
    auto const deadline = Clock::now() + limit;
    auto const program_text = text::decode_utf8_lossy(program.native());

    platform::ProcessOptions options;
    options.argv.reserve(args.size() + 1);
    options.argv.push_back(program.native());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    if (!env) {
        env = platform::current_environment();
        platform::env_set(*env, "PATH", child_path());
    }
    options.env = std::move(env);
    std::error_code temp_error;
    options.cwd = std::filesystem::temp_directory_path(temp_error);
    if (temp_error) options.cwd = "/tmp";
    // Children here get no console window of their own anyway: there is no flag to ask for.
    options.in = platform::Stdio::Null;
    options.out = platform::Stdio::Pipe;
    options.err = platform::Stdio::Pipe;

    auto started = platform::spawn(options);
    if (!started) co_return LoggedRun{};
    // From here on, leaving this frame in any way (limit, cancellation, destruction of the runtime)
    // kills the child's process group and reaps it: that is what ~Child does to a running child.
    platform::Child child = std::move(*started);

    auto ex = co_await asio::this_coro::executor;
    // The descriptors own the pipe ends from here. They are declared after `child`, so they close
    // before its destructor runs.
    asio::posix::stream_descriptor out_pipe(ex, child.release_stdout());
    asio::posix::stream_descriptor err_pipe(ex, child.release_stderr());
    std::string out, err;
    asio::steady_timer limit_timer(ex, deadline);
    std::error_code timer_error;
    // Both pipes are read at the same time, since a child that fills one unread pipe would stop
    // and never close the other. The `||` ends with the first side to finish and cancels the
    // other: index 0 holds both readings, index 1 means the timer.
    auto const read = co_await ((drain(out_pipe, out) && drain(err_pipe, err)) ||
                                limit_timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    // A cancelled caller also ends the readings, so this test must come before the result is taken
    // for a timeout or a failure.
    if (cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_cancelled();
    if (read.index() == 1) {
        child.kill_and_reap();  // the limit passed first
        co_return LoggedRun{std::nullopt, true};
    }
    auto const [out_end, err_end] = std::get<0>(read);
    if (out_end != Drained::End || err_end != Drained::End) {
        child.kill_and_reap();
        co_return LoggedRun{std::nullopt, Clock::now() >= deadline};
    }

    // A child may close its output and run on, so the end of both pipes does not yet mean that it
    // has exited.
    auto const status = co_await wait_for_exit(child, deadline);
    if (!status) {
        child.kill_and_reap();
        co_return LoggedRun{std::nullopt, true};
    }
    if (status->success()) co_return LoggedRun{text::decode_utf8_lossy(out), false};
    if (status->code < 0 && status->signal == 0) co_return LoggedRun{};  // the wait itself failed
    auto const error = text::decode_utf8_lossy(err);
    host_log(fmt::format("[palvenor agent] {} {}: {}", program_text, args_text(args),
                         text::trim_white_space(error)));
    co_return LoggedRun{};
}

std::string compose_default_project_name(std::filesystem::path const& folder) {
    auto plain = folder;
    // A trailing "/" leaves no filename, so "/work/My.App/" first becomes "/work/My.App" and then
    // gives "myapp". The root has no relative part and gives an empty name.
    if (!plain.has_filename() && plain.has_relative_path()) plain = plain.parent_path();
    std::string name;
    for (char c : text::ascii_lower(plain.filename().native()))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') name += c;
    return name;
}

Task<void> reap_compose_stacks(std::vector<std::filesystem::path> folders, ComposeLimits limits) {
    if (folders.empty()) co_return;
    auto const docker = locate_program("docker", paths::OpenTool::claude_code);
    if (!docker) co_return;
    std::vector<std::string> folder_texts;
    // Decoded the same way as docker's output in `run_logged`, so that both sides compare equal
    // even for names that are not valid UTF-8.
    for (auto const& folder : folders) folder_texts.push_back(text::decode_utf8_lossy(folder.native()));
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::vector<std::string> list_args = {"ps", "-a", "--filter",
                                              "label=com.docker.compose.project.working_dir=" + folder_texts[i],
                                              "--format", R"({{.Label "com.docker.compose.project"}})"};
        auto const listing = co_await run_logged(limits.listing, *docker, std::move(list_args));
        if (!listing) continue;
        auto const default_name = compose_default_project_name(folders[i]);
        for (auto const& project : project_names(*listing)) {
            // Every container of the project, wherever it runs from, must come from a removed worktree.
            std::vector<std::string> member_args = {"ps", "-a", "--filter", "label=com.docker.compose.project=" + project,
                                                    "--format",
                                                    R"({{.Label "com.docker.compose.project.working_dir"}})"};
            auto const members = co_await run_logged(limits.listing, *docker, std::move(member_args));
            // When the second listing fails or is empty, nothing is known about the project, so it
            // is left as it is.
            if (!members || !runs_only_from(*members, folder_texts)) continue;
            host_log(fmt::format("[palvenor agent] taking down the {} stack of a removed task worktree", project));
            std::vector<std::string> down_args = {"compose", "-p", project, "down"};
            // For "/work/fix-1" the project "fix-1" loses its volumes, while one called "shop"
            // keeps them.
            if (project == default_name) down_args.emplace_back("--volumes");
            down_args.emplace_back("--remove-orphans");
            // The result is not needed: a failing exit is logged by the run itself, and the next
            // project follows either way.
            co_await run_logged(limits.take_down, *docker, std::move(down_args));
        }
    }
}

}  // namespace palvenor::agent
