/*
 * Rebuilds a conversation as plain role-and-content turns that fit a size budget. replay_turns
 * passes messages through turn_from_message, which adds the sentence from question_summary to an
 * assistant's text; asked questions go on to ask_summary, where answer values are turned into
 * option labels. Messages that yield no text vanish, closing user turns are removed, and only then
 * is the budget spent from the newest turn backwards. The functions work from their arguments
 * alone.
 */
#include "helper/agent-host/src/chat/replay.h"

#include <fmt/format.h>

#include "helper/agent-host/src/ask/answers.h"
#include "helper/agent-host/src/ask/questions.h"
#include "helper/agent-host/src/chat/thread/store.h"
#include "helper/agent-host/src/stream/attachments.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

// Same type and equal contents; an integer and a number with a fraction or exponent never match.
bool same_value(json::Value const& a, json::Value const& b) {
    // Numbers are handled before the type check because the JSON library holds signed and unsigned
    // integers as different types; both forms of 1 must match, while 1 and 1.0 must not.
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() != b.is_number_float()) return false;
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // With equal sizes, finding each key of `a` in `b` proves the key sets equal, so the order
        // of members does not matter.
        for (auto const& [key, value] : a.items()) {
            auto const* other = json::member(b, key);
            if (!other || !same_value(value, *other)) return false;
        }
        return true;
    }
    return a == b;
}

std::string join(std::vector<std::string> const& parts, std::string_view glue) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += glue;
        out += parts[i];
    }
    return out;
}

std::string answer_text(json::Value const& question, json::Value const* answer) {
    // A question without an answer arrives here as a null pointer; this check has to catch it, as
    // the lines below dereference `answer`.
    if (answer_is_empty(answer)) return "(skipped)";
    auto const kind = json::text_or_empty(question, "kind");
    if (kind == "boolean") return json::is_set(*answer) ? "yes" : "no";
    // A list of answers is told item by item, by label where an option matches and by its own
    // value where none does. It comes before the option search below, which compares the answer as
    // a whole.
    if (answer->is_array()) {
        std::vector<std::string> labels;
        for (auto const& item : *answer) labels.push_back(answer_item_label(question, item));
        return join(labels, ", ");
    }
    if (kind == "date_range")
        return fmt::format("{} - {}", answer_value_text(json::member_or_null(*answer, "start")),
                           answer_value_text(json::member_or_null(*answer, "end")));
    // The first option whose value matches decides. For the answer "a" and an option with value
    // "a" and label "Alpha" the text is "Alpha"; with an empty label the search stops and the text
    // is "a".
    if (auto const* options = json::member(question, "options"); options && options->is_array())
        for (auto const& option : *options)
            if (option_with_value(*answer, option)) {
                auto const label = json::text_or_empty(option, "label");
                if (!label.empty()) return std::string(label);
                break;
            }
    return answer_value_text(*answer);
}

// The proposal's name: the summary of "pending", else of "plan", else "an action".
std::string proposal_name(json::Value const& message) {
    for (auto key : {"pending", "plan"}) {
        auto const summary = json::text_or_empty(json::member_or_null(message, key), "summary");
        if (!summary.empty()) return std::string(summary);
    }
    return "an action";
}

}  // namespace

bool option_with_value(json::Value const& answer, json::Value const& option) {
    auto const* value = json::member(option, "value");
    return value && same_value(*value, answer);
}

std::string answer_item_label(json::Value const& question, json::Value const& item) {
    if (auto const* options = json::member(question, "options"); options && options->is_array())
        for (auto const& option : *options)
            if (option_with_value(item, option)) {
                auto const label = json::text_or_empty(option, "label");
                if (!label.empty()) return std::string(label);
                break;
            }
    return answer_value_text(item);
}

std::vector<std::string> collect_prompts(json::Value const& questions) {
    std::vector<std::string> prompts;
    if (!questions.is_array()) return prompts;
    for (auto const& q : questions) prompts.emplace_back(json::text_or_empty(q, "prompt"));
    return prompts;
}

