/*
 * Inspects a working folder and reports its git state, the compose stacks that belong to it and
 * whether one of their published ports answers HTTP. The work goes in three steps, since each
 * needs the one before: commands side by side, then a commit count once both branches are known,
 * then requests to the ports docker listed. The later steps get only what is left of the time
 * budget. A step that runs out of time marks the result partial, and whatever was learned is still
 * returned.
 */
#include "helper/agent-host/src/probe/workspace.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "helper/agent-host/src/agent/reap.h"
#include "helper/agent-host/src/lane/git.h"
#include "helper/agent-host/src/pb/http.h"
#include "platform/files.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// compose_stacks reads these tab-separated fields by position (project, folder, ports, state), so
// a change of order here needs the same change there.
constexpr std::string_view kComposeTemplate =
    "{{.Label \"com.docker.compose.project\"}}\t{{.Label \"com.docker.compose.project.working_dir\"}}\t"
    "{{.Ports}}\t{{.State}}";
constexpr milliseconds kRevListMargin{200};
constexpr milliseconds kHttpLimit{1'500};

// The whole text must be a number: one leading "+" is accepted, while "80/tcp", an empty text or a
// value too large for 64 bits gives none.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t n = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

// A command of a program slot: an empty slot gives nothing at once.
Task<LoggedRun> slot_run(std::optional<std::filesystem::path> const& program, std::vector<std::string> args,
                         milliseconds limit, std::optional<std::vector<std::string>> env = std::nullopt) {
    // The program is taken by reference, so the caller must keep it alive until the run ends;
    // probe_workspace does so by holding the tools in its own frame.
    if (!program) co_return LoggedRun{};
    co_return co_await run_logged_outcome(limit, *program, std::move(args), std::move(env));
}

struct Stack {
    std::string dir;
    std::vector<std::uint16_t> ports;
    std::string state;
};

// Docker prints one line per container; the lines of one project are merged into one stack, and
// the map puts the stacks in order of project name.
std::map<std::string, Stack> compose_stacks(std::string_view listing, std::vector<std::string> const& folders) {
    std::map<std::string, Stack> stacks;
    for (auto const line : text::output_lines(listing)) {
        std::vector<std::string_view> fields;
        // Empty fields are kept so that later ones hold their positions; a line without a tab
        // yields one field and is skipped below.
        for (std::size_t start = 0;;) {
            auto const tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (fields.size() < 2) continue;
        auto const project = text::trim_white_space(fields[0]);
        auto const dir = without_trailing_slashes(text::trim_white_space(fields[1]));
        auto const ports_field = fields.size() > 2 ? fields[2] : std::string_view();
        auto const state = fields.size() > 3 ? text::trim_white_space(fields[3]) : std::string_view();
        if (project.empty()) continue;
        // Only an exact match counts, apart from trailing slashes: a stack started in a subfolder
        // of a probed folder is left out.
        if (std::ranges::none_of(folders, [&](auto const& f) { return without_trailing_slashes(f) == dir; })) continue;
        auto [it, added] = stacks.try_emplace(std::string(project));
        auto& stack = it->second;
        if (added) stack.dir = dir;
        std::vector<std::uint16_t> ports;
        for (std::size_t start = 0;;) {
            auto const comma = ports_field.find(',', start);
            auto const piece =
                ports_field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            if (auto const arrow = piece.find("->"); arrow != std::string_view::npos) {
                auto host = piece.substr(0, arrow);
                if (auto const colon = host.rfind(':'); colon != std::string_view::npos) host.remove_prefix(colon + 1);
                auto const port = unsigned_number(text::trim_white_space(host));
                // Without the range check the cast would wrap, turning 70000 into 4464.
                if (port && *port <= 65535) ports.push_back(static_cast<std::uint16_t>(*port));
            }
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        std::ranges::sort(ports);
        ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
        stack.ports.insert(stack.ports.end(), ports.begin(), ports.end());
        // The first state that isn't empty stands until a container reports "running", which then
        // wins: "exited" followed by "running" gives "running", and so does the reverse order.
        if (stack.state.empty()) stack.state = state;
        else if (state == "running") stack.state = "running";
    }
    // Each line's ports were sorted on their own, so the joined list needs sorting again before
    // unique can find repeats across containers.
    for (auto& [_, stack] : stacks) {
        std::ranges::sort(stack.ports);
        stack.ports.erase(std::unique(stack.ports.begin(), stack.ports.end()), stack.ports.end());
    }
    return stacks;
}

// Whether any of the ports, from `first` up to `last`, answers a GET of "/" with any HTTP response.
Task<bool> any_port_answers(std::shared_ptr<HttpClient> client, std::vector<std::uint16_t> const& ports, std::size_t first,
                            std::size_t last) {
    // The range must hold at least one port, since an empty one would split into itself without
    // end; the caller checks for that. The ports are held by reference and must outlive the call.
    if (last - first == 1) {
        HttpRequest request{.method = "GET",
                            .url = fmt::format("http://127.0.0.1:{}/", ports[first]),
                            .headers = {},
                            .body = std::nullopt,
                            .max_body = std::nullopt};
        auto answer = co_await client->send(std::move(request));
        co_return answer.has_value();
    }
    // Three ports split into one and two, and so on down to single requests. This && joins two
    // awaits and doesn't stop at the first true, so the answer takes as long as the slowest port.
    auto const middle = first + (last - first) / 2;
    auto const [a, b] = co_await (any_port_answers(client, ports, first, middle) && any_port_answers(client, ports, middle, last));
    co_return a || b;
}

// Both exits of the probe build their result here, so its shape is the same. The elapsed time is
// read at this point, which makes this the last call. ProbeCache::lookup relies on the "kind"
// member.
WorkspaceProbe assemble(std::string const& cwd, std::string const& kind, json::Value git, json::Value stacks, bool ready,
                        bool partial, Clock::time_point start) {
    WorkspaceProbe out = json::Value::object();
    out["cwd"] = cwd;
    out["kind"] = kind;
    out["git"] = std::move(git);
    out["stacks"] = std::move(stacks);
    out["servers"] = json::Value::array();
    out["ready"] = ready;
    out["partial"] = partial;
    out["ms"] = since(start).count();
    return out;
}

}  // namespace

Task<WorkspaceProbe> probe_workspace(std::filesystem::path folder, std::string kind, ProbeTools tools) {
    auto const start = Clock::now();
    auto const cwd = text::decode_utf8_lossy(folder.native());
    // No process is started for these, and the result counts as whole, not partial.
    if (kind == "scratch" || !platform::is_folder(folder))
        co_return assemble(cwd, kind, nullptr, json::Value::array(), false, false, start);

    // The first step: six commands side by side. git runs with the worktree code's environment,
    // which also keeps it from taking the checkout's index lock.
    auto const git_env = git_environment();
    auto const limit = tools.per_command;
    // The results are bound by position, so the names must keep the order of the commands. Each
    // has its own limit, so with 2 s per command and a 3 s budget about one second remains in the
    // worst case.
    auto [listed, status, head, containers, lsof, fourth] = co_await (
        slot_run(tools.git, {"-C", cwd, "worktree", "list", "--porcelain"}, limit, git_env) &&
        slot_run(tools.git, {"-C", cwd, "status", "--porcelain"}, limit, git_env) &&
        slot_run(tools.git, {"-C", cwd, "rev-parse", "--abbrev-ref", "HEAD"}, limit, git_env) &&
        slot_run(tools.docker, {"ps", "--format", std::string(kComposeTemplate)}, limit) &&
        slot_run(tools.lsof, {"-nP", "-iTCP", "-sTCP:LISTEN", "-Fpcn"}, limit) && slot_run(tools.fourth, {}, limit));
    bool partial = listed.timed_out || status.timed_out || head.timed_out || containers.timed_out || lsof.timed_out ||
                   fourth.timed_out;

    json::Value git = nullptr;
    std::string main;
    // git stays null unless both commands gave output. A missing status alone only leaves the
    // dirty count at 0.
    if (listed.out && head.out) {
        auto const branch = text::trimmed(*head.out);
        main = cwd;
        std::string base;
        auto const lines = text::output_lines(*listed.out);
        // The first block of the listing is the main checkout and ends at a blank line. "worktree
        // /srv/app" followed by "branch refs/heads/main" gives main "/srv/app" and base "main"; a
        // detached main checkout has no branch line and leaves the base empty.
        if (!lines.empty() && lines[0].starts_with("worktree ")) {
            main = lines[0].substr(9);
            for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i)
                if (lines[i].starts_with("branch refs/heads/")) base = lines[i].substr(18);
        }
        std::uint64_t dirty = 0;
        if (status.out)
            for (auto const line : text::output_lines(*status.out))
                if (!text::trim_white_space(line).empty()) ++dirty;
        std::uint64_t ahead = 0, behind = 0;
        // "HEAD" is what git prints for a detached checkout. In that case, or on the base branch
        // itself, both counts stay 0.
        if (!base.empty() && branch != base && branch != "HEAD") {
            // With a 3000 ms budget and 1500 ms spent, 1300 ms are left for the count; from 2800
            // ms on, it is skipped and the probe is partial.
            auto const left = tools.budget - (since(start) + kRevListMargin);
            auto const rev_limit = std::min(std::max(left, milliseconds(0)), tools.per_command);
            if (rev_limit <= milliseconds(0)) {
                partial = true;
            } else {
                // The three dots count commits on either side but not both, base first: "3 5"
                // means 3 behind and 5 ahead.
                auto const counted = co_await slot_run(
                    tools.git, {"-C", cwd, "rev-list", "--left-right", "--count", fmt::format("{}...HEAD", base)},
                    rev_limit, git_env);
                if (counted.timed_out) partial = true;
                if (counted.out) {
                    std::vector<std::string_view> tokens;
                    std::string_view rest = *counted.out;
                    while (!rest.empty()) {
                        auto const word = rest.find_first_not_of(" \t\r\n\v\f");
                        if (word == std::string_view::npos) break;
                        rest.remove_prefix(word);
                        auto const end = rest.find_first_of(" \t\r\n\v\f");
                        tokens.push_back(rest.substr(0, end));
                        if (end == std::string_view::npos) break;
                        rest.remove_prefix(end);
                    }
                    if (!tokens.empty()) behind = unsigned_number(tokens[0]).value_or(0);
                    if (tokens.size() > 1) ahead = unsigned_number(tokens[1]).value_or(0);
                }
            }
        }
        git = json::Value::object();
        git["branch"] = branch;
        git["base"] = base;
        git["main"] = main;
        git["dirty"] = dirty;
        git["ahead"] = ahead;
        git["behind"] = behind;
    }

    // A linked worktree may use a stack started from the main checkout, so both folders count.
    // They may be the same folder, which does no harm to a search for a match.
    std::vector<std::string> folders;
    if (!cwd.empty()) folders.push_back(cwd);
    if (!git.is_null() && !main.empty()) folders.push_back(main);
    auto const stacks = containers.out ? compose_stacks(*containers.out, folders) : std::map<std::string, Stack>{};
    json::Value stack_list = json::Value::array();
    std::vector<std::uint16_t> ports;
    for (auto const& [project, stack] : stacks) {
        json::Value entry = json::Value::object();
        entry["project"] = project;
        entry["dir"] = stack.dir;
        entry["ports"] = stack.ports;
        entry["state"] = stack.state;
        stack_list.push_back(std::move(entry));
        ports.insert(ports.end(), stack.ports.begin(), stack.ports.end());
    }
    // Stacks can list the same port, and each port should get one request.
    std::ranges::sort(ports);
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());

    // The third step: one GET of "/" on 127.0.0.1 for each port, within what remains of the budget.
    bool ready = false;
    if (!ports.empty()) {
        // After 1000 ms of a 3000 ms budget the cap of 1500 ms applies; after 2500 ms only 500 ms
        // remain.
        auto const http_limit = std::min(std::max(tools.budget - since(start), milliseconds(0)), kHttpLimit);
        std::shared_ptr<HttpClient> client;
        if (http_limit > milliseconds(0)) {
            HttpSettings settings;
            settings.connect_limit = http_limit;
            settings.exchange_limit = http_limit;
            // A redirect is already an answer, and following it could lead to another host. A
            // proxy could answer in place of the local server.
            settings.follow_redirects = false;
            settings.use_proxy = false;
            if (auto built = HttpClient::build(std::move(settings))) client = std::move(*built);
        }
        // Without a client, ready stays false because nothing was asked, and partial tells that
        // apart from ports that gave no answer.
        if (client) ready = co_await any_port_answers(client, ports, 0, ports.size());
        else partial = true;
    }
    co_return assemble(cwd, kind, std::move(git), std::move(stack_list), ready, partial, start);
}

}  // namespace palvenor::agent
