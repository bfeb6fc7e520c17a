/*
 * Converts between a person's answers and the agent's reply by walking the form's questions, so an
 * answer whose id the form does not name is ignored. An answer that matches an option goes under
 * the question's own key, and one that does not goes under its companion key. Options and free
 * values are both turned to text by answer_value_text, the function that also writes option values
 * when a form is built. The free-text direction returns the answers shape that answers_to_content
 * takes as input.
 */
#include "helper/agent-host/src/ask/answers.h"

#include <algorithm>
#include <string>
#include <vector>

#include "helper/agent-host/src/ask/questions.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

std::vector<std::string> option_values(json::Value const& question) {
    std::vector<std::string> values;
    if (auto const* options = json::member(question, "options"); options && options->is_array()) {
        for (auto const& o : *options) {
            auto const* v = json::member(o, "value");
            values.push_back(answer_value_text(v ? *v : json::Value()));
        }
    }
    return values;
}

bool among(std::vector<std::string> const& values, std::string const& s) {
    return std::find(values.begin(), values.end(), s) != values.end();
}

}  // namespace

bool answer_is_empty(json::Value const* a) {
    if (a == nullptr || a->is_null()) return true;
    if (a->is_string()) return text::trim_white_space(a->get_ref<std::string const&>()).empty();
    if (a->is_array()) return a->empty();
    if (a->is_object())
        return !(json::is_set(json::member(*a, "start")) && json::is_set(json::member(*a, "end")));
    // Numbers and booleans count whatever their value, so 0 and false are real answers.
    return false;
}

json::Value answers_to_content(json::Value const& form, json::Value const& answers) {
    json::Value content = json::Value::object();
    auto const* questions = json::member(form, "questions");
    if (questions == nullptr || !questions->is_array()) return content;
    for (auto const& q : *questions) {
        std::string const id(json::text_or_empty(q, "id"));
        auto const* a = answers.is_object() ? json::member(answers, id) : nullptr;
        // Unanswered questions get no key in the reply, and past this line the pointer is known
        // not to be null.
        if (answer_is_empty(a)) continue;
        std::string const custom(json::text_or_empty(q, "custom_id"));
        auto const kind = json::text_or_empty(q, "kind");
        if (kind == "multi") {
            if (!a->is_array()) continue;
            auto const values = option_values(q);
            json::Value known = json::Value::array();
            std::string others;
            // A separate flag, because an unmatched item can itself be empty text and must still
            // count for the separator.
            bool any_other = false;
            // With options A and B and the answer ["A", "x", 3], the question gets ["A"] and the
            // companion field gets "x, 3". Without a companion field the unmatched items are
            // dropped.
            for (auto const& item : *a) {
                if (item.is_string() && among(values, item.get_ref<std::string const&>())) {
                    known.push_back(item);
                    continue;
                }
                if (any_other) others += ", ";
                others += answer_value_text(item);
                any_other = true;
            }
            if (!known.empty()) content[id] = std::move(known);
            if (!custom.empty() && any_other) content[custom] = others;
        } else if (kind == "choice") {
            // An unmatched choice needs a companion field to be sent. If the form removed a "None
            // of the above" option, other_value puts that text back under the question's id beside
            // the custom text.
            if (a->is_string() && among(option_values(q), a->get_ref<std::string const&>())) {
                content[id] = *a;
            } else if (!custom.empty()) {
                if (auto other = json::text_or_empty(q, "other_value"); !other.empty()) content[id] = std::string(other);
                content[custom] = answer_value_text(*a);
            }
        } else {
            content[id] = *a;
        }
    }
    return content;
}

std::optional<json::Value> answers_from_free_text(json::Value const& form, std::string_view text) {
    auto const* questions = json::member(form, "questions");
    if (questions == nullptr || !questions->is_array()) return std::nullopt;
    for (auto const& q : *questions) {
        auto const kind = json::text_or_empty(q, "kind");
        bool const takes = kind == "text" || ((kind == "choice" || kind == "multi") && !json::text_or_empty(q, "custom_id").empty());
        if (!takes) continue;
        auto const id = json::text_or_empty(q, "id");
        // The first question that takes text decides; without an id the search ends here and does
        // not try the next one.
        if (id.empty()) return std::nullopt;
        json::Value out = json::Value::object();
        // A "multi" needs a list even for one text, since answers_to_content skips a "multi"
        // answer that is not an array.
        out[std::string(id)] = kind == "multi" ? json::Value::array({std::string(text)}) : json::Value(std::string(text));
        return out;
    }
    return std::nullopt;
}

}  // namespace palvenor::agent
