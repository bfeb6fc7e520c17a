/*
 * Turns the properties of a requested schema into a form in two passes: the first sets companion
 * free-text fields apart from the real questions, the second builds one question from each
 * remaining property. The kind of a property and its option list both come from schema_options, so
 * the two agree. Option values are stored as text through answer_value_text, which is what later
 * lets answers be matched to them. Properties and options that cannot be used are left out without
 * an error.
 */
#include "helper/agent-host/src/ask/questions.h"

#include <map>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/text.h"

namespace palvenor::agent {

namespace {

// A string trimmed and cut to `limit` UTF-16 code units; "" for anything else.
std::string trimmed_cut(json::Value const& v, std::size_t limit) {
    if (!v.is_string()) return {};
    // Trimmed before the cut, so outer white space does not use up the limit.
    return std::string(text::cut_utf16(text::trim_white_space(v.get_ref<std::string const&>()), limit));
}

// Stock messages that say nothing about the question itself. schema_to_form does not show them or
// use them as a prompt; the match is exact.
bool is_generic(std::string_view msg) {
    return msg == "Please answer the following questions." || msg == "Codex needs your input to continue.";
}

RE2 const& recommendation_marker() {
    // Compiled once, on first use. The marker counts only at the end of a label, in any letter
    // case and with the white space around it: "Fast (Recommended)" leaves "Fast". The pattern
    // passes through fmt, so a literal brace added to it must be doubled.
    static RE2 const re(fmt::format(
        R"((?i)[{0}]*\((recommended|recomendad[oa]|recommandée?|empfohlen|recomendad[oa])\)[{0}]*$)",
        text::kWhiteSpaceClass));
    return re;
}

// The kind of a property, or nothing when it is skipped.
std::optional<std::string> property_kind(json::Value const& p) {
    auto const* type = json::member(p, "type");
    if (type == nullptr || !type->is_string()) return std::nullopt;
    auto const& t = type->get_ref<std::string const&>();
    if (t == "boolean" || t == "integer" || t == "number") return t;
    if (t == "array") {
        // An array becomes a question only when its items list options to pick from.
        if (schema_options(json::member_or_null(p, "items")).empty()) return std::nullopt;
        return "multi";
    }
    if (t != "string") return std::nullopt;
    // Options are tested before the format, so a string with both an enum and a format is a
    // "choice".
    if (!schema_options(p).empty()) return "choice";
    auto const format = json::text_or_empty(p, "format");
    if (format == "uri") return "url";
    if (format == "date") return "date";
    if (format == "email") return "email";
    if (format == "date-time") return "datetime";
    auto const max = json::number(json::member_or_null(p, "maxLength"));
    // A maxLength of 500 gives "long_text"; 499, or no maxLength, gives "text".
    if (max && *max >= 500) return "long_text";
    return "text";
}

}  // namespace

std::string answer_value_text(json::Value const& value) {
    if (value.is_string()) return value.get<std::string>();
    // The number 3 becomes the text 3, so afterwards it cannot be told from the string "3".
    return json::write_compact(value);
}

json::Value make_option(json::Value const& value, json::Value const& label, json::Value const& description,
                        json::Value const& preview) {
    std::string label_text = trimmed_cut(label, kAskTextLimit);
    // A label that is missing, blank or not a string falls back to the value's text, so an option
    // has something to show.
    if (label_text.empty()) label_text = answer_value_text(value);
    bool recommended = false;
    std::string stripped = label_text;
    // Replace edits the copy and reports whether the marker was there. A label that is nothing but
    // "(Recommended)" keeps its text instead of becoming blank, yet is still flagged.
    if (RE2::Replace(&stripped, recommendation_marker(), "")) {
        recommended = true;
        if (!stripped.empty()) label_text = std::move(stripped);
    }
    json::Value o = json::Value::object();
    o["value"] = answer_value_text(value);
    o["label"] = label_text;
    if (auto d = trimmed_cut(description, kAskTextLimit); !d.empty()) o["description"] = d;
    if (auto p = trimmed_cut(preview, kAskPreviewLimit); !p.empty()) o["preview"] = p;
    if (recommended) o["recommended"] = true;
    return o;
}

json::Value schema_options(json::Value const& schema) {
    json::Value out = json::Value::array();
    json::Value const* candidates = nullptr;
    // oneOf is taken before anyOf. Once either is an array, enum is not read, even if no entry of
    // that array yields an option.
    if (auto const* one = json::member(schema, "oneOf"); one && one->is_array()) candidates = one;
    else if (auto const* any = json::member(schema, "anyOf"); any && any->is_array()) candidates = any;
    if (candidates != nullptr) {
        for (auto const& c : *candidates) {
            // The limit counts accepted options, so skipped entries do not use up places.
            if (out.size() == kAskOptionsMax) break;
            if (!c.is_object()) continue;
            auto const& cnst = json::member_or_null(c, "const");
            // Only strings and numbers can be options; a boolean, null or nested const is skipped.
            if (!cnst.is_string() && !cnst.is_number()) continue;
            auto const& preview = json::member_or_null(json::member_or_null(json::member_or_null(c, "_meta"), "_claude/askUserQuestionOption"), "preview");
            out.push_back(make_option(cnst, json::member_or_null(c, "title"), json::member_or_null(c, "description"), preview));
        }
        return out;
    }
    auto const* values = json::member(schema, "enum");
    if (values == nullptr || !values->is_array()) return out;
    auto const& names = json::member_or_null(schema, "enumNames");
    std::size_t accepted = 0;
    // A named object, so both sides of the choice below are lvalues and the name is bound without
    // a copy.
    static json::Value const null_value;
    for (auto const& item : *values) {
        if (out.size() == kAskOptionsMax) break;
        if (!item.is_string() && !item.is_number()) continue;
        // Names are matched to accepted items, not to raw positions: enum [null, "a"] with
        // enumNames ["A"] labels "a" as "A". Past the end of the names the label is null and
        // make_option shows the value.
        auto const& name = names.is_array() && accepted < names.size() ? names[accepted] : null_value;
        ++accepted;
        out.push_back(make_option(item, name, null_value, null_value));
    }
    return out;
}

void drop_none_of_the_above(json::Value& options) {
    if (!options.is_array()) return;
    json::Value kept = json::Value::array();
    // Kept options are moved out of the old list, which is then replaced whole, so no moved-from
    // element remains in it.
    for (auto& o : options)
        if (json::text_or_empty(o, "value") != kNoneOfTheAbove) kept.push_back(std::move(o));
    options = std::move(kept);
}

std::string custom_target(json::Value const& properties, std::string_view name, json::Value const& property) {
    static RE2 const companion(R"(^(question_\p{Nd}+)_custom$)");
    std::string target;
    // "question_1_custom" belongs to "question_1" only if that property exists. Otherwise the
    // _meta note below is tried, and failing that the property counts as a question of its own.
    if (RE2::FullMatch(re2::StringPiece(name.data(), name.size()), companion, &target) && properties.is_object() &&
        properties.contains(target))
        return target;
    auto const& codex = json::member_or_null(json::member_or_null(property, "_meta"), "codex");
    if (json::text_or_empty(codex, "role") == "user_note") return std::string(json::text_or_empty(codex, "questionId"));
    return {};
}

std::optional<json::Value> schema_to_form(json::Value const& message, json::Value const& schema) {
    auto const& props_value = json::member_or_null(schema, "properties");
    // This copy must live until the questions are built, because the chosen list holds pointers
    // into it.
    auto const properties = props_value.is_object() ? props_value : json::Value::object();
    std::vector<std::string> required;
    if (auto const* r = json::member(schema, "required"); r && r->is_array())
        for (auto const& item : *r)
            if (item.is_string()) required.push_back(item.get<std::string>());

    // Maps a question's id to the name of its companion property. If two properties name the same
    // question, the last one read wins.
    std::map<std::string, std::string> companion;
    std::vector<std::pair<std::string, json::Value const*>> chosen;
    for (auto const& [name, p] : properties.items()) {
        if (!p.is_object()) continue;
        auto t = custom_target(properties, name, p);
        // Companions are collected in full before any question is built, so a companion may stand
        // before or after its question. They do not count towards the question limit, but a
        // property that is later skipped for its kind does.
        if (!t.empty()) companion[t] = name;
        else if (chosen.size() < kAskQuestionsMax) chosen.emplace_back(name, &p);
    }
    std::string const msg = trimmed_cut(message, kAskTextLimit);
    bool const generic = is_generic(msg);
    // Counts the chosen properties before those without a usable kind are skipped.
    bool const single = chosen.size() == 1;

    json::Value questions = json::Value::array();
    for (auto const& [id, pp] : chosen) {
        auto const& p = *pp;
        auto kind = property_kind(p);
        if (!kind) continue;
        bool const codex = json::is_set(json::member_or_null(json::member_or_null(p, "_meta"), "codex"));
        auto const title = trimmed_cut(json::member_or_null(p, "title"), kAskTextLimit);
        auto const description = trimmed_cut(json::member_or_null(p, "description"), kAskTextLimit);
        // With title "Color" and description "Which color?", the prompt is "Which color?" and the
        // header "Color". Under a codex _meta the two swap roles.
        auto const& primary = codex ? title : description;
        auto const& secondary = codex ? description : title;
        std::string prompt;
        // The first text that is not empty wins, with the property's name as the last resort. The
        // form's message may stand in only for a sole question, since with several it would be
        // repeated on each of them.
        if (!primary.empty()) prompt = primary;
        else if (single && !msg.empty() && !generic) prompt = msg;
        else if (!secondary.empty()) prompt = secondary;
        else prompt = id;
        std::string header;
        // The header adds the text that the prompt did not use, and is left out when it would
        // repeat the prompt.
        if (!secondary.empty() && secondary != prompt && (!primary.empty() || single))
            header = std::string(text::cut_utf16(secondary, kAskHeaderLimit));

        auto options = schema_options(*kind == "multi" ? json::member_or_null(p, "items") : p);
        auto const comp = companion.find(id);
        bool other_value = false;
        if (comp != companion.end()) {
            bool const has_none = std::any_of(options.begin(), options.end(), [](json::Value const& o) {
                return json::text_or_empty(o, "value") == kNoneOfTheAbove;
            });
            // The companion field takes the place of this option, so it is hidden from the list.
            // other_value remembers it, and answers_to_content sends it back together with the
            // custom text.
            if (has_none) {
                drop_none_of_the_above(options);
                other_value = true;
            }
        }
        json::Value q = json::Value::object();
        q["id"] = id;
        q["kind"] = *kind;
        q["prompt"] = prompt;
        if (!header.empty()) q["header"] = header;
        if (!options.empty()) q["options"] = std::move(options);
        if (comp != companion.end()) {
            q["custom"] = true;
            q["custom_id"] = comp->second;
        }
        if (other_value) q["other_value"] = std::string(kNoneOfTheAbove);
        q["required"] = std::find(required.begin(), required.end(), id) != required.end();
        for (auto [from, to] : {std::pair{"minimum", "min"}, std::pair{"maximum", "max"},
                                std::pair{"minLength", "min_length"}, std::pair{"maxLength", "max_length"}}) {
            // A limit that is not a number is left out of the question.
            if (auto const* v = json::member(p, from); v && v->is_number()) q[to] = *v;
        }
        // A null default counts as none, while false, 0 and "" are kept.
        if (auto const* d = json::member(p, "default"); d && !d->is_null()) q["default"] = *d;
        questions.push_back(std::move(q));
    }
    if (questions.empty()) return std::nullopt;
    // One question of another kind, such as a date or a number, switches the whole form to "form"
    // mode.
    bool const all_simple = std::all_of(questions.begin(), questions.end(), [](json::Value const& q) {
        auto const k = json::text_or_empty(q, "kind");
        return k == "text" || k == "multi" || k == "choice";
    });
    json::Value form = json::Value::object();
    // When the sole question already uses the message as its prompt, the form's message is left
    // empty so the text does not appear twice. This has to be worked out before the questions are
    // moved into the form.
    bool const echo = questions.size() == 1 && json::text_or_empty(questions[0], "prompt") == msg;
    form["message"] = generic || echo ? std::string() : msg;
    form["mode"] = all_simple ? "questions" : "form";
    form["questions"] = std::move(questions);
    return form;
}

std::optional<ChatMessage> elicitation_message(json::Value const& pending) {
    auto form = schema_to_form(json::member_or_null(pending, "message"), json::member_or_null(pending, "requestedSchema"));
    if (!form) return std::nullopt;
    ChatMessage m = json::Value::object();
    m["role"] = "assistant";
    m["kind"] = "ask";
    m["acp"] = true;
    m["relay"] = true;
    m["state"] = json::Value::object({{"request_id", std::string(json::text_or_empty(pending, "requestId"))}});
    m["board_id"] = "";
    m["ask"] = std::move(*form);
    m["decided"] = "";
    m["answers"] = nullptr;
    return m;
}

}  // namespace palvenor::agent
