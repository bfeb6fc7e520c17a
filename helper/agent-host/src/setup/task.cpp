/*
 * Picks the local folder for a task, and opens and closes its agent session. The folder choice
 * goes from the board's folder to a local clone to none, and each step that fails falls through to
 * the next. Opening turns a session snapshot into new-session options and the JSON answer into an
 * OpenedSession. Failures carry a code that is flattened to text for the opener's interface and
 * can be parsed back from it.
 */
#include "helper/agent-host/src/setup/task.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "helper/agent-host/src/agent/adapters/sessions.h"
#include "helper/agent-host/src/host_log.h"
#include "helper/agent-host/src/lane/repository.h"
#include "helper/agent-host/src/roots.h"
#include "helper/agent-host/src/turn/failure.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

// The error_code form makes a missing or unreadable path read as false instead of throwing.
bool is_folder(std::filesystem::path const& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// Takes a text with a root prefix or a full path; other text, such as a relative path, gives none.
// Both forms go through resolve_root_path, but only a full path must also pass folder_counts,
// since it names no root itself. A full path that does not resolve is dropped without a log line.
std::optional<std::filesystem::path> board_folder(HostSettings const& settings,
                                                  std::vector<paths::RootEntry> const& roots, std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (paths::split_root_prefix(text)) {
        auto place = paths::resolve_root_path(text, roots, paths::Shared::No, paths::MustExist::Yes);
        if (!place) {
            host_log(fmt::format("agent host: the board's folder {} does not open here: {}", text, place.error().message));
            return std::nullopt;
        }
        if (!is_folder(*place)) return std::nullopt;
        return *place;
    }
    if (!paths::is_full_path(text)) return std::nullopt;
    auto place = paths::resolve_root_path(text, roots, paths::Shared::No, paths::MustExist::Yes);
    if (!place || !is_folder(*place)) return std::nullopt;
    // Tests the resolved place rather than the text, so the decision is about the folder that is
    // returned.
    if (!folder_counts(*place, roots, settings.clone_roots)) {
        host_log(fmt::format("agent host: the folder {} is outside this computer's storage roots", text));
        return std::nullopt;
    }
    return *place;
}

}  // namespace

TaskFolder resolve_task_folder(HostSettings const& settings, std::vector<paths::RootEntry> const& roots,
                               std::string_view repo, std::string_view folder_text, GitLimits const& limits) {
    // Trimming first makes a folder text of blanks count as empty, which leads on to the
    // repository.
    if (auto folder = board_folder(settings, roots, text::trim_white_space(folder_text)))
        return {std::move(folder), TaskFolderKind::Folder};
    if (!repo.empty() && !settings.clone_roots.empty()) {
        // Task setup never clones: a repository without a local clone has no folder here.
        auto const clone = locate_repository(RepoRequest{std::string(repo), std::nullopt, std::nullopt},
                                             paths::CloneSettings{settings.clone_roots, false}, limits);
        // The answer may hold something other than Found; get_if then gives null and the result is
        // the default, Scratch without a folder.
        if (clone)
            if (auto const* found = std::get_if<paths::RepoLocation::Found>(&clone->where))
                return {found->folder, TaskFolderKind::Repo};
    }
    return {};
}

Task<void> teardown_task(std::string task_session_id, SessionAgent& agent) {
    if (task_session_id.empty()) {
        co_await sleep_for(Clock::duration::zero());  // a void coroutine must suspend before it ends
        co_return;
    }
    // The agent is held by reference across this wait, so the caller must keep it alive until the
    // task ends.
    co_await agent.close_session(std::move(task_session_id));
}

// ---- Opening a task's or chat's agent session ----

namespace {

// A missing "availableModes", or one that is not an array, gives an empty list rather than a
// failure.
std::vector<json::Value> mode_list(json::Value const& modes) {
    std::vector<json::Value> out;
    auto const& list = json::member_or_null(modes, "availableModes");
    if (list.is_array())
        for (auto const& m : list) out.push_back(m);
    return out;
}

}  // namespace

