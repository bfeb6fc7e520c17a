// ctest-label: messages
#include "helper/agent-host/src/ask/questions.h"

#include <gtest/gtest.h>

using namespace palvenor;
using namespace palvenor::agent;

namespace PALVENOR_TEST_UNIT {
json::Value J(char const* text) { return json::Value::parse(text); }
std::string C(json::Value const& v) { return json::write_compact(v); }
// The message is JSON text too, so "null" stands for no message. A schema that gives no form comes
// back as a null value, which callers can tell from a form with is_object().
json::Value form(char const* message, char const* schema) { return schema_to_form(J(message), J(schema)).value_or(nullptr); }

TEST(Questions, TheAskMessage) {
    // The "(Recommended)" suffix leaves the label and becomes a flag. The constant 2 turns into
    // text and, having no title, is its own label. The 3 in "required" matches no property and is
    // ignored. "minimum" is carried over as "min" even on a boolean. The message stays at the top
    // because there are two questions to share it.
    auto m = elicitation_message(J(R"j({"requestId":"4","sessionId":"s","message":"Which one?","requestedSchema":
        {"type":"object","properties":{"pick":{"type":"string","title":"Pick","oneOf":[{"const":"a","title":"A (Recommended)"},
        {"const":2}]},"ok":{"type":"boolean","description":"Sure?","default":false,"minimum":1}},"required":["ok",3]}})j"));
    ASSERT_TRUE(m);
    EXPECT_EQ(C(*m), R"({"role":"assistant","kind":"ask","acp":true,"relay":true,"state":{"request_id":"4"},"board_id":"",)"
                     R"("ask":{"message":"Which one?","mode":"form","questions":[)"
                     R"({"id":"pick","kind":"choice","prompt":"Pick","options":[{"value":"a","label":"A","recommended":true},)"
                     R"({"value":"2","label":"2"}],"required":false},)"
                     R"({"id":"ok","kind":"boolean","prompt":"Sure?","required":true,"min":1,"default":false}]},)"
                     R"("decided":"","answers":null})");
    // None of these properties gives a question: an array whose items list no values, an object, a
    // bare string in place of a schema, and a type written as a list. Without a question there is
    // no message at all.
    EXPECT_FALSE(elicitation_message(J(R"({"requestId":"4","requestedSchema":{"properties":{"a":{"type":"array","items":{}},
        "b":{"type":"object"},"c":"x","d":{"type":["string"]}}}})")));
    EXPECT_FALSE(elicitation_message(J(R"({"requestId":"4","requestedSchema":{}})")));
    EXPECT_FALSE(elicitation_message(J(R"({"requestId":"4","requestedSchema":[1]})")));
    // Only a string request id is taken over: the number 9 becomes an empty id, not "9".
    EXPECT_EQ((*elicitation_message(J(R"({"requestId":9,"requestedSchema":{"properties":{"a":{"type":"string"}}}})")))["state"]["request_id"], "");
}

TEST(Questions, KindsOfProperties) {
    struct Case { char const* property; char const* kind; };
    // Listed values turn a string into a choice and an array into a multi, but a number stays a
    // number. A known format comes before the length, so the date-time with maxLength 900 is not
    // long text. An unknown format such as hostname is ignored, and then the length decides: 500
    // gives long_text, 499 gives text.
    Case const cases[] = {
        {R"({"type":"integer"})", "integer"},
        {R"({"type":"number","enum":[1,2]})", "number"},
        {R"({"type":"array","items":{"enum":["x"]}})", "multi"},
        {R"({"type":"string","anyOf":[{"const":"a"}]})", "choice"},
        {R"({"type":"string","format":"uri"})", "url"},
        {R"({"type":"string","format":"date"})", "date"},
        {R"({"type":"string","format":"email"})", "email"},
        {R"({"type":"string","format":"date-time","maxLength":900})", "datetime"},
        {R"({"type":"string","maxLength":500})", "long_text"},
        {R"({"type":"string","format":"hostname","maxLength":499})", "text"},
        {R"({"type":"string","oneOf":[]})", "text"},  // an empty oneOf ends the search: no options
    };
    for (auto const& c : cases) {
        auto f = form("null", (std::string(R"({"properties":{"q":)") + c.property + "}}").c_str());
        ASSERT_TRUE(f.is_object()) << c.property;
        EXPECT_EQ(f["questions"][0]["kind"], c.kind) << c.property;
    }
    // Text, choice and multi questions keep the mode "questions"; a single boolean among them
    // makes it "form".
    auto mixed = form("null", R"({"properties":{"a":{"type":"string"},"b":{"type":"string","enum":["x"]},"c":{"type":"array","items":{"enum":["y"]}}}})");
    EXPECT_EQ(mixed["mode"], "questions");
    auto with_bool = form("null", R"({"properties":{"a":{"type":"string"},"b":{"type":"boolean"}}})");
    EXPECT_EQ(with_bool["mode"], "form");
    // The number keeps its listed values as text options and its max_length, but a null default is
    // left out.
    auto number = form("null", R"({"properties":{"n":{"type":"number","enum":[1,2.5],"default":null,"maxLength":3}}})");
    EXPECT_EQ(C(number["questions"][0]), R"({"id":"n","kind":"number","prompt":"n","options":[{"value":"1","label":"1"},)"
                                         R"({"value":"2.5","label":"2.5"}],"required":false,"max_length":3})");
}

