/*
 * Builds the JSON a relayed thread publishes or creates its record with, and picks a thread's
 * stored record out of a page. session_backend describes the session as this computer sees it;
 * merge_backend lays such a value over the stored one, so that choices kept in the record outlast
 * the session's view. The locator branches on the variant in its key: a card's chat is filtered,
 * matched and created by the card id, while a plain chat is filtered and matched by its record id.
 */
#include "helper/agent-host/src/relay/records.h"

#include "helper/agent-host/src/brands.h"
#include "helper/agent-host/src/pb/records.h"
#include "helper/agent-host/src/relay/judgement.h"
#include "helper/agent-host/src/relay/relay.h"

namespace palvenor::agent {
namespace {

using json::member_or_null;
using json::Value;

// A missing key, a null, a non-string and "" all give false. The type test comes first because
// get_ref needs a string.
bool has_nonempty_text(Value const& object, std::string_view key) {
    auto const& v = member_or_null(object, key);
    return v.is_string() && !v.get_ref<std::string const&>().empty();
}

bool text_equals(Value const& v, std::string const& want) {
    return v.is_string() && v.get_ref<std::string const&>() == want;
}

}  // namespace

Value fresh_context_notice() {
    return Value{{"role", "notice"},
                 {"notice_kind", "fresh_context"},
                 {"content", "Started fresh. The agent keeps a summary of this conversation."}};
}

std::optional<bool> fresh_context_marked(std::vector<Value> const& messages) {
    // The first hit from the end decides: [notice, assistant, user] gives false because the reply
    // is met before the notice, [assistant, notice, user] gives true, and [user] or an empty list
    // gives none.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        auto const& role = member_or_null(*it, "role");
        if (text_equals(role, "assistant")) return false;
        if (is_fresh_context_note(*it)) return true;
    }
    return std::nullopt;
}

Value session_backend(HeldChat const& chat) {
    // One snapshot serves agent, model, effort and level, so the four belong to the same moment.
    auto const s = session_snapshot(*chat.session);
    auto const& relay = *chat.relay;
    Value backend = Value::object();
    backend["kind"] = "acp";
    if (auto card = chat.card_binding()) backend["card"] = card->card_id;
    std::string brand;
    // The cached agent together with the session's model decides the brand; the session's own
    // brand steps in when the agent is not cached or nothing was resolved.
    if (auto agent = cached_agent(relay, s.agent_id)) brand = resolve_brand(*agent, s.model);
    if (brand.empty()) brand = session_brand(*chat.session);
    backend["brand"] = brand;
    backend["agent"] = s.agent_id;
    backend["agent_name"] = agent_display_name(relay, s.agent_id);
    backend["device"] = relay.device;
    backend["model"] = s.model;
    backend["effort"] = s.effort;
    if (!s.permission_level.empty()) backend["level"] = s.permission_level;
    return backend;
}

Value merge_backend(Value const& stored, Value const& session) {
    // Without two objects there is nothing to merge, so a first publication takes the session's
    // value as it is.
    if (!stored.is_object() || !session.is_object()) return session;
    // A backend of kind "server" is returned whole; no field of the session reaches it.
    if (text_equals(member_or_null(stored, "kind"), "server")) return stored;
    Value merged = session;
    // session_backend writes neither "computer" nor "picked", so without these two steps
    // publishing its value would drop them from the record.
    if (has_nonempty_text(stored, "computer") && !member_or_null(session, "computer").is_string())
        merged["computer"] = stored["computer"];
    if (member_or_null(stored, "picked").is_object() && !member_or_null(session, "picked").is_object())
        merged["picked"] = stored["picked"];
    if (has_nonempty_text(stored, "agent")) {
        auto const& ours = member_or_null(session, "agent");
        // When the agents differ, the stored agent brings its own settings along. Stored {a1,
        // model m1} over session {a2, model m2, effort high} gives a1, m1 and effort high, since
        // only keys present in the record are copied. When the agents are equal, the session's
        // model, effort and level stand.
        if (!ours.is_string() || ours != stored["agent"]) {
            merged["agent"] = stored["agent"];
            if (json::is_set(member_or_null(stored, "agent_name"))) merged["agent_name"] = stored["agent_name"];
            if (json::is_set(member_or_null(stored, "brand"))) merged["brand"] = stored["brand"];
            for (char const* key : {"model", "effort", "level"})
                if (member_or_null(stored, key).is_string()) merged[key] = stored[key];
        }
    }
    return merged;
}

Value session_modes_json(HeldChat const& chat) {
    auto const s = session_snapshot(*chat.session);
    auto const brand = session_brand(*chat.session);
    Value modes = Value::array();
    for (auto const& m : s.modes) modes.push_back(m);
    // Stays an empty array when the relay has no jobs; unlike brand_models, this does not fall
    // back to the brand table.
    Value models = Value::array();
    if (chat.relay->jobs)
        for (auto const& m : chat.relay->jobs->models_of_brand(brand)) models.push_back(m);
    return Value{{"modes", std::move(modes)}, {"mode_current", s.current_mode}, {"brand", brand}, {"models", std::move(models)}};
}

// The user is part of the condition, so a record of another user does not match even when the id
// does.
std::string session_by_id_filter(std::string const& user_id, std::string const& session_id) {
    return pb_bind_filter("user = {:uid} && id = {:sid}", {{"uid", user_id}, {"sid", session_id}});
}

std::string session_by_card_filter(std::string const& user_id, std::string const& card_id) {
    return pb_bind_filter("user = {:uid} && backend.card = {:card}", {{"uid", user_id}, {"card", card_id}});
}

std::optional<Value> find_session_by_id(std::vector<Value> const& page, std::string const& session_id) {
    for (auto const& r : page)
        if (text_equals(member_or_null(r, "id"), session_id)) return r;
    return std::nullopt;
}

std::optional<Value> find_session_by_card(std::vector<Value> const& page, std::string const& card_id) {
    // A record without a backend, or whose card is not text, compares unequal and is passed over.
    for (auto const& r : page)
        if (text_equals(member_or_null(member_or_null(r, "backend"), "card"), card_id)) return r;
    return std::nullopt;
}

Value plain_thread_body() { return Value{{"backend", {{"kind", "acp"}}}}; }

// Writes the id at backend.card, the path session_by_card_filter queries and find_session_by_card
// compares, so that a later search finds the created record.
Value card_thread_body(std::string const& card_id) { return Value{{"backend", {{"kind", "acp"}, {"card", card_id}}}}; }

// Must branch on the key just as find does: a page fetched by one field and matched by the other
// would miss the thread's record.
std::string ThreadLocator::filter(std::string const& user_id) const {
    if (auto const* card = std::get_if<CardChat>(&key)) return session_by_card_filter(user_id, card->card_id);
    return session_by_id_filter(user_id, std::get<PlainChat>(key).session_record_id);
}

std::optional<Value> ThreadLocator::find(std::vector<Value> const& page) const {
    if (auto const* card = std::get_if<CardChat>(&key)) return find_session_by_card(page, card->card_id);
    return find_session_by_id(page, std::get<PlainChat>(key).session_record_id);
}

Value ThreadLocator::create_body() const {
    if (auto const* card = std::get_if<CardChat>(&key)) return card_thread_body(card->card_id);
    return plain_thread_body();
}

}  // namespace palvenor::agent
