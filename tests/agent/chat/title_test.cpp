// ctest-label: chats agent
#include "helper/agent-host/src/chat/title.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace palvenor;
using namespace palvenor::agent;
using json::Value;

namespace PALVENOR_TEST_UNIT {
// A message with the least that counts as user text: the user role and a string content. Cases
// that need another role, a content that is no string or context_refs build their object in place.
Value user(std::string content) { return Value{{"role", "user"}, {"content", std::move(content)}}; }

TEST(ChatTitles, MarkupBecomesPlainText) {
    struct Case {
        char const* text;
        char const* title;
    };
    // An image leaves nothing in the title, since its label is returned apart in labels. Fence
    // lines, rules and list markers vanish while the text around them is joined by single spaces,
    // so "- [ ] open item\n+ plus\n12) twelve" gives "open item plus twelve".
    Case const cases[] = {
        {"# Fix the *login* bug", "Fix the login bug"},
        {"[[Design notes|Spec]] review", "Spec review"},
        {"[[Design notes]]", "Design notes"},
        {"See [the guide](docs/guide.md) now", "See the guide now"},
        {"See [the guide](<docs/guide.md>) now", "See the guide now"},
        {"See [x](a(b)c \"t\") now", "See x now"},
        {"![diagram](shot.png)", ""},
        {R"(\*not bold\*)", "*not bold*"},
        {"ping @john_smith", "ping @john smith"},
        {"mail a@b_c", "mail a@b_c"},  // inside a word it is no mention
        {"```js\ncode line\n```\n~~~\nmore\n---\n* * *\nend", "code line more end"},
        {"> 1. [x] Done", "Done"},
        {"- [ ] open item\n+ plus\n12) twelve", "open item plus twelve"},
        {"a&nbsp;b", "a b"},
        {"a<br/>b", "a b"},
        {"keep this<attached-context>\nnot this\n</attached-context>", "keep this"},
        {"Look !file[a] here", "Look here"},
        {"go to <https://example.com/x>", "go to https://example.com/x"},
        {"@board[Plan](board-7) and #[Card](c1) and !#[Pic](p1)", "board-7 and c1 and p1"},
        {"a ~~gone~~ `code` **b**", "a gone code b"},
        {"line one\r\nline\rtwo", "line one line two"},
        {"\xEE\x80\xA3typed", "#typed"},  // a typed tag character becomes ASCII as well
        {"  spaced \xE2\x80\x83 out\t", "spaced out"},
    };
    for (auto const& c : cases) EXPECT_EQ(make_chat_title(c.text).title, c.title) << c.text;
    // There is one label per image, in order, with its whitespace collapsed and escapes undone.
    // The image without a label keeps its place as an empty string.
    auto const image = make_chat_title("![ my  diagram ](a.png) ![](b.png) ![\\*x](c.png)");
    EXPECT_EQ(image.labels, (std::vector<std::string>{"my diagram", "", "*x"}));
}

TEST(ChatTitles, CutAtTheCap) {
    std::string const a119(119, 'a');
    EXPECT_EQ(cut_title(std::string(130, 'x')), std::string(120, 'x'));
    // The cap counts UTF-16 units: the emoji needs two, and 119 + 2 = 121 is over 120, so it is
    // dropped whole and the title ends one unit short.
    EXPECT_EQ(cut_title(a119 + "\xF0\x9F\x98\x80" + "zz"), a119);  // the pair would straddle unit 120
    // The first 120 units end in two spaces, which are trimmed after the cut and leave 118.
    EXPECT_EQ(cut_title(std::string(118, 'a') + "  bcd"), std::string(118, 'a'));
    // The ideographic space and the no-break space count as whitespace too.
    EXPECT_EQ(collapse_whitespace("\xE3\x80\x80 a \n b\xC2\xA0"), "a b");
    // U+E021 and U+E07E map to the ASCII characters 0x21 and 0x7E; U+E07F would be the control
    // character 0x7F and stays as it is.
    EXPECT_EQ(untag_text("\xEE\x80\xA1\xEE\x81\xBE\xEE\x81\xBF"), "!~\xEE\x81\xBF");
}

TEST(ChatTitles, NextTitleFromTheThread) {
    Value const shot = Value{{"role", "user"}, {"content", "![Screenshot](s.png)"}};
    // The reference label " A " equals the image's label once trimmed, so it must not give "A, A".
    Value const refs = Value{{"role", "user"},
                             {"content", "![A](x.png)"},
                             {"context_refs", Value::array({Value{{"label", " A "}}, Value{{"label", ""}}, Value{{"x", 1}}})}};
    struct Case {
        char const* name;
        std::string current;
        std::vector<Value> messages;
        // No value means that the chat keeps its current title.
        std::optional<std::string> expected;
    };
    // A current title is replaced only while it equals the fallback made from the thread's labels.
    // "Old" stays when no message yields that label, but gives way to "New words" when an image is
    // labelled "Old".
    std::vector<Case> const cases = {
        {"first text message", "", {Value{{"role", "assistant"}, {"content", "hi"}}, user("# Fix it")}, "Fix it"},
        {"image, then text", "", {shot, user("Fix layout")}, "Fix layout"},
        {"only an image", "", {shot}, "Screenshot"},
        {"text replaces the fallback", "Screenshot", {shot, user("Fix layout")}, "Fix layout"},
        {"same title", "Fix layout", {user("Fix layout")}, std::nullopt},
        {"a set title stays", "Old", {user("New words")}, std::nullopt},
        {"Old is the fallback", "Old", {Value{{"role", "user"}, {"content", "![Old](o.png)"}}, user("New words")}, "New words"},
        {"labels once, empties left out", "", {refs}, "A"},
        {"no user text", "", {Value{{"role", "user"}, {"content", 5}}, Value{{"role", 1}, {"content", "x"}}}, std::nullopt},
        {"fallback from the first labelled message", "",
         {user("   "), Value{{"role", "user"}, {"content", "![B](b.png) ![C](c.png)"}}, shot}, "B, C"},
    };
    for (auto const& c : cases) EXPECT_EQ(next_chat_title(c.current, c.messages), c.expected) << c.name;
}
}  // namespace