TEST(Questions, TwentyQuestionsAndCompanions) {
    std::string props;
    for (int i = 0; i < 25; ++i) {
        props += std::string(i ? "," : "") + "\"q" + std::to_string(i) + "\":{\"type\":\"string\"}";
        // The companion stands four properties after its question, so the two must be paired by
        // name and not by being neighbours.
        if (i == 3) props += R"(,"question_3_custom":{"type":"string"})";
    }
    auto many = form("null", ("{\"properties\":{\"question_3\":{\"type\":\"string\"}," + props + "}}").c_str());
    ASSERT_EQ(many["questions"].size(), 20u);
    EXPECT_EQ(many["questions"][0]["id"], "question_3");
    EXPECT_EQ(many["questions"][0]["custom_id"], "question_3_custom");
    // Companions do not use up the limit of twenty: question_3 and q0 to q18 make 20. Had
    // question_3_custom been counted, the last one would be q17.
    EXPECT_EQ(many["questions"][19]["id"], "q18");

    auto f = form("null", R"({"properties":{
        "question_1":{"type":"string","oneOf":[{"const":"A"},{"const":"None of the above"},{"const":"B"}]},
        "question_1_custom":{"type":"string"},
        "question_2_custom":{"type":"string"},
        "question_٣":{"type":"string","enum":["None of the above"]},
        "question_٣_custom":{"type":"string"},
        "note":{"type":"string","_meta":{"codex":{"role":"user_note","questionId":"ghost"}}},
        "plain":{"type":"string","enum":["None of the above","x"]}}})");
    // Seven properties give four questions. Two are companions folded into their questions, and
    // the note pointing at the unknown question "ghost" is dropped. question_2_custom has no
    // question_2 to belong to, so it stays a question itself.
    ASSERT_EQ(f["questions"].size(), 4u);
    // With a companion present, "None of the above" moves from the options to other_value, since
    // choosing it means typing an answer into the companion.
    EXPECT_EQ(C(f["questions"][0]), R"({"id":"question_1","kind":"choice","prompt":"question_1","options":[{"value":"A","label":"A"},)"
                                    R"({"value":"B","label":"B"}],"custom":true,"custom_id":"question_1_custom",)"
                                    R"("other_value":"None of the above","required":false})");
    EXPECT_EQ(f["questions"][1]["id"], "question_2_custom");
    // A Unicode digit is a digit; the only option taken out, the question keeps its kind.
    EXPECT_EQ(C(f["questions"][2]), R"({"id":"question_٣","kind":"choice","prompt":"question_٣","custom":true,)"
                                    R"("custom_id":"question_٣_custom","other_value":"None of the above","required":false})");
    // "plain" has no companion, so "None of the above" remains an ordinary option here.
    EXPECT_EQ(f["questions"][3]["options"].size(), 2u);
    EXPECT_FALSE(f["questions"][3].contains("other_value"));
}

