// ctest-label: messages
#include "helper/agent-host/src/stream/tools.h"

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helper/agent-host/src/stream/message.h"

using namespace palvenor;
using namespace palvenor::agent;

namespace PALVENOR_TEST_UNIT {
json::Value J(char const* text) { return json::Value::parse(text); }
// Entries are compared as compact text, which makes the order of their keys part of each
// expectation.
std::string C(json::Value const& v) { return json::write_compact(v); }
std::string letters(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(ToolEntries, AnnouncementsMergeByIdAndUpdatesKeepWhatTheyDoNotCarry) {
    auto m = new_streaming_message();
    // An "execute" title is taken as the command line: the whole of it goes to "command", and only
    // the program name "ls" remains as the title.
    add_tool_call(m, J(R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"ls -la"})"));
    EXPECT_TRUE(update_tool_call(m, J(R"({"toolCallId":"t1","status":"in_progress",
        "content":[{"type":"content","content":{"type":"text","text":"a.txt"}}]})")));
    // Announced again: one entry; the new status replaces, the output stays.
    add_tool_call(m, J(R"({"toolCallId":"t1","kind":"execute","title":"ls -la"})"));
    ASSERT_EQ(m["acp_tools"].size(), 1u);
    EXPECT_EQ(C(m["acp_tools"][0]),
              R"({"id":"t1","kind":"execute","status":"pending","command":"ls -la","title":"ls","output":"a.txt"})");
    // Unknown id: no change.
    auto before = m;
    EXPECT_FALSE(update_tool_call(m, J(R"({"toolCallId":"zz","status":"completed"})")));
    EXPECT_EQ(m, before);
    // No id: a new entry every time; the empty id finds the first such entry.
    add_tool_call(m, J(R"({"title":"x"})"));
    add_tool_call(m, J(R"({"title":"y"})"));
    EXPECT_EQ(m["acp_tools"].size(), 3u);
    EXPECT_EQ(C(m["acp_tools"][1]), R"({"id":"","kind":"other","status":"pending","title":"x"})");
    // An update without an id looks for the empty id and stops at the first match, so "x" fails
    // and "y" stays pending.
    EXPECT_TRUE(update_tool_call(m, J(R"({"status":"failed"})")));
    EXPECT_EQ(m["acp_tools"][1]["status"], "failed");
    EXPECT_EQ(m["acp_tools"][2]["status"], "pending");
    // A message without an acp_tools array, or with another value there.
    json::Value bare = json::Value::object();
    // An update never creates the list; only an announcement does.
    EXPECT_FALSE(update_tool_call(bare, J(R"({"toolCallId":"t1"})")));
    bare["acp_tools"] = "x";
    // The text "x" is replaced by a new list. The call has no title, so the entry shows its kind,
    // which itself defaults to "other".
    add_tool_call(bare, J(R"({"toolCallId":"t1"})"));
    EXPECT_EQ(C(bare), R"({"acp_tools":[{"id":"t1","kind":"other","status":"pending","title":"other"}]})");
}

// The index must answer what a walk of the list answers (the first entry with the id, or none) after
// whatever the fold and other code did to the list: entries removed and their ids used again, entries
// moved, overwritten, added or given twice, the list replaced by a copy, shrunk below the indexed
// length and grown past it again.
TEST(ToolEntries, TheIndexFindsWhatAWalkFindsWhateverHappenedToTheList) {
    auto call = [](std::string const& id, char const* status = "pending") {
        return json::Value{{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "x"}, {"status", status}};
    };
    auto m = new_streaming_message();
    // One index serves all the steps, so whatever it remembers from an earlier list is still there
    // when the list changes behind its back.
    ToolEntryIndex index;
    auto add = [&](int from, int to) {
        for (int i = from; i < to; ++i) add_tool_call(m, call("t" + std::to_string(i)), &index);
    };
    // The list is looked up anew on each use, because steps replace the message or the list and a
    // stored reference might no longer lead to the current one.
    auto tools = [&]() -> json::Value& { return m["acp_tools"]; };
    // The text names the step in a failure; the function changes the shared message.
    struct Step {
        char const* what;
        std::function<void()> change;
    };
    // The steps build on each other and cannot be reordered or run alone. For instance, the
    // positions and counts checked after the removal of "t5" assume exactly forty entries before
    // it.
    Step const steps[] = {
        {"forty calls announced", [&] { add(0, 40); }},
        {"announced again: merged in place", [&] { add_tool_call(m, call("t3", "in_progress"), &index); }},
        {"an entry removed by other code", [&] { tools().erase(5); }},
        {"its id used again: a new entry at the end", [&] {
             add_tool_call(m, call("t5", "in_progress"), &index);
             // An assertion inside a lambda leaves only the lambda, so after a failure here the
             // lookups for this step and the later steps still run.
             ASSERT_EQ(tools().size(), 40u);
             // The removal moved "t6" to position 5. A remembered position for "t5" would
             // therefore lead to the wrong entry, and merging into it would overwrite "t6".
             EXPECT_EQ(C(tools()[5]), R"({"id":"t6","kind":"other","status":"pending","title":"x"})");
             EXPECT_EQ(C(tools().back()), R"({"id":"t5","kind":"other","status":"in_progress","title":"x"})");
         }},
        {"two entries swapped", [&] { std::swap(tools()[0], tools()[1]); }},
        {"an entry overwritten by a fresh one of its id",
         [&] { *find_tool_entry(tools(), "t8") = json::Value{{"id", "t8"}}; }},
        {"an entry given twice by other code", [&] { tools().push_back(json::Value{{"id", "t9"}, {"status", "copy"}}); }},
        {"entries without a text id", [&] { tools().push_back(json::Value{{"id", 7}}); tools().push_back("x"); }},
        {"an entry added by other code", [&] { tools().push_back(json::Value{{"id", "t61"}}); }},
        {"the message replaced by a copy whose last entry is another", [&] {
             // The copy has as many entries as before, but "t61" at its end has become "t60". An
             // unchanged length therefore does not show that the list is the same.
             auto copy = m;
             copy["acp_tools"].back() = json::Value{{"id", "t60"}};
             m = copy;
         }},
        {"shrunk below the indexed length", [&] { tools().erase(tools().begin(), tools().begin() + 33); }},
        {"grown past the indexed length again", [&] { add(40, 60); }},
        {"calls without an id", [&] {
             // Neither call has an id, so they become two entries, and a lookup of the empty id
             // must give the first.
             add_tool_call(m, json::Value{{"title", "a"}}, &index);
             add_tool_call(m, json::Value{{"title", "b"}}, &index);
         }},
        {"the list emptied", [&] { tools() = json::Value::array(); }},
        {"refilled", [&] { add(10, 30); }},
    };
    for (auto const& step : steps) {
        step.change();
        // The range begins at -1 for the empty id and runs to "t61", so it covers every text id
        // that a step uses as well as ids that are absent at the time.
        for (int i = -1; i <= 61; ++i) {
            auto const id = i < 0 ? std::string() : "t" + std::to_string(i);
            // The results are pointers, so both lookups must reach the very same entry or both
            // find none. Equal content is not enough: "t9" is in the list twice for a while, and
            // only the first counts until the shrinking removes it and leaves the copy.
            EXPECT_EQ(find_tool_entry(tools(), id, &index), find_tool_entry(tools(), id)) << step.what << ": " << id;
        }
    }
    // Updates reach the entries of the refilled list through the index.
    ASSERT_EQ(tools().size(), 20u);
    // The refill added "t10" to "t29", so the last entry is the one that this update must reach.
    EXPECT_TRUE(update_tool_call(m, J(R"({"toolCallId":"t29","status":"completed"})"), &index));
    EXPECT_EQ(tools().back()["status"], "completed");
    // "t5" was in earlier lists but not in the refilled one, so a position remembered from then
    // must not be used.
    EXPECT_FALSE(update_tool_call(m, J(R"({"toolCallId":"t5","status":"completed"})"), &index));
}

TEST(ToolEntries, TheIndexesOfMessagesNoLongerInTheThreadGo) {
    std::vector<ChatMessage> messages;
    ToolEntryIndexes indexes;
    for (int i = 0; i < 500; ++i) {
        auto m = new_streaming_message();
        m["cid"] = "c" + std::to_string(i);
        messages.push_back(std::move(m));
        // The current messages are passed along with the id, which lets the collection tell which
        // indexes still have a message.
        ToolEntryIndex& kept = indexes.of(json::text_or_empty(messages.back(), "cid"), messages);
        // The addresses are compared: asking again must give the same object, not a new, empty
        // index that merely looks alike.
        EXPECT_EQ(&kept, &indexes.of("c" + std::to_string(i), messages));  // one index per message
        // The thread keeps three messages while 500 pass through it, so indexes kept for removed
        // messages would soon break the bound below.
        if (messages.size() > 3) messages.erase(messages.begin());
        // An index may outlive its message for a while, since the removal comes after the lookup
        // and the collection is not told of it. What matters is that the excess stays constant and
        // does not grow with the number of messages seen.
        EXPECT_LE(indexes.size(), messages.size() + ToolEntryIndexes::kSpare + 1);
    }
}

TEST(ToolEntries, NewEntryKeysInOrderWithParentNoteDiffAndPaths) {
    auto m = new_streaming_message();
    // The locations without a usable path are skipped, and an "oldText" of null becomes an empty
    // side. The text "x" appears nowhere in the entry of this running edit.
    add_tool_call(m, J(R"({"toolCallId":"e1","kind":"edit","title":"Edit a.txt","status":"in_progress",
        "content":[{"type":"content","content":{"type":"text","text":"x"}},
                   {"type":"diff","path":"/w/a.txt","oldText":null,"newText":"hello"}],
        "locations":[{"path":"/w/a.txt"},{"path":""},{"line":3},{"path":"/w/b.txt"}],
        "_meta":{"claudeCode":{"parentToolUseId":"task-1"}}})"));
    EXPECT_EQ(C(m["acp_tools"][0]),
              R"({"id":"e1","kind":"edit","status":"in_progress","title":"Edit a.txt",)"
              R"("diff":{"path":"/w/a.txt","old_text":"","new_text":"hello"},"path":["/w/a.txt","/w/b.txt"],)"
              R"("parent":"task-1"})");
    add_tool_call(m, J(R"({"toolCallId":"k1","kind":"think","title":"Plan",
        "content":[{"type":"content","content":"first"},{"type":"content","content":{"type":"image","data":"x"}},
                   {"type":"content","content":{"type":"text","text":"second"}}]})"));
    // For a "think" call the texts become the note, joined by line feeds; the image between them
    // leaves no gap.
    EXPECT_EQ(m["acp_tools"][1]["note"], "first\nsecond");
    // An update whose content equals the note sets no output; a later diff is appended.
    update_tool_call(m, J(R"({"toolCallId":"k1","content":[{"type":"content","content":"first\nsecond"}]})"));
    // Without this rule the same text would be stored both as note and as output.
    EXPECT_FALSE(m["acp_tools"][1].contains("output"));
    update_tool_call(m, J(R"({"toolCallId":"k1","kind":"edit","title":"mcp__Board__Cards_Get",
        "locations":[{"path":"p"}],"content":[{"type":"diff","oldText":"a"}]})"));
    // Keys that exist keep their places and take the new values, and new ones follow at the end.
    // The note therefore stays where it was although the kind is now "edit". The diff names no
    // path and no new text, so both are empty.
    EXPECT_EQ(C(m["acp_tools"][1]),
              R"({"id":"k1","kind":"edit","status":"pending","title":"Board: Cards_Get","note":"first\nsecond",)"
              R"("tool":"Cards_Get","server":"Board","diff":{"path":"","old_text":"a","new_text":""},"path":["p"]})");
}

TEST(ToolEntries, PathsAreForEditMoveDeleteAndAtMostTwenty) {
    json::Value locations = json::Value::array();
    for (int i = 0; i < 25; ++i) locations.push_back(json::Value::object({{"path", "p" + std::to_string(i)}}));
    auto paths = tool_call_paths(locations, "edit");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->size(), 20u);
    // The first twenty are kept: "p19" is the last of them, and "p20" to "p24" are cut.
    EXPECT_EQ((*paths)[19], "p19");
    EXPECT_TRUE(tool_call_paths(locations, "move"));
    EXPECT_TRUE(tool_call_paths(locations, "delete"));
    EXPECT_FALSE(tool_call_paths(locations, "read"));
    // A list in which no usable path remains gives no value at all, so the entry gets no empty
    // "path" key.
    EXPECT_FALSE(tool_call_paths(J(R"([{"path":""}])"), "edit"));
    EXPECT_FALSE(tool_call_paths(J("{}"), "edit"));
}

TEST(ToolEntries, CommandNames) {
    struct Case { char const* command; char const* name; };
    // Assignments in front are skipped together with their quoted values, then the directories are
    // cut off: the first row passes over FOO and BAR and reduces "/usr/local/bin/node" to "node".
    // Operators and brackets end a name as blanks do, so "make;echo" gives "make". An empty result
    // means that no name could be taken, and a name that is too long, 36 characters in the last
    // row, is refused, not shortened.
    Case const cases[] = {
        {"FOO=1 BAR='a b' /usr/local/bin/node server.js", "node"},
        {"ls -la", "ls"},
        {"A=\"x y\" git status", "git"},
        {"cat a|grep b", "cat"},
        {"make;echo", "make"},
        {"(cd x && ls)", "cd"},
        {"\"/opt/my tools/run\" x", "my"},  // the first token ends at the blank
        {"`which python3`", "which"},
        {" ls", ""},                       // starts with a blank
        {"C:\\Tools\\run.exe /x", ""},     // a drive letter and backslashes
        {"\xC2\xA0ls", ""},                // a no-break space is white space
        {"echo\xE3\x80\x80hi", "echo"},    // so is the ideographic space
        {"A=1\xC2\xA0tool x", "tool"},
        {"", ""},
        {"abcdefghijklmnopqrstuvwxyz0123456789", ""},  // more than 32
    };
    for (auto const& c : cases) EXPECT_EQ(command_name(c.command), c.name) << c.command;
}

TEST(ToolEntries, DisplayFieldsAndMcpNames) {
    EXPECT_EQ(C(tool_display_fields("mcp__board__cards_get", "other")),
              R"({"title":"board: cards_get","tool":"cards_get","server":"board"})");
    EXPECT_EQ(C(tool_display_fields("board__cards_get", "read")),
              R"({"title":"board: cards_get","tool":"cards_get","server":"board"})");
    // The prefix is recognised in either case, but server and tool keep their own spelling.
    EXPECT_EQ(C(tool_display_fields("MCP__My-Server__Do_It", "other")),
              R"({"title":"My-Server: Do_It","tool":"Do_It","server":"My-Server"})");
    // For "execute" the title is a command line, so it is not split even if it looks like a server
    // and a tool.
    EXPECT_EQ(C(tool_display_fields("mcp__board__cards_get", "execute")),
              R"({"command":"mcp__board__cards_get","title":"mcp__board__cards_get"})");
    // Without a title the kind is shown, and without either the word "tool", so the title is never
    // empty.
    EXPECT_EQ(C(tool_display_fields("", "fetch")), R"({"title":"fetch"})");
    EXPECT_EQ(C(tool_display_fields("", "")), R"({"title":"tool"})");
    auto split = split_mcp_tool_name("mcp__a__b__c");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, "a");
    // After the prefix the split is at the first double underscore, and later ones belong to the
    // tool name.
    EXPECT_EQ(split->second, "b__c");
    split = split_mcp_tool_name("mcp__x");  // without the prefix, "mcp" is the server
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, "mcp");
    EXPECT_FALSE(split_mcp_tool_name("Read File"));
    // A hyphen is refused in the tool part, although the server part may have one, as "My-Server"
    // above shows.
    EXPECT_FALSE(split_mcp_tool_name("a__b-c"));
}