// An empty brand falls back to "claude", and the brand, model and effort reported back are the
// ones asked for, not read from the answer. The state is a reference, so it must outlive the whole
// run.
Task<std::expected<OpenedSession, SetupFailure>> setup_task_run(AgentState& state, SessionSnapshot snapshot) {
    NewSessionOptions options;
    if (!snapshot.chosen_folder.empty()) options.folder = std::filesystem::path(snapshot.chosen_folder);
    AgentSpec spec;
    spec.brand = snapshot.brand.empty() ? std::string("claude") : snapshot.brand;
    spec.model = snapshot.model;
    spec.effort = snapshot.effort;
    // Copied, not moved: spec is read again below for the error text and the opened session.
    options.spec = spec;
    options.tools_kind = snapshot.place_kind == "task" ? "task" : "board";
    // Must be read before options is moved into new_session, after which its folder can no longer
    // be relied on.
    bool const in_folder = options.folder.has_value();
    auto answer = co_await new_session(state, std::move(options));
    if (!answer) {
        // Signed-out is recognised from the error text, so that it gets its own code. A codex
        // failure then reads "codex: " followed by the tool's error; other failures pass their
        // text on unchanged as "tool_failed".
        if (signin_state_from_error(answer.error()) == std::optional<std::string>("signed_out"))
            co_return std::unexpected(setup_event("signed_out", fmt::format("{}: {}", spec.brand, answer.error())));
        co_return std::unexpected(setup_event("tool_failed", std::move(answer.error())));
    }
    OpenedSession opened;
    opened.session_id = std::string(json::text_or_empty(*answer, "session_id"));
    opened.brand = spec.brand;
    opened.model = spec.model;
    opened.effort = spec.effort;
    opened.cwd = std::string(json::text_or_empty(*answer, "cwd"));
    // Follows from whether a folder was asked for, not from the "cwd" in the answer.
    opened.cwd_kind = in_folder ? "folder" : "scratch";
    auto const& modes = json::member_or_null(*answer, "modes");
    opened.modes = mode_list(modes);
    opened.current_mode = std::string(json::text_or_empty(modes, "currentModeId"));
    opened.models = json::member_or_null(*answer, "models");
    co_return opened;
}

Task<bool> settle_task_lane(SessionSnapshot snapshot, bool turn_flag) {
    (void)snapshot;
    (void)turn_flag;
    co_await asio::post(asio::use_awaitable);  // a coroutine never ends before it suspends (g++ 12)
    co_return false;
}

std::string setup_failure_text(SetupFailure const& failure) {
    if (failure.code.empty()) return failure.message;
    return fmt::format("{}: {}", failure.code, failure.message);
}

// Splits at the first ": " only, so "signed_out: codex: no login" gives the code "signed_out" and
// the message "codex: no login". Text that starts with ": " has no code and stays whole.
SetupFailure setup_failure_from_text(std::string_view text) {
    auto const colon = text.find(": ");
    if (colon != std::string_view::npos && colon > 0) {
        auto const code = text.substr(0, colon);
        // Only lowercase letters and underscores make a code. "could not start: x" has spaces
        // before the colon, so all of it becomes the message. A new failure code must keep to
        // these characters to survive the round trip.
        bool const word = std::all_of(code.begin(), code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
        if (word) return SetupFailure{std::string(code), std::string(text.substr(colon + 2))};
    }
    return SetupFailure{"", std::string(text)};
}

Task<std::expected<OpenedSession, std::string>> TaskRunOpener::open_session(SessionSnapshot snapshot, Replay replay) {
    (void)replay;
    // setup_task_run borrows the state; m_state keeps it alive as long as this opener exists.
    auto opened = co_await setup_task_run(*m_state, std::move(snapshot));
    if (!opened) co_return std::unexpected(setup_failure_text(opened.error()));
    co_return std::move(*opened);
}

}  // namespace palvenor::agent