TEST(Questions, PromptsHeadersAndTheFormMessage) {
    struct Case { char const* message; char const* properties; char const* form; };
    // A lone question without title or description takes the trimmed message as its prompt, and
    // the form's message is then emptied so the text is not shown twice. The stock sentence
    // "Please answer the following questions." is dropped instead, and the prompt falls back to
    // the id. Otherwise the description is the prompt and the title its header, unless both are
    // the same text; a title alone is the prompt. A message that is not a string counts as empty.
    Case const cases[] = {
        {R"("  Which folder?  ")", R"({"a":{"type":"string"}})",
         R"({"message":"","mode":"questions","questions":[{"id":"a","kind":"text","prompt":"Which folder?","required":false}]})"},
        {R"("Please answer the following questions.")", R"({"a":{"type":"string"}})",
         R"({"message":"","mode":"questions","questions":[{"id":"a","kind":"text","prompt":"a","required":false}]})"},
        {R"("Tell me")", R"({"a":{"type":"string"},"b":{"type":"string","title":"B title"}})",
         R"({"message":"Tell me","mode":"questions","questions":[{"id":"a","kind":"text","prompt":"a","required":false},)"
         R"({"id":"b","kind":"text","prompt":"B title","required":false}]})"},
        {R"("M")", R"({"a":{"type":"string","title":"T","description":"D"}})",
         R"({"message":"M","mode":"questions","questions":[{"id":"a","kind":"text","prompt":"D","header":"T","required":false}]})"},
        {R"("M")", R"({"a":{"type":"string","title":"T","description":"T"}})",
         R"({"message":"M","mode":"questions","questions":[{"id":"a","kind":"text","prompt":"T","required":false}]})"},
        {"5", R"({"a":{"type":"string","title":"Only title"}})",
         R"({"message":"","mode":"questions","questions":[{"id":"a","kind":"text","prompt":"Only title","required":false}]})"},
        {R"("M")", R"({"a":{"type":"string","title":"T1"},"b":{"type":"string","title":"T2","description":"D2"}})",
         R"({"message":"M","mode":"questions","questions":[{"id":"a","kind":"text","prompt":"T1","required":false},)"
         R"({"id":"b","kind":"text","prompt":"D2","header":"T2","required":false}]})"},
    };
    for (auto const& c : cases) {
        auto f = form(c.message, (std::string(R"({"properties":)") + c.properties + "}").c_str());
        EXPECT_EQ(C(f), c.form) << c.properties;
    }
    // The Codex flavour takes the title as prompt and cuts the description to a 120-unit header.
    std::string const description(300, 'd');
    // An empty "codex" object is enough to switch the roles of title and description.
    auto codex = form("null", (R"({"properties":{"a":{"type":"string","title":"Short","description":")" + description +
                               R"(","_meta":{"codex":{}}}}})").c_str());
    EXPECT_EQ(codex["questions"][0]["prompt"], "Short");
    EXPECT_EQ(codex["questions"][0]["header"], std::string(120, 'd'));
    // A "codex" value that is not an object does not count, so the usual roles apply and the
    // 300-character description stays whole as the prompt.
    auto plain = form("null", (R"({"properties":{"a":{"type":"string","title":"Short","description":")" + description +
                               R"(","_meta":{"codex":0}}}})").c_str());
    EXPECT_EQ(plain["questions"][0]["prompt"], description);
    EXPECT_EQ(plain["questions"][0]["header"], "Short");
}

TEST(Questions, Options) {
    // The null is skipped and takes no name with it: names go by position among the values kept,
    // so "b", the third of them, gets "N".
    EXPECT_EQ(C(schema_options(J(R"({"enum":["a",1,null,"b"],"enumNames":["A","One","N","B"]})"))),
              R"([{"value":"a","label":"A"},{"value":"1","label":"One"},{"value":"b","label":"N"}])");
    // oneOf is used and enum is ignored. The entry 5 and the constant true are skipped, titles and
    // descriptions are trimmed, and an empty title falls back to the value.
    EXPECT_EQ(C(schema_options(J(R"({"oneOf":[{"const":"x","title":" X ","description":" d ",
        "_meta":{"_claude/askUserQuestionOption":{"preview":"p"}}},{"const":true},5,{"const":"y","title":""}],"enum":["z"]})"))),
              R"([{"value":"x","label":"X","description":"d","preview":"p"},{"value":"y","label":"y"}])");
    // An anyOf that is present but empty still wins over enum, so the result has no options.
    EXPECT_EQ(C(schema_options(J(R"({"anyOf":[],"enum":["z"]})"))), "[]");
    json::Value many = json::Value::array();
    for (int i = 0; i < 40; ++i) many.push_back(i);
    // The list is cut at 30 options.
    EXPECT_EQ(schema_options(json::Value::object({{"enum", many}})).size(), 30u);
    struct Case { char const* label; char const* shown; bool recommended; };
    // The mark is recognised in several languages, in either case, and only at the end of the
    // label. The no-break space before it and the wide space after it are removed as white space.
    // A label that is nothing but the mark keeps its text, since cutting it would leave nothing to
    // show, yet it is still flagged.
    Case const cases[] = {
        {"Fast (Recommended)", "Fast", true},
        {"Rápido   (recomendada)", "Rápido", true},
        {"Vite (RECOMMANDÉE)", "Vite", true},
        {"Schnell\xC2\xA0(Empfohlen)\xE3\x80\x80", "Schnell", true},
        {"Lento (recomendado)", "Lento", true},
        {"(recommended)", "(recommended)", true},
        {"Fast (recommended) mode", "Fast (recommended) mode", false},
    };
    for (auto const& c : cases) {
        auto o = make_option(J("\"v\""), json::Value(c.label), json::Value(), json::Value());
        EXPECT_EQ(o["label"], c.shown) << c.label;
        EXPECT_EQ(o.contains("recommended"), c.recommended) << c.label;
    }
    // The number becomes text and serves as its own label. An empty description and a preview that
    // is not a string are left out.
    EXPECT_EQ(C(make_option(J("2"), json::Value(), J("\"\""), J("3"))), R"({"value":"2","label":"2"})");
    // An object is turned into compact JSON text, which is why the space after the comma is gone.
    EXPECT_EQ(answer_value_text(J(R"({"a":[1, true]})")), R"({"a":[1,true]})");
}
}  // namespace
