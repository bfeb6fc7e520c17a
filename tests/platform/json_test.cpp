// ctest-label: files
#include "platform/json.h"

#include <gtest/gtest.h>

using namespace palvenor;

namespace PALVENOR_TEST_UNIT {

// Folds success and failure into one string so a single table can expect either: an accepted text
// comes back as "ok: " plus its compact form, a refused one as the bare error text.
std::string read_error(std::string_view text) {
    auto r = json::read_strict(text);
    return r ? std::string("ok: ") + json::write_compact(*r) : r.error().text;
}


TEST(Json, SyntaxErrorsNameLineAndColumn) {
    struct Case {
        char const* text;
        char const* expected;
    };
    // Columns are 1-based and count bytes. An unexpected character is named by its own column, so
    // in "[1 2]" the 2 is column 4, while a text that ends too early gives the number of bytes
    // read, hence column 0 for the empty text. A newline starts the count again, which puts the x
    // of the four-line case at column 3. The accepted cases fix choices too: a repeated key keeps
    // its last value, -0 becomes the float -0.0, and 18446744073709551615 (2^64 - 1) stays an
    // integer.
    Case const cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{}x", "trailing characters at line 1 column 3"},
        {"{}\n \t\r\n", "ok: {}"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{\n  \"a\": [\n    1,\n  x\n}", "expected value at line 4 column 3"},
        {"{\"a\":1,\"a\":2}", "ok: {\"a\":2}"},
        {"\"\\ud83d\\ude00\"", "ok: \"\xF0\x9F\x98\x80\""},
        {"[-0, -5, 18446744073709551615, 1.5]", "ok: [-0.0,-5,18446744073709551615,1.5]"},
    };
    for (auto const& c : cases) EXPECT_EQ(read_error(c.text), c.expected) << c.text;
}

// The text may stop anywhere after the wanted member, so the search must answer without a complete
// document. It gives nothing when the string itself is cut off, as in "res, because a partial
// value would look like a real one.
TEST(Json, AStringMemberIsFoundInTheStartOfAnObjectsText) {
    struct Case {
        std::string start;
        std::optional<std::string> type;
    };
    Case const cases[] = {
        {R"({"type": "result", "outputs": {"text": "xxxx)", "result"},
        {R"(  {"outputs": {"a": [1, {"type": "inner"}], "b": null}, "type" : "error", "message": "mm)", "error"},
        {R"({"type": "res)", std::nullopt},
        {R"({"outputs": {"text": "xxxx)", std::nullopt},
        {R"({"type": 3, "x)", std::nullopt},
        {R"(["type", "result")", std::nullopt},
        {R"(not json {"type": "result"})", std::nullopt},
        {R"({"ty\u0070e": "log\n")", "log\n"},
        {"", std::nullopt},
        // A value nested beyond the limit ends the search.
        {R"({"a": )" + std::string(200, '[') + R"(], "type": "result"})", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(json::leading_string_member(c.start, "type"), c.type) << c.start;
}

TEST(Json, NestingLimitIs127LevelsForEveryReader) {
    // Alternates arrays (even levels) and objects (odd levels) around the inner text, or around 1
    // if none is given: nest(3) is [{"k":[1]}]. This shows that both kinds of bracket draw on one
    // shared limit.
    auto nest = [](std::size_t levels, std::string_view inner = "") {
        std::string s;
        for (std::size_t i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
        s += inner.empty() ? "1" : inner;
        // Counts down from levels - 1 to 0, so each closer sees the same parity as its opener.
        // Comparing before the decrement lets an unsigned index reach 0 without wrapping inside
        // the body.
        for (std::size_t i = levels; i-- > 0;) s += i % 2 ? "}" : "]";
        return s;
    };
    std::string const ok = std::string(127, '[') + std::string(127, ']');
    std::string const deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(json::read_strict(ok));
    // The column is that of the 128th opening bracket, the first one over the limit, so the text
    // is refused there and not at its end.
    EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 128");
    EXPECT_FALSE(json::parse_or_discarded(ok).is_discarded());
    EXPECT_TRUE(json::parse_or_discarded(deep).is_discarded());
    EXPECT_FALSE(json::parse_or_discarded(nest(127)).is_discarded());
    EXPECT_TRUE(json::parse_or_discarded(nest(128)).is_discarded());

    // Far deeper text is refused without the stack running out, whatever reads it.
    std::string const abyss = nest(100'000);
    EXPECT_TRUE(json::parse_or_discarded(abyss).is_discarded());
    EXPECT_TRUE(json::parse_or_discarded("{\"data\":" + nest(5'000) + "}").is_discarded());
    std::string const brackets = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_EQ(read_error(brackets), "recursion limit exceeded at line 1 column 128");
    // The shape accepts any element, so the refusal can only come from the depth limit, which has
    // to hold in the shaped reader as well.
    auto shaped = json::read_shaped(std::string_view(brackets), *json::sequence(json::any()));
    ASSERT_FALSE(shaped);
    EXPECT_EQ(shaped.error().text, "recursion limit exceeded at line 1 column 128");

    // Brackets inside strings, escaped quotes among them, do not count.
    std::string const quoted = "\"\\\"" + std::string(200, '[') + "\"";
    // The string holds an escaped quote and then 200 brackets. A depth count that took the escaped
    // quote for the end of the string would see 201 open levels here and refuse a text that is one
    // level deep.
    EXPECT_FALSE(json::parse_or_discarded("[" + quoted + "]").is_discarded());
    // The same string at the exact boundary: 127 levels around it pass and 128 fail, so its
    // brackets neither add to the count nor reset it.
    EXPECT_FALSE(json::parse_or_discarded(nest(127, quoted)).is_discarded());
    EXPECT_TRUE(json::parse_or_discarded(nest(128, quoted)).is_discarded());
}

TEST(Json, ShapedReadingGivesTypedErrors) {
    // A record can be read from an object or from an array that gives its fields in declared
    // order. The 3 in "struct App with 3 elements" counts tags too, although its default lets an
    // array of two pass.
    auto app = json::record("App", {json::required("id", json::string()), json::required("name", json::string()),
                                    json::with_default("tags", json::sequence(json::string()), json::Value::array())});
    auto top = json::record("Top", {json::with_default("apps", json::sequence(app), json::Value::array()),
                                    json::with_default("env", json::map(json::string()), json::Value::object()),
                                    json::with_default("on", json::optional_boolean(), nullptr),
                                    json::with_default("pid", json::u32(), 0)});
    struct Case {
        char const* text;
        char const* expected;
    };
    // A wrong value is reported at its last character, a missing field at the closing brace, where
    // its absence is first certain, and a duplicate field at the end of the second key. The pid
    // cases sit around the u32 range: 4294967296 is 2^32, one too many, and 1e2 is refused as a
    // float although it is whole. The last case shows that the value of an unknown member is still
    // checked for syntax.
    Case const cases[] = {
        {"\"x\"", "invalid type: string \"x\", expected struct Top at line 1 column 3"},
        {"{\"apps\": 5}", "invalid type: integer `5`, expected a sequence at line 1 column 10"},
        {"{\"apps\": [{\"id\": \"a\"}]}", "missing field `name` at line 1 column 21"},
        {"{\"apps\": [[\"a\"]]}", "invalid length 1, expected struct App with 3 elements at line 1 column 15"},
        {"{\"apps\": [[\"a\", \"b\", [], 4]]}", "trailing characters at line 1 column 26"},
        {"{\"apps\": [], \"apps\": []}", "duplicate field `apps` at line 1 column 19"},
        {"{\"env\": {\"a\": null}}", "invalid type: null, expected a string at line 1 column 18"},
        {"{\"on\": \"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 12"},
        {"{\"pid\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
        {"{\"pid\": 4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
        {"{\"pid\": 1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
        {"{\"pid\": 1e2}", "invalid type: floating point `100.0`, expected u32 at line 1 column 11"},
        {"{\"x\": [1, {\"y\": [}]}", "expected value at line 1 column 18"},
    };
    for (auto const& c : cases) {
        auto r = json::read_shaped(std::string_view(c.text), *top);
        EXPECT_EQ(r ? std::string("ok") : r.error().text, c.expected) << c.text;
    }

    // The unknown zz is dropped, the two-element array becomes an App with default tags, and the
    // absent pid becomes 0. The result follows the order of the shape, not of the text. Unlike a
    // record, a map takes a repeated key: B keeps its first place but gets its last value, 3.
    auto good = json::read_shaped(std::string_view(R"({"zz": {"deep": [1]}, "env": {"B": "1", "A": "2", "B": "3"},
        "apps": [["a", "b"]], "on": null})"), *top);
    ASSERT_TRUE(good) << good.error().text;
    EXPECT_EQ(json::write_compact(*good),
              R"({"apps":[{"id":"a","name":"b","tags":[]}],"env":{"B":"3","A":"2"},"on":null,"pid":0})");

    // Values already parsed: no positions, and a longer array is an invalid length.
    struct ValueCase {
        json::Value value;
        char const* expected;
    };
    ValueCase const values[] = {
        {json::Value::array({"a", "b", json::Value::array(), 1}), "invalid length 4, expected fewer elements in array"},
        {json::Value::array({"a"}), "invalid length 1, expected struct App with 3 elements"},
        {json::Value::object({{"id", "a"}, {"name", nullptr}}), "invalid type: null, expected a string"},
        {json::Value(true), "invalid type: boolean `true`, expected struct App"},
    };
    for (auto const& c : values) {
        auto r = json::read_shaped(c.value, *app);
        EXPECT_EQ(r ? std::string("ok") : r.error().text, c.expected) << c.value.dump();
    }
}

TEST(Json, PrettyFormEscapesOnlyWhatItMust) {
    json::Value v = json::Value::object();
    // The quote, the backslash and characters below 0x20 need escapes, with the short form where
    // JSON has one. The slash, the two-byte é and 0x7f must come out unchanged.
    v["text"] = "q\" b\\ \b\f\n\r\t \x01\x1f / \xC3\xA9 \x7f";
    v["list"] = json::Value::array({1, json::Value::object({{"a", json::Value::array()}})});
    v["empty"] = json::Value::object();
    v["n"] = -3;
    EXPECT_EQ(json::write_pretty(v),
              "{\n"
              "  \"text\": \"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / \xC3\xA9 \x7f\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {\n"
              "      \"a\": []\n"
              "    }\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"n\": -3\n"
              "}");
    EXPECT_EQ(json::write_compact(v["list"]), "[1,{\"a\":[]}]");
    // 0xFF can't occur in UTF-8, so the writer puts U+FFFD in its place instead of failing or
    // emitting bytes that are not valid JSON text.
    EXPECT_EQ(json::write_compact(json::Value("\xFF")), "\"\xEF\xBF\xBD\"");
}

// Found by fuzzing: floats were written with seven significant digits, so a value read and written
// again came back changed.
TEST(Json, FloatsAreWrittenWithEveryDigitTheyNeed) {
    struct Case {
        char const* text;
        char const* written;
    };
    // The first number is above 2^64 - 1, so it is read as a float. 1.0000001e-7 needs eight
    // significant digits, and the two extremes are the largest double and the smallest positive
    // one. 2500.0 keeps its fraction so that reading it again gives a float and not an integer.
    Case const cases[] = {
        {"74641844073709551615", "7.464184407370955e19"},
        {"3.141592653589793", "3.141592653589793"},
        {"0.1", "0.1"},
        {"-1234567.875", "-1234567.875"},
        {"1.0000001e-7", "1.0000001e-7"},
        {"1.7976931348623157e308", "1.7976931348623157e308"},
        {"5e-324", "5e-324"},
        {"2.5e3", "2500.0"},
    };
    for (auto const& c : cases) {
        auto value = json::read_strict(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(json::write_compact(*value), c.written) << c.text;
        // Checks the round trip on the value itself, through the pretty writer, since the compact
        // text was compared just above.
        EXPECT_EQ(json::read_strict(json::write_pretty(*value)).value(), *value) << c.text;
    }
}

// Removal doesn't keep the order: taking b out of a, b, c, d puts d in its place and gives a, d,
// c. When the key is already the last one, as c is then, nothing moves. A missing key, or a value
// that is not an object, returns false.
TEST(Json, SwapRemoveMovesTheLastKeyIntoThePlace) {
    auto v = json::Value::object({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
    EXPECT_TRUE(json::swap_remove(v, "b"));
    EXPECT_EQ(json::write_compact(v), R"({"a":1,"d":4,"c":3})");
    EXPECT_TRUE(json::swap_remove(v, "c"));
    EXPECT_EQ(json::write_compact(v), R"({"a":1,"d":4})");
    EXPECT_FALSE(json::swap_remove(v, "zz"));
    json::Value arr = json::Value::array();
    EXPECT_FALSE(json::swap_remove(arr, "a"));
}
}  // namespace
