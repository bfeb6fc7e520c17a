/*
 * Turns the error text of a failed prompt into what the chat shows and tells the caller whether
 * anything was left there. Pattern tests sort the text into sign-in, usage-limit and
 * outdated-adapter failures, with a generic message for the rest. finish_turn_error first repairs
 * the session (closes it, or gives back unused context), then takes the first case that fits, so
 * the order of its checks decides which notice wins. A session that is gone may be reopened and
 * the turn run once more through the function passed in.
 */
#include "helper/agent-host/src/turn/failure.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "helper/agent-host/src/base/values.h"
#include "helper/agent-host/src/brand_login.h"
#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/session/ops.h"
#include "helper/agent-host/src/session/reopen.h"
#include "helper/agent-host/src/turn/catalogue.h"
#include "helper/agent-host/src/turn/messages.h"
#include "platform/text.h"

namespace palvenor::agent {
namespace {

// RE2's \s, \S and \b are ASCII; these patterns need Unicode white space and word boundaries.
std::string const kSpace = "[" + std::string(text::kWhiteSpaceClass) + "]";
std::string const kNotSpace = "[^" + std::string(text::kWhiteSpaceClass) + "]";

// Each pattern is compiled on the first call and kept for later ones; a function-local static is
// initialised only once even when threads race for it.
#define PATTERN(name, text)                  \
    RE2 const& name() {                      \
        static RE2 const re(text);           \
        return re;                           \
    }

PATTERN(signed_out_code, "agent error -32000")
PATTERN(authentication_required, "(?i)authentication required")
PATTERN(session_gone, "(?i)unknown agent session|agent is not running|agent exited before responding")
PATTERN(limit_code, "(?i)agent error -32003")
PATTERN(status_429, "(?i)status 429")
PATTERN(usage_words, "(?i)usage[ -]limit|usage-exhausted")
PATTERN(limit_said, "\\):" + kSpace + "*(?:[a-z_-]+(?::[a-z_-]+)*:" + kSpace + "*)?([A-Z].*)$")
PATTERN(adapter_outdated, "Claude Code (" + kNotSpace + "+) does not support this model; version (" + kNotSpace +
                              "+) or newer is required")

#undef PATTERN

// A word character as Unicode counts them: letters, marks, decimal digits, connector punctuation and
// the joiners.
bool is_word_char(UChar32 c) {
    // The ICU macros give a negative value for ill-formed UTF-8, which therefore counts as a
    // boundary, like the ends of the text.
    if (c < 0) return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
    switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

bool word_before(std::string_view text, std::size_t at) {
    if (at == 0) return false;
    auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
    std::int32_t i = static_cast<std::int32_t>(at);
    UChar32 c;
    // Steps back over one whole character from the byte offset, so a multi-byte letter before the
    // match is judged as a letter and not by its last byte.
    U8_PREV(s, 0, i, c);
    return is_word_char(c);
}

bool word_after(std::string_view text, std::size_t at) {
    if (at >= text.size()) return false;
    auto const* s = reinterpret_cast<std::uint8_t const*>(text.data());
    std::int32_t i = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(s, i, static_cast<std::int32_t>(text.size()), c);
    return is_word_char(c);
}

// Whether `re` matches somewhere with a word boundary at its end (and at its start when asked); the
// patterns used here begin and end with word characters.
bool matches_bounded(RE2 const& re, std::string_view text, bool bound_start) {
    re2::StringPiece input(text.data(), text.size());
    std::size_t from = 0;
    re2::StringPiece match;
    while (from <= text.size() &&
           re.Match(input, from, text.size(), RE2::UNANCHORED, &match, 1)) {
        auto const start = static_cast<std::size_t>(match.data() - text.data());
        auto const end = start + match.size();
        if ((!bound_start || !word_before(text, start)) && !word_after(text, end)) return true;
        // A match refused for its boundary does not end the search: it resumes one byte after that
        // match's start. For the signed-out code, "agent error -320001" is refused because the
        // digit 1 follows, yet a later "agent error -32000" in the same text is still found.
        from = start + 1;
    }
    return false;
}

// Content that is missing, not a string or "" counts as empty, but set thinking or one tool entry
// is already output. This decides whether a failed message may be removed, so a new kind of output
// must be added here or it would be dropped with the message.
bool is_empty_message(ChatMessage const& message) {
    auto const* content = json::member(message, "content");
    if (content && content->is_string() && !content->get_ref<std::string const&>().empty()) return false;
    if (auto const* thinking = json::member(message, "thinking"); thinking && json::is_set(*thinking)) return false;
    auto const* tools = json::member(message, "acp_tools");
    return !(tools && tools->is_array() && !tools->empty());
}

std::string signed_out_text(std::string_view language, std::string const& brand) {
    auto const tool = brand_name(brand);
    // A brand without a login command gets the text about a key instead, as there is no command to
    // name.
    if (auto const command = brand_login_command(brand))
        return translate(language, "assistant.acp.signed_out", {{"tool", tool}, {"command", *command}});
    return translate(language, "assistant.acp.needs_key", {{"tool", tool}});
}

std::string usage_limit_text(std::string_view language, std::string const& brand, std::string const& said) {
    auto const tool = brand_name(brand);
    // The quoted reason may be "", so the trim removes white space its placeholder can leave at
    // the end before another sentence is joined on.
    std::string text(
        text::trim_white_space(translate(language, "assistant.acp.usage_limit", {{"tool", tool}, {"said", said}})));
    if (brand == "grok") text += " " + translate(language, "assistant.acp.usage_limit_grok_plan");
    return text;
}

std::string outdated_text(std::string_view language, std::string const& have, std::string const& need) {
    return translate(language, "assistant.acp.adapter_outdated", {{"have", have}, {"need", need}});
}

std::string generic_error_text(std::string_view language) { return translate(language, "wardhold2.pulse.error"); }

// Removes the empty message, or finishes the one with output with "error".
Task<void> settle(std::string cid, ThreadHandle thread, bool remove) {
    if (remove)
        co_await remove_messages_by_cid(std::move(cid), std::move(thread));
    else
        co_await finish_message_by_cid(std::move(cid), std::move(thread), std::string("error"));
}

// Posts the notice of the turn's run and raises the change notification; the outcome of a turn that
// wrote a text.
Task<bool> notice(TurnHandle turn, std::string text) {
    co_await post_turn_notice(std::move(text), *turn);
    notify_thread_watchers(turn->chat);
    co_return false;
}

}  // namespace

std::optional<std::string> signin_state_from_error(std::string_view error) {
    // The code needs a boundary only at its end, so longer numbers starting with the same digits
    // do not count. Both signed-out tests run before the "gone" test, so a text that fits both is
    // reported as signed out.
    if (matches_bounded(signed_out_code(), error, false)) return "signed_out";
    if (partial_match(authentication_required(), error)) return "signed_out";
    if (partial_match(session_gone(), error)) return "gone";
    return std::nullopt;
}

// Nothing means the error is no usage limit; an empty string means it is one but quotes no
// readable reason. Callers must test the optional, not the text.
std::optional<std::string> usage_limit_message(std::string_view error) {
    bool const limited = matches_bounded(limit_code(), error, false) || matches_bounded(status_429(), error, true) ||
                         partial_match(usage_words(), error);
    if (!limited) return std::nullopt;
    std::string said;
    // Takes the sentence after "):", skipping a lower-case tag: "agent error -32003 (x):
    // rate_limit: Try again later" gives "Try again later". It must start with a capital A to Z
    // and run to the end of the text without a line break.
    if (RE2::PartialMatch(re2::StringPiece(error.data(), error.size()), limit_said(), &said))
        return std::string(text::trim_white_space(said));
    return std::string();
}

// Gives the installed version first and the required one second; outdated_text takes them in that
// order.
std::optional<std::pair<std::string, std::string>> adapter_outdated_versions(std::string_view error) {
    std::string have, need;
    if (!RE2::PartialMatch(re2::StringPiece(error.data(), error.size()), adapter_outdated(), &have, &need))
        return std::nullopt;
    return std::pair{std::move(have), std::move(need)};
}

bool message_reports_outdated_adapter(ChatMessage const* message) {
    if (!message) return false;
    return adapter_outdated_versions(json::text_or_empty(*message, "content")).has_value();
}

bool is_empty_streamed_message(std::vector<ChatMessage> const& messages, std::string_view cid) {
    // An unknown cid gives false: a message that is not there is not an empty one, so the caller
    // neither gives context back nor reports an empty chat because of it.
    auto const* message = message_by_cid(messages, cid);
    return message && is_empty_message(*message);
}

Task<bool> finish_turn_error(TurnFailure failure, TurnHandle turn, RunTurn run_turn) {
    auto const& thread = turn->chat;
    auto& session = *turn->session;
    auto const& language = turn->locale;

    bool empty = false;
    {
        // The lock covers only the look at the message and is released before the awaits below.
        // The answer is kept, since later steps change or remove the message.
        auto locked = co_await lock_thread(thread);
        empty = is_empty_streamed_message(locked->messages, failure.cid);
    }
    auto const signin = signin_state_from_error(failure.error);
    if (signin) co_await session_close_agent_session(session);
    // The driver took this context out of the session for the first prompt. With no output it is
    // offered back so a later prompt can carry it; after output, or with a sign-in state, it is
    // not.
    if (empty && !signin) {
        session_offer_preamble(session, std::move(failure.preamble_taken));
        session_offer_screen(session, std::move(failure.screen_taken));
    }
    // A stop outranks every notice and the rerun, whatever the error says. The session steps above
    // have already been done for it.
    if (failure.cancelled) {
        co_await finish_message_by_cid(failure.cid, thread, std::string("cancelled"));
        notify_thread_watchers(thread);
        co_return false;
    }
    // Only a run without output is repeated, so no partial answer is doubled, and the rerun flag
    // keeps a second loss from looping. The empty message goes first because the new run opens its
    // own. If reopening fails, the chat is left without a message and the result is true.
    if (signin == "gone" && empty && !failure.rerun) {
        co_await remove_messages_by_cid(failure.cid, thread);
        std::vector<std::string> every_brand;
        auto reopened = co_await reopen_session(turn->session, std::move(every_brand));
        if (!reopened) co_return true;
        co_return co_await run_turn(std::move(failure.prompt), turn, true);
    }

    if (signin == "signed_out") {
        co_await settle(failure.cid, thread, empty);
        co_return co_await notice(turn, signed_out_text(language, session_brand(session)));
    }
    if (auto const said = usage_limit_message(failure.error)) {
        co_await settle(failure.cid, thread, empty);
        co_return co_await notice(turn, usage_limit_text(language, session_brand(session), *said));
    }
    if (auto const versions = adapter_outdated_versions(failure.error)) {
        bool reports = false;
        {
            auto locked = co_await lock_thread(thread);
            // The adapter's complaint may have been streamed as the answer itself. Such a message
            // is removed although it has content, because the notice below says the same.
            reports = message_reports_outdated_adapter(message_by_cid(locked->messages, failure.cid));
        }
        co_await settle(failure.cid, thread, reports || empty);
        co_return co_await notice(turn, outdated_text(language, versions->first, versions->second));
    }
    // No known cause and no output: the message is removed and true tells the caller that the turn
    // left nothing in the chat.
    if (empty) {
        co_await remove_messages_by_cid(failure.cid, thread);
        co_return true;
    }
    // Partial output is kept and ended as an error; the generic text follows as a message of its
    // own, with a new cid, so it does not mix with the answer.
    co_await finish_message_by_cid(failure.cid, thread, std::string("error"));
    json::Value answer = json::Value::object();
    answer["role"] = "assistant";
    answer["by"] = turn_author(*turn);
    answer["content"] = generic_error_text(language);
    answer["cid"] = new_local_id();
    name_answered(*turn, answer);
    {
        auto locked = co_await lock_thread(thread);
        locked->messages.push_back(std::move(answer));
    }
    notify_thread_watchers(thread);
    co_return false;
}

}  // namespace palvenor::agent