TEST(ToolEntries, DiffSides) {
    // A diff needs at least one side that is text; null and absent together give none.
    EXPECT_FALSE(tool_call_diff(J(R"([{"type":"diff","oldText":null}])")));
    EXPECT_FALSE(tool_call_diff(J(R"({"type":"diff","newText":"x"})")));
    auto const long_side = letters(6001);
    auto diff = tool_call_diff(json::Value::array({json::Value::object({{"type", "diff"}, {"newText", long_side}})}));
    ASSERT_TRUE(diff);
    // The marker comes on top of the 6000 characters, so the result is longer than the limit.
    EXPECT_EQ((*diff)["new_text"], letters(6000) + "\n[... truncated]");
    EXPECT_EQ(diff_side_text(J("5")), "");
}

TEST(ToolEntries, OutputTextsKeepTheirEnd) {
    // Wraps the text as a tool sends it, so the cases below differ in nothing but the text.
    auto content = [](std::string const& text) {
        return json::Value::array(
            {json::Value::object({{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}})});
    };
    // 5000 units whose last 4000 begin inside a line: a cut part of at most 199 units is dropped.
    auto const short_cut = letters(1150, 'a') + "\n" + letters(3849, 'b');
    EXPECT_EQ(tool_call_text(content(short_cut), 4000), "\xE2\x80\xA6\n" + letters(3849, 'b'));
    // Here 1199 - 1000 = 199 letters remain of the broken line, the longest rest that is still
    // dropped.
    auto const at_limit = letters(1199, 'a') + "\n" + letters(3800, 'b');
    EXPECT_EQ(tool_call_text(content(at_limit), 4000), "\xE2\x80\xA6\n" + letters(3800, 'b'));
    // One letter more leaves a rest of 200, which is kept: dropping it would lose too much text.
    auto const long_cut = letters(1200, 'a') + "\n" + letters(3799, 'b');
    EXPECT_EQ(tool_call_text(content(long_cut), 4000), "\xE2\x80\xA6\n" + letters(200, 'a') + "\n" + letters(3799, 'b'));
    // A character above U+FFFF counts two units and is never split.
    auto const emoji = std::string("\xF0\x9F\x98\x80") + letters(3999, 'c');
    EXPECT_EQ(tool_call_text(content(emoji), 4000), "\xE2\x80\xA6\n" + letters(3999, 'c'));
    // One fenced block: the fences go before the length is counted.
    EXPECT_EQ(tool_call_text(content("  ```bash\nls\n```  "), 4000), "ls");
    // With its fences the text exceeds 4000 units, yet nothing is cut, because only the 4000
    // letters inside them are counted.
    EXPECT_EQ(tool_call_text(content("```\n" + letters(4000) + "\n```"), 4000), letters(4000));
    // Text follows the closing fence, so this is not a single block and the backticks stay.
    EXPECT_EQ(tool_call_text(content("```a``` b"), 4000), "```a``` b");
    EXPECT_EQ(tool_call_text(J("{}"), 4000), "");
}

