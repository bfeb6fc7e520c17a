/*
 * Makes the first text a session's agent reads, and the two workspace requests behind it.
 * build_session_preamble turns the session's snapshot and the folder's probe, cut by trim_probe,
 * into one JSON object, which fetch_preamble sends; replay_thread sends the chat's recent turns
 * and gets a text back. first_prompt joins the preamble, the worktree note and the replay in that
 * order. A failed preamble request reaches the caller as an error, while a failed replay only
 * leaves its part out of the prompt.
 */
#include "helper/agent-host/src/setup/task/prompt.h"

#include <fmt/format.h>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/base/host_log.h"
#include "helper/agent-host/src/base/values.h"
#include "helper/agent-host/src/setup/task/records.h"
#include "platform/text.h"

namespace palvenor::agent {

// The path decides first, so `error` is looked at only when no worktree was opened. Both texts
// start with a blank line because first_prompt appends the result straight after the preamble.
std::string task_worktree_note(json::Value const& worktree, std::string_view error) {
    auto const path = json::text_or_empty(worktree, "path");
    if (!path.empty()) {
        auto const branch = json::text_or_empty(worktree, "branch");
        auto const base = json::text_or_empty(worktree, "base");
        auto const main = json::text_or_empty(worktree, "main");
        std::string note = "\n\n";
        note += "TASK WORKTREE (Palvenor opened this task in its own git worktree. This overrides any workflow step "
                "about creating, merging or removing a worktree):\n";
        note += fmt::format("- You are in {}, on branch {}, made from {}. Do ALL the work here: edits, builds, tests and "
                            "commits. Never edit files in {}: people work there, and every task lands there.\n",
                            path, branch, base, main);
        note += "- Other tasks run in their own worktrees at the same time. When the project needs services to test "
                "against (a database, an API, a dev server), run your own for this worktree as the project instructs, "
                "never the ones another checkout runs.\n";
        note += "- When the work is verified, commit only the files the task touched, then land it from here:\n";
        note += "    sh \"$(git rev-parse --git-common-dir)/palvenor/land.sh\"\n";
        // The numbered fields let the base branch stand in three places and the main checkout in
        // one, from two arguments.
        note += fmt::format("  Exit 0: landed on {0}. 2: {0} moved; rebase here (git rebase {0}), resolve any conflicts "
                            "(you know this change), re-run the checks it needs, commit and land again. 3: commit "
                            "first. 4: someone's uncommitted work in {1} conflicts with this change or is in its way; "
                            "nothing was touched: ask a person with cards_ask_question naming the files, and land "
                            "again once they answer. 5: read the message.\n",
                            base, main);
        note += "- When the task goes through a pull request instead (a linked repository whose contract says so), "
                "push this branch and open the pull request; do not land it.\n";
        // The last line has no line break of its own: first_prompt puts the blank line before a
        // replay.
        note += "- Never remove this worktree or delete its branch: Palvenor removes it once the task has landed.";
        return note;
    }
    if (!error.empty())
        return fmt::format("\n\nTASK WORKTREE: Palvenor could not open this task in its own git worktree ({}), so this "
                           "session runs in the shared checkout. Before changing any file, create a worktree for the "
                           "task yourself and work only there.",
                           error);
    return {};
}

namespace {

// The cost of one character of a text written as JSON.
std::uint64_t char_cost(char32_t c) {
    // Quote, backslash and the control characters with a short escape, such as \n or \t, take two
    // characters.
    if (c == U'"' || c == U'\\' || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) return 2;
    if (c >= 0x20 && c <= 0x7E) return 1;
    if (c < 0x10000) return 6;
    return 12;
}

// The scalar values of UTF-8 text (an invalid byte counts as one character below U+10000).
std::uint64_t text_cost(std::string_view s) {
    std::uint64_t cost = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto const b = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length; a stray continuation byte falls
        // through to 1.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is taken as a single byte, which keeps the
        // reads of s[i + 1] to s[i + 3] below inside the text.
        if (i + n > s.size()) n = 1;
        char32_t c = b;
        // For example "é" is C3 A9: 3 shifted left by 6, joined with 0x29, gives 0xE9.
        if (n == 2) c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
        if (n == 3) c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        if (n == 4) c = ((b & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        if (n == 1 && b >= 0x80) c = 0xFFFD;
        cost += char_cost(c);
        i += n;
    }
    return cost;
}

}  // namespace

std::uint64_t json_size_estimate(json::Value const& value) {
    if (value.is_null() || value.is_discarded()) return 4;
    if (value.is_boolean()) return value.get<bool>() ? 4 : 5;
    if (value.is_number()) return value.dump().size();
    if (value.is_string()) return 2 + text_cost(value.get_ref<std::string const&>());
    // The opening and closing bracket or brace.
    std::uint64_t size = 2;
    if (value.is_array()) {
        for (auto const& e : value) size += json_size_estimate(e);
        // Separators are counted as a comma and a space: [1, 2] comes to 2 + 1 + 1 + 2 = 6.
        if (value.size() > 1) size += 2 * (value.size() - 1);
        return size;
    }
    // The 4 covers the key's quotes, the colon and the space after it: {"a": 1} comes to 2 + 1 + 1
    // + 4 = 8.
    for (auto const& [key, member] : value.items()) size += text_cost(key) + json_size_estimate(member) + 4;
    if (value.size() > 1) size += 2 * (value.size() - 1);
    return size;
}

json::Value trim_probe(json::Value probe) {
    // The order is the order of sacrifice: stacks are touched only once the servers list is empty
    // or absent. The probe is measured again before each removal, so no more entries go than the
    // budget demands.
    for (char const* key : {"servers", "stacks"}) {
        while (json_size_estimate(probe) > kProbeBudget && probe.is_object() && probe.contains(key) &&
               probe[key].is_array() && !probe[key].empty())
            probe[key].erase(probe[key].size() - 1);
    }
    if (json_size_estimate(probe) > kProbeBudget && probe.is_object()) probe["git"] = nullptr;
    // Also the way out for an oversized probe that is not an object, which the steps above leave
    // as it was.
    if (json_size_estimate(probe) > kProbeBudget) return nullptr;
    return probe;
}

json::Value build_session_preamble(SessionSnapshot const& snapshot, std::string const& language,
                                   std::optional<json::Value> probe, json::Value const& runtime) {
    auto const& screen = snapshot.relay_context;
    bool const card = !snapshot.card_id.empty();
    json::Value out = json::Value::object();
    // A session on a card is described by its card alone, so the board id goes out empty even when
    // the snapshot has one.
    out["board_id"] = card ? std::string() : snapshot.board_id;
    out["card_id"] = snapshot.card_id;
    out["agent_id"] = snapshot.agent_id;
    out["language"] = language;
    out["server"] = "palvenor-session";
    out["timezone"] = truncate_chars(text::trim_white_space(json::text_or_empty(screen, "timezone")), 64);
    auto const& kind = snapshot.place_kind;
    // Any place kind other than these two counts as a chat.
    out["purpose"] = kind == "lane_next" ? "lane_next" : kind == "task" ? "task" : "chat";
    // Null stands both for no probe made and for one that could not be cut to the budget.
    out["probe"] = probe ? trim_probe(std::move(*probe)) : json::Value();
    out["runtime"] = runtime;
    if (!card) {
        // The screen's lists go along only without a card. Records with an empty key are skipped
        // and do not use up the 20 places.
        out["walkthroughs"] = text_field_records(json::member_or_null(screen, "walkthroughs"),
                                                 {{"key", 64}, {"title", 120}, {"description", 300}}, "key", 20);
        out["tour_steps"] = text_field_records(json::member_or_null(screen, "tour_steps"), {{"id", 96}, {"label", 120}},
                                               "id", 40);
        auto const& chips = json::member_or_null(screen, "chips");
        // Only a true boolean counts; otherwise both "chips" and "list_columns" stay out of the
        // object.
        if (chips.is_boolean() && chips.get<bool>()) {
            out["chips"] = true;
            json::Value columns = json::Value::object();
            auto const& given = json::member_or_null(screen, "list_columns");
            if (given.is_object())
                for (auto const& [k, v] : given.items()) keep_bool_entry(columns, k, v);
            out["list_columns"] = std::move(columns);
        }
    }
    return out;
}

Task<std::expected<json::Value, PbError>> fetch_preamble(PbClient& records, json::Value preamble) {
    // The preamble is not moved here, because the GET below may still need its fields.
    auto posted = co_await pb_request(records, Method::Post, std::string("/v1/ai/assistant/preamble"), preamble);
    // Only these two statuses lead to the GET; a success or any other error is the final answer.
    if (posted || (posted.error().status != 404 && posted.error().status != 405)) co_return posted;
    std::string query;
    // The query carries just these six texts, so the probe, runtime, purpose and screen lists are
    // lost on this path. Empty ones are left out, such as the board id of a card session.
    for (char const* name : {"board_id", "card_id", "agent_id", "language", "server", "timezone"}) {
        auto piece = query_pair(preamble, name);
        if (!piece) continue;
        if (!query.empty()) query += "&";
        query += *piece;
    }
    co_return co_await pb_request(records, Method::Get, fmt::format("/v1/ai/assistant/preamble?{}", query));
}

json::Value replay_body(Replay const& replay, std::string const& model) {
    auto const& turns = replay.turns;
    // With 450 turns, skip is 50: rows 50 to 449 are sent in order, and "dropped" is 50 plus what
    // the replay had already dropped.
    std::size_t const skip = turns.size() > kReplayRows ? turns.size() - kReplayRows : 0;
    json::Value rows = json::Value::array();
    for (std::size_t i = skip; i < turns.size(); ++i) rows.push_back(turns[i]);
    json::Value body = json::Value::object();
    body["rows"] = std::move(rows);
    body["model"] = model;
    body["dropped"] = static_cast<std::uint64_t>(skip + replay.dropped);
    return body;
}

Task<std::string> replay_thread(PbClient& records, Replay replay, std::string model) {
    if (replay.turns.empty()) {
        co_await asio::post(asio::use_awaitable);  // a coroutine never ends before it suspends
        co_return std::string();
    }
    auto answer = co_await pb_request(records, Method::Post, std::string("/v1/ai/assistant/replay"),
                                      replay_body(replay, model));
    if (!answer) {
        host_log(fmt::format("agent host: the thread could not be replayed: {}", pb_error_text(answer.error())));
        co_return std::string();
    }
    co_return json::string_or_empty(*answer, "replay");
}

std::string first_prompt(json::Value const& preamble_answer, json::Value const& worktree,
                         std::string_view worktree_error, std::string_view replay) {
    std::string prompt = json::string_or_empty(preamble_answer, "preamble");
    prompt += task_worktree_note(worktree, worktree_error);
    // The separator is added only with a replay, so a prompt without one gets no trailing blank
    // lines.
    if (!replay.empty()) {
        prompt += "\n\n";
        prompt += replay;
    }
    return prompt;
}

}  // namespace palvenor::agent
