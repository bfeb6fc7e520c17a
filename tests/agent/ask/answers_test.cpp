// ctest-label: messages
#include "helper/agent-host/src/ask/answers.h"

#include <gtest/gtest.h>

using namespace palvenor;
using namespace palvenor::agent;

namespace PALVENOR_TEST_UNIT {
json::Value J(char const* text) { return json::Value::parse(text); }
// Comparing compact text makes the order of the members part of each expectation, not just their
// values.
std::string C(json::Value const& v) { return json::write_compact(v); }

// false and 0 are real answers, while text made only of white space is not, and the wide space
// U+3000 counts as white space. An object is read as a range that needs both ends: "", false, 0,
// null or a missing end make it empty. The ends are not trimmed or looked into, so " " with []
// still counts as answered.
TEST(Answers, EmptyAnswers) {
    struct Case { char const* answer; bool empty; };
    Case const cases[] = {
        {"null", true}, {"\"\"", true}, {"\" \\u3000 \"", true}, {"[]", true}, {"false", false}, {"0", false},
        {"\"x\"", false}, {"[0]", false}, {R"({"start":"2024-01-01","end":""})", true},
        {R"({"start":"2024-01-01","end":false})", true}, {R"({"start":"a","end":0})", true},
        {R"({"start":"a","end":null})", true}, {R"({"start":"a"})", true}, {R"({"start":" ","end":[]})", false},
        {"{}", true},
    };
    for (auto const& c : cases) {
        auto a = J(c.answer);
        EXPECT_EQ(answer_is_empty(&a), c.empty) << c.answer;
    }
    EXPECT_TRUE(answer_is_empty(nullptr));
}

TEST(Answers, ContentByKind) {
    // The questions differ in what can take an unlisted answer: "m" and "c" have a companion
    // field, "c2" has one without the custom flag, and "mp" and "c3" have none. "x" has no kind
    // and the last question has no id.
    auto const form = J(R"({"questions":[
        {"id":"m","kind":"multi","options":[{"value":"a"},{"value":"b"},{"label":"no value"}],"custom":true,"custom_id":"m_custom"},
        {"id":"mp","kind":"multi","options":[{"value":"a"}]},
        {"id":"c","kind":"choice","options":[{"value":"x"},{"value":"1"}],"custom":true,"custom_id":"c_custom","other_value":"None of the above"},
        {"id":"c2","kind":"choice","options":[{"value":"x"}],"custom_id":"c2_custom"},
        {"id":"c3","kind":"choice","options":[{"value":"1"}]},
        {"id":"b","kind":"boolean"}, {"id":"n","kind":"number"}, {"id":"t","kind":"long_text"},
        {"id":"d","kind":"date"}, {"id":"r","kind":"datetime"}, {"id":"e","kind":"email"}, {"id":"x"},
        {"kind":"text"}]})");
    struct Case { char const* answers; char const* content; };
    // For "m", the answers "a" and "b" are options, while 3 and "zz" are joined as "3, zz" in the
    // companion; "mp" has no companion and loses "q". A choice matches its options by string only:
    // the number 1 is not option "1", so "c" sends its other value with "1" in the companion, and
    // "c3" sends nothing. A multi answer that is not an array, a plain object that is not a range
    // and empty answers are left out.
    Case const cases[] = {
        {R"({"m":["a",3,"zz","b"],"mp":["a","q"]})", R"({"m":["a","b"],"m_custom":"3, zz","mp":["a"]})"},
        {R"({"m":["free","text"]})", R"({"m_custom":"free, text"})"},
        {R"({"m":"a","mp":[null]})", R"({})"},
        {R"({"c":"x","c2":"other","c3":1})", R"({"c":"x","c2_custom":"other"})"},
        {R"({"c":"other"})", R"({"c":"None of the above","c_custom":"other"})"},
        {R"({"c":1})", R"({"c":"None of the above","c_custom":"1"})"},
        {R"({"b":false,"n":0,"t":"long","d":{"start":"a","end":"b"},"r":5,"e":["x"],"x":7,"":"z"})",
         R"({"b":false,"n":0,"t":"long","d":{"start":"a","end":"b"},"r":5,"e":["x"],"x":7,"":"z"})"},
        {R"({"x":{"y":1}})", R"({})"},
        {R"({"b":null,"t":"  ","d":{"start":"a"},"e":[]})", R"({})"},
        {"[1]", "{}"},
    };
    for (auto const& c : cases) EXPECT_EQ(C(answers_to_content(form, J(c.answers))), c.content) << c.answers;
    // A companion key already written keeps its first place and takes the later value.
    auto const shared = J(R"({"questions":[{"id":"a","kind":"choice","custom_id":"k"},{"id":"k","kind":"text"}]})");
    // "a" first writes "free" to its companion "k", then the answer to question "k" replaces it.
    // "a" has no other_value, so it adds no key of its own.
    EXPECT_EQ(C(answers_to_content(shared, J(R"({"a":"free","k":"direct"})"))), R"({"k":"direct"})");
    EXPECT_EQ(C(answers_to_content(J("{}"), J(R"({"a":1})"))), "{}");
}

TEST(Answers, FreeText) {
    struct Case { char const* questions; char const* answers; };
    // The text goes untrimmed to the first question that can take it. Boolean and long_text
    // questions cannot, nor can a choice or multi without a companion id, and an empty custom_id
    // counts as none. A multi gets the text wrapped in an array. A text question with an empty id
    // ends the search with no answer, even though "t" follows it.
    Case const cases[] = {
        {R"([{"id":"b","kind":"boolean"},{"id":"t","kind":"text"}])", R"({"t":" my text "})"},
        {R"([{"id":"l","kind":"long_text"}])", nullptr},
        {R"([{"id":"c","kind":"choice"},{"id":"m","kind":"multi","custom_id":"m_c"}])", R"({"m":[" my text "]})"},
        {R"([{"id":"c","kind":"choice","custom_id":"c_c"}])", R"({"c":" my text "})"},
        {R"([{"id":"","kind":"text"},{"id":"t","kind":"text"}])", nullptr},
        {R"([{"id":"c","kind":"choice","custom_id":""}])", nullptr},
    };
    for (auto const& c : cases) {
        auto form = json::Value::object({{"questions", J(c.questions)}});
        auto got = answers_from_free_text(form, " my text ");
        // A null in the table means that no question can take the text, so no answers come back.
        if (c.answers) {
            ASSERT_TRUE(got) << c.questions;
            EXPECT_EQ(C(*got), c.answers);
        } else {
            EXPECT_FALSE(got) << c.questions;
        }
    }
    EXPECT_FALSE(answers_from_free_text(J("{}"), "x"));
    // Through the content: a choice's other value and its companion; an option value is chosen instead.
    auto const form = J(R"({"questions":[{"id":"c","kind":"choice","options":[{"value":"yes"}],"custom_id":"cc","other_value":"None of the above"}]})");
    EXPECT_EQ(C(answers_to_content(form, *answers_from_free_text(form, "maybe"))), R"({"c":"None of the above","cc":"maybe"})");
    EXPECT_EQ(C(answers_to_content(form, *answers_from_free_text(form, "yes"))), R"({"c":"yes"})");
}
}  // namespace