TEST(ToolEntries, OutputsByKindFetchResourcesAndFailedReads) {
    auto entry = J(R"({"id":"f","kind":"fetch","status":"completed"})");
    // The raw string needs its own delimiter, because the text contains a closing bracket directly
    // followed by a quote, which would end a plain one.
    tool_output_summary(entry, J(R"j([{"type":"content","content":{"type":"text","text":
        "Results:\n  Example Domain (https://example.com/a)  \nplain line\nbad (ftp://x)\nx (http://a b)"}}])j"));
    // Each line is read by itself as a title with an http or https address in brackets. The
    // heading, the plain line, the ftp address and the address with a blank do not fit and are
    // left out, and no "output" is stored beside the resources.
    EXPECT_EQ(C(entry), R"({"id":"f","kind":"fetch","status":"completed","resources":[{"title":"Example Domain","url":"https://example.com/a"}]})");
    auto read = J(R"({"id":"r","kind":"read","status":"failed"})");
    tool_output_summary(read, J(R"([{"type":"content","content":"no such file"}])"));
    // The text of a failed read is the error message and is worth showing; the body of a completed
    // read, below, is not stored.
    EXPECT_EQ(read["output"], "no such file");
    auto done = J(R"({"id":"r","kind":"read","status":"completed"})");
    tool_output_summary(done, J(R"([{"type":"content","content":"file body"}])"));
    EXPECT_FALSE(done.contains("output"));
    std::string many;
    for (int i = 0; i < 12; ++i) many += "T" + std::to_string(i) + " (https://e.com/" + std::to_string(i) + ")\n";
    // Twelve lines match, but the list ends after ten.
    EXPECT_EQ(fetch_resources(many).size(), 10u);
    auto titled = fetch_resources(letters(250) + " (http://e.com)");
    EXPECT_EQ(titled[0]["title"], letters(200));
}