std::string ask_summary(json::Value const& message) {
    if (json::text_or_empty(message, "kind") != "ask") return {};
    auto const* ask = json::member(message, "ask");
    if (!json::is_set(ask)) return {};
    auto const decided = json::text_or_empty(message, "decided");
    // Without this return, an open or expired question would reach the last line and be told as
    // skipped.
    if (decided.empty() || decided == "expired") return {};
    auto const& questions = json::member_or_null(*ask, "questions");
    auto const* answers = json::member(message, "answers");
    if (decided == "answered" && json::is_set(answers)) {
        std::vector<std::string> said;
        if (questions.is_array())
            for (auto const& q : questions) {
                // A question whose id is missing or not a text keeps the null answer and so reads
                // as "(skipped)".
                json::Value const* answer = nullptr;
                if (auto const* id = json::member(q, "id"); id && id->is_string())
                    answer = json::member(*answers, id->get_ref<std::string const&>());
                said.push_back(fmt::format("{} The person answered: {}.", json::text_or_empty(q, "prompt"),
                                           answer_text(q, answer)));
            }
        return fmt::format("(I asked: {})", join(said, " "));
    }
    // Reached for the other decisions, and for "answered" without set answers; here anything but
    // "steer" reads as skipped.
    auto const prompts = join(collect_prompts(questions), " / ");
    if (decided == "steer") return fmt::format("(I asked: {}. The person wrote a message instead of answering.)", prompts);
    return fmt::format("(I asked: {}. The person skipped it.)", prompts);
}

std::string question_summary(json::Value const& message) {
    auto const kind = json::text_or_empty(message, "kind");
    if (kind == "ask") return ask_summary(message);
    if (kind != "plan" && kind != "approval") return {};
    // A proposal with "acp" set gets no sentence, whatever was decided.
    if (json::is_set(json::member(message, "acp"))) return {};
    auto const decided = json::text_or_empty(message, "decided");
    // Only these three decisions are told as a refusal. An open, expired or otherwise decided
    // proposal adds nothing to the turn.
    if (decided != "steer" && decided != "stop" && decided != "skip") return {};
    return fmt::format("(I proposed: {}. The person did not approve it, so nothing was changed.)",
                       proposal_name(message));
}

std::optional<ReplayTurn> turn_from_message(json::Value const& message) {
    auto const role = json::text_or_empty(message, "role");
    std::string content;
    if (role == "assistant") {
        // A message without text of its own still makes a turn when its question gives a sentence;
        // when both are there, a blank line separates them.
        std::vector<std::string> parts;
        if (auto const text = json::text_or_empty(message, "content"); !text.empty()) parts.emplace_back(text);
        if (auto summary = question_summary(message); !summary.empty()) parts.push_back(std::move(summary));
        content = join(parts, "\n\n");
    } else if (role == "user") {
        auto const* refs = json::member(message, "context_refs");
        auto const text = json::text_or_empty(message, "content");
        content = refs && refs->is_array() && !refs->empty() ? user_text_with_attachments(text, *refs)
                                                             : std::string(text);
    } else {
        return std::nullopt;
    }
    // Trimming serves the test only; the turn keeps the white space of its content.
    if (text::trim_white_space(content).empty()) return std::nullopt;
    json::Value turn = json::Value::object();
    turn["role"] = std::string(role);
    turn["content"] = std::move(content);
    return turn;
}

Replay replay_turns(std::vector<json::Value> const& messages, std::optional<std::string_view> leave_out) {
    // Filled oldest first, then stripped of user turns at the end, so the replay ends with an
    // assistant turn or is empty. This happens before any counting: a stripped turn neither uses
    // budget nor shows in `dropped`.
    std::vector<ReplayTurn> turns;
    for (auto const& m : messages) {
        // An empty `leave_out` passes over nothing, so it cannot match messages whose cid is
        // empty.
        if (leave_out && !leave_out->empty() && message_cid(m) == *leave_out) continue;
        if (auto turn = turn_from_message(m)) turns.push_back(std::move(*turn));
    }
    while (!turns.empty() && turns.back()["role"] == "user") turns.pop_back();
    std::size_t total = 0;
    std::size_t first_kept = turns.size();
    // Walks back from the newest turn and stops at the first that does not fit, even if an older,
    // shorter one would, so the kept turns have no gap. Two turns of 99984 units cost 100000 each
    // and exactly fill the budget of 200000; a third is left out. A newest turn of more than
    // 199984 units leaves the replay empty.
    while (first_kept > 0) {
        auto const cost = kReplayTurnCost + text::utf16_length(turns[first_kept - 1]["content"].get_ref<std::string const&>());
        if (total + cost > kReplayBudget) break;
        total += cost;
        --first_kept;
    }
    Replay replay;
    // The index of the first kept turn is also the number of turns before it. Messages that never
    // became turns are not counted.
    replay.dropped = first_kept;
    replay.turns.assign(std::make_move_iterator(turns.begin() + static_cast<std::ptrdiff_t>(first_kept)),
                        std::make_move_iterator(turns.end()));
    return replay;
}

}  // namespace palvenor::agent