TEST(ToolEntries, InputPairsAndValueTexts) {
    json::Value input = json::Value::object();
    for (int i = 0; i < 20; ++i) input["k" + std::to_string(i)] = "v";
    EXPECT_EQ(tool_input_pairs(input).size(), 16u);
    // A list of simple values is joined with commas, while nested lists and objects are written as
    // JSON. Empty lists, empty texts and null give no pair, but false does, and a null inside a
    // list is still written out.
    EXPECT_EQ(C(tool_input_pairs(J(R"({"a":[1,2.5,"x",true,null],"b":[{"c":1}],"c":[],"d":"","e":null,
        "f":{"g":[1]},"h":3.0,"i":false})"))),
              R"([["a","1, 2.5, x, true, null"],["b","[{\"c\":1}]"],["f","{\"g\":[1]}"],["h","3"],["i","false"]])");
    auto pairs = tool_input_pairs(json::Value::object({{"long", letters(301)}}));
    // The ellipsis is added after the 300 characters that are kept, so a shortened value has 301.
    EXPECT_EQ(pairs[0][1], letters(300) + "\xE2\x80\xA6");
    EXPECT_EQ(C(tool_input_pairs(J("[1]"))), "[]");
    struct Case { char const* json; char const* text; };
    // Numbers are written without an exponent and without a needless fraction: 1e21 appears with
    // all its digits, 1e-7 as a decimal and 3.0 as "3". The largest unsigned 64-bit number must
    // keep every digit, which a detour through a double would lose.
    Case const cases[] = {{"3.0", "3"}, {"2.5", "2.5"}, {"\"s\"", "s"}, {"null", "null"}, {"-7", "-7"},
                          {"1e21", "1000000000000000000000"}, {"0.1", "0.1"}, {"1e-7", "0.0000001"},
                          {"18446744073709551615", "18446744073709551615"}, {"[1,{\"a\":\"b\"}]", "[1,{\"a\":\"b\"}]"}};
    for (auto const& c : cases) EXPECT_EQ(json_value_text(J(c.json)), c.text) << c.json;
}

TEST(ToolEntries, WrappedRawInputs) {
    // The wrapped input may itself be JSON text, which is parsed, or an object, which is taken as
    // it is; in both cases the tool name is dropped.
    EXPECT_EQ(C(normalize_raw_input(J(R"({"tool_name":"Bash","tool_input":"{\"command\":\"ls\"}"})"))),
              R"({"command":"ls"})");
    EXPECT_EQ(C(normalize_raw_input(J(R"({"tool_name":"Bash","tool_input":{"a":1}})"))), R"({"a":1})");
    // Unwrapping needs a text as name and an input that is an object or parses to one. Anything
    // else comes back unchanged, so no part of an unfamiliar input is lost.
    for (auto const* same : {R"({"tool_name":"B","tool_input":"not json"})", R"({"tool_name":"B","tool_input":[1]})",
                             R"({"tool_name":"B"})", R"({"tool_name":1,"tool_input":{"a":1}})", "[1]"})
        EXPECT_EQ(normalize_raw_input(J(same)), J(same)) << same;
}
}  // namespace
