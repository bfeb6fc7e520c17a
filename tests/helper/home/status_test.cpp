// ctest-label: files
#include "helper/src/home/status.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

using namespace palvenor;

namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// Checks the status.json that a helper publishes: the exact bytes written, which texts are
// accepted on reading, and what a reader sees while several threads or processes write at once.
// sample() and kSampleText are the same status as a struct and as text, so a change to one needs
// the matching change in the other. The process test starts this binary again with ChildWriter
// selected and reads the file from the parent meanwhile. The last test covers the texts that
// explain whether agents run here.
helper::Status sample() {
    helper::Status s;
    s.state = "online";
    s.name = "Desk \"one\"";
    s.mode = "personal";
    s.workspace = "https://acme.example";
    s.version = "0.2.27";
    s.apps = {"Blender"};
    s.app_list = {{"blender", "Blender", "/usr/bin/blender", "found", "0123456789abcdef0123456789abcdef"},
                  {"my-x", "X", "/x", "added", ""}};
    s.actions = {};
    s.roots = {"work"};
    s.jobs = {{"j2", "Render", "failed", "Ana", 1700000100, "It broke\n"}, {"j1", "Open", "done", "Ana", 1700000000, ""}};
    s.message = "";
    s.pid = 812;
    s.updated = 1700000200;
    return s;
}

// Compared byte for byte, so the member order, the indent of two spaces and the missing final
// newline all count. Some empty values are left out: the second app has no "icon", the second job
// no "error", and an unset agents block does not appear. Others stay, such as "actions": [] and
// "message": "". In this raw string \" and \n are JSON escapes of two characters each.
constexpr char kSampleText[] = R"({
  "state": "online",
  "name": "Desk \"one\"",
  "mode": "personal",
  "workspace": "https://acme.example",
  "version": "0.2.27",
  "apps": [
    "Blender"
  ],
  "app_list": [
    {
      "id": "blender",
      "name": "Blender",
      "path": "/usr/bin/blender",
      "source": "found",
      "icon": "0123456789abcdef0123456789abcdef"
    },
    {
      "id": "my-x",
      "name": "X",
      "path": "/x",
      "source": "added"
    }
  ],
  "actions": [],
  "roots": [
    "work"
  ],
  "jobs": [
    {
      "id": "j2",
      "title": "Render",
      "status": "failed",
      "asked_by": "Ana",
      "at": 1700000100,
      "error": "It broke\n"
    },
    {
      "id": "j1",
      "title": "Open",
      "status": "done",
      "asked_by": "Ana",
      "at": 1700000000
    }
  ],
  "message": "",
  "pid": 812,
  "updated": 1700000200
})";

// The smallest valid file, with `extra` spliced in before "pid".
std::string minimal(std::string_view extra = "", std::string_view pid = "1") {
    // `extra` has to bring its own trailing comma, and `pid` is text so that a case can put in a
    // malformed number. With extra "agents":null, and pid 7 the end reads
    // "message":"","agents":null,"pid":7,"updated":2}. The members app_list and agents are absent
    // because a reader does not require them.
    return std::string(R"({"state":"online","name":"n","mode":"","workspace":"w","version":"v","apps":[],"actions":[],)"
                       R"("roots":[],"jobs":[],"message":"",)") +
           std::string(extra) + "\"pid\":" + std::string(pid) + ",\"updated\":2}";
}


TEST(StatusFile, WrittenByteForByte) {
    test::TempDir dir;
    // Two levels that do not exist yet, so write_status has to create the parents too.
    auto folder = dir.path() / "not" / "yet";
    ASSERT_TRUE(helper::write_status(folder, sample()));
    EXPECT_EQ(*platform::read_file(folder / "status.json"), kSampleText);
    EXPECT_FALSE(fs::exists(folder / ".status.json.tmp"));
    // read_status returns an optional, and an empty one equals no Status, so a failed read fails
    // here as well.
    EXPECT_EQ(helper::read_status(folder), sample());

    auto with_agents = sample();
    // In order: state, reason, message, tasks, device.
    with_agents.agents = helper::AgentsStatus{"waiting", "held", "Another Palvenor Helper runs your agents on this computer.", 0, "dev-1"};
    ASSERT_TRUE(helper::write_status(folder, with_agents));
    auto text = *platform::read_file(folder / "status.json");
    // The neighbours are part of the searched text to fix the place of the block, after "message"
    // and before "pid". A task count of 0 is written, not left out.
    EXPECT_NE(text.find("  \"message\": \"\",\n  \"agents\": {\n    \"state\": \"waiting\",\n    \"reason\": \"held\",\n"
                        "    \"message\": \"Another Palvenor Helper runs your agents on this computer.\",\n"
                        "    \"tasks\": 0,\n    \"device\": \"dev-1\"\n  },\n  \"pid\": 812,"),
              std::string::npos)
        << text;
    EXPECT_EQ(helper::read_status(folder), with_agents);

    auto value = helper::status_to_value(with_agents);
    // The agents block adds one member to the 13 seen in kSampleText.
    EXPECT_EQ(value.size(), 14u);
    EXPECT_EQ(helper::status_to_value(sample()).size(), 13u);
    // signed_in has three states. Unknown is written as null and keeps its place, unlike an empty
    // icon, which is left out.
    EXPECT_EQ(json::write_compact(helper::tool_status_to_value({"claude", "Claude Code", true, std::nullopt, false, "claude auth login"})),
              R"({"brand":"claude","name":"Claude Code","installed":true,"signed_in":null,"linked":false,"signin":"claude auth login"})");
    // An empty row still writes all its members: 2 for the workspace and 18 for the session.
    EXPECT_EQ(helper::agent_session_row_to_value(helper::AgentSessionRow{}).size(), 20u);

    // Every member of a session row by name, in its place, with its type.
    helper::AgentSessionRow const row{{"s-1", "chat", "t-1", "c-1", "b-1", "PRJ-7", "Fix the build", "a-1", "Builder", "claude",
                                       "claude-code", "opus", "high", "2026-12-01T10:00:00Z", "Reading files", 12345, true, false},
                                      "https://team.example",
                                      "w-1"};
    // The inner braces of the row hold the session and the two values after them the workspace,
    // yet the workspace comes first in the text. The strings all differ, as do the two booleans,
    // so two swapped members would show.
    EXPECT_EQ(json::write_compact(helper::agent_session_row_to_value(row)),
              R"({"workspace":"https://team.example","workspace_id":"w-1","id":"s-1","kind":"chat","thread_id":"t-1",)"
              R"("card_id":"c-1","board_id":"b-1","card_key":"PRJ-7","title":"Fix the build","agent_id":"a-1",)"
              R"("agent_name":"Builder","brand":"claude","tool":"claude-code","model":"opus","effort":"high",)"
              R"("since":"2026-12-01T10:00:00Z","doing":"Reading files","tokens":12345,"busy":true,"lane":false})");
    auto elsewhere = row;
    elsewhere.workspace_id = "w-2";
    EXPECT_NE(elsewhere, row) << "a comparison counts the workspace too";
    // The flags of the earlier tool turned round, so a fixed or swapped value cannot pass both
    // checks.
    EXPECT_EQ(json::write_compact(helper::tool_status_to_value({"codex", "Codex", false, true, true, "codex login"})),
              R"({"brand":"codex","name":"Codex","installed":false,"signed_in":true,"linked":true,"signin":"codex login"})");
}

TEST(StatusFile, ReadingRules) {
    test::TempDir dir;
    auto file = dir.path() / "status.json";
    // A folder without the file gives an empty result.
    EXPECT_FALSE(helper::read_status(dir.path()));
    test::write_file(dir.path() / ".status.json.tmp", minimal());
    EXPECT_FALSE(helper::read_status(dir.path())) << "only the temporary file";

    struct Case {
        std::string text;
        bool reads;
    };
    // Whitespace may follow the object, but other characters after it or a byte order mark before
    // it may not. The pid must be a whole number that fits 32 unsigned bits: 4294967295 reads,
    // while 4294967296, -1 and 1.0 do not. Unknown members are ignored, even when repeated, while
    // a repeated known one is refused. Null passes for agents but not for message or an app's
    // icon. An agents block needs at least its state.
    Case const cases[] = {
        {minimal(), true},
        {minimal() + "\n \t\r\n", true},
        {minimal() + "x", false},
        {"\xEF\xBB\xBF" + minimal(), false},
        {minimal("", "-1"), false},
        {minimal("", "4294967296"), false},
        {minimal("", "4294967295"), true},
        {minimal("", "1.0"), false},
        {minimal("\"agents\":null,"), true},
        {minimal("\"agents\":{\"state\":\"off\"},"), true},
        {minimal("\"agents\":{\"reason\":\"off\"},"), false},
        {minimal("\"zz\":1,\"zz\":{\"a\":[1,2]},"), true},
        {minimal("\"name\":\"again\","), false},
        {minimal("\"app_list\":[{\"id\":\"a\",\"name\":\"A\",\"path\":\"/a\",\"source\":\"found\",\"icon\":null}],"), false},
        {minimal("\"app_list\":[{\"id\":\"a\",\"name\":\"A\",\"path\":\"/a\",\"source\":\"found\",\"new\":1}],"), true},
        {minimal("\"jobs\":[{\"id\":\"a\",\"title\":\"t\",\"status\":\"done\",\"asked_by\":\"x\",\"at\":1.5}],"), false},
        {minimal("\"message\":null,"), false},
        {R"({"state":"online","pid":1,"updated":2})", false},
        {"[]", false},
        {std::string(minimal()).replace(minimal().find("\"updated\":2"), 11, "\"updated\":1.5"), false},
        {std::string(minimal()).replace(minimal().find("\"message\":\"\","), 13, ""), false},
    };
    for (auto const& c : cases) {
        test::write_file(file, c.text);
        EXPECT_EQ(helper::read_status(dir.path()).has_value(), c.reads) << c.text;
    }
    test::write_file(file, minimal("\"agents\":{\"state\":\"off\"},"));
    auto s = helper::read_status(dir.path());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->app_list.empty());
    // Only the state was in the file; the other fields take their empty values and tasks becomes
    // 0.
    EXPECT_EQ(s->agents, (helper::AgentsStatus{"off", "", "", 0, ""}));
    // The byte 0xFF cannot occur in UTF-8. Such a file has to end in an empty result like any
    // other unreadable text.
    test::write_file(file, "{\"state\":\"a\xFF\"}");
    EXPECT_FALSE(helper::read_status(dir.path()));
}

TEST(StatusFile, FailedRenameKeepsTheOldFile) {
    test::TempDir dir;
    // A non-empty folder where status.json should be cannot be replaced.
    fs::create_directories(dir.path() / "status.json" / "x");
    // The text goes to the temporary file first and the rename comes last. Here only the rename
    // fails, so the full text is left under the temporary name.
    EXPECT_FALSE(helper::write_status(dir.path(), sample()));
    EXPECT_EQ(*platform::read_file(dir.path() / ".status.json.tmp"), kSampleText);
    EXPECT_TRUE(fs::is_directory(dir.path() / "status.json"));
    // A folder that cannot be made.
    test::write_file(dir.path() / "plain", "x");
    // The parent is a regular file, so the failure comes before anything is written and is
    // reported as false.
    EXPECT_FALSE(helper::write_status(dir.path() / "plain" / "ws", sample()));
}

TEST(StatusFile, ConcurrentPublishesNeverLeaveItCorrupt) {
    test::TempDir dir;
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!stop) {
            // The outer result tells whether reading worked, the inner one whether the file
            // exists. Before the first rename it is missing, which is no error; only text that
            // does not parse counts as a bad read.
            auto text = platform::read_file_or_missing(dir.path() / "status.json");
            if (text && *text && !json::read_strict(**text)) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    // 4 threads with 30 rounds each make 120 writes into one folder, and each of them has to
    // succeed.
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 30; ++i) {
                auto s = sample();
                // Lengths run from 100 up to at most 4099 and jump between rounds. A short text
                // written in place over a longer one would leave a tail behind that no longer
                // parses. The letter tells the writer: 'a' for thread 0, 'd' for thread 3.
                s.message = std::string(static_cast<std::size_t>(100 + (w * 997 + i * 131) % 4000), 'a' + static_cast<char>(w));
                if (!helper::write_status(dir.path(), s)) ++failures;
            }
        });
    }
    // The writers end before `stop` is set, so the reader watches the whole run. It is joined
    // before its counter is read.
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0);
    auto last = helper::read_status(dir.path());
    ASSERT_TRUE(last);
    // Any writer may have been the last, but none writes fewer than 100 characters.
    EXPECT_EQ(last->message.size() >= 100, true);
}

// One writer process of the test below.
TEST(StatusFile, ChildWriter) {
    // In an ordinary run the variable is unset and the test skips; the parent sets it to the
    // folder that its children share.
    char const* dir = std::getenv("PALVENOR_STATUS_CHILD_DIR");
    if (!dir) GTEST_SKIP() << "runs as a child of WritersInSeveralProcesses";
    for (int i = 0; i < 30; ++i) {
        auto s = sample();
        // The pid is part of the length so that the two processes write texts of different sizes,
        // between 50 and 6049 characters.
        s.message = std::string(static_cast<std::size_t>(50 + (::getpid() * 31 + i * 977) % 6000), 'x');
        // A failed assertion makes the child exit with an error, which is how the parent learns of
        // it.
        ASSERT_TRUE(helper::write_status(dir, s));
    }
}

TEST(StatusFile, WritersInSeveralProcesses) {
    test::TempDir dir;
    auto self = fs::read_symlink("/proc/self/exe");
    std::vector<platform::Child> children;
    for (int k = 0; k < 2; ++k) {
        platform::ProcessOptions options;
        options.argv = {self.string(), "--gtest_filter=StatusFile.ChildWriter"};
        auto env = platform::current_environment();
        platform::env_set(env, "PALVENOR_STATUS_CHILD_DIR", dir.path().string());
        options.env = env;
        // The child's output is dropped, so the parent judges it by its exit status.
        options.out = platform::Stdio::Null;
        auto child = platform::spawn(options);
        ASSERT_TRUE(child) << child.error().text;
        children.push_back(std::move(*child));
    }
    int torn = 0;
    // True while at least one child has not exited. The exit statuses are collected with wait_for
    // after the loop.
    auto running = [&] {
        for (auto& c : children)
            if (!c.reaped() && !c.peek_exit()) return true;
        return false;
    };
    // Keeps a stuck child from holding the loop for good. After the deadline each child gets 5
    // more seconds before the test fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running() && std::chrono::steady_clock::now() < deadline) {
        // The parent is the reader here, so reader and writers share no memory and no lock inside
        // one process could order them.
        auto text = platform::read_file_or_missing(dir.path() / "status.json");
        if (text && *text && !json::read_strict(**text)) ++torn;
    }
    for (auto& c : children) {
        auto status = c.wait_for(std::chrono::seconds(5));
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->success());
    }
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(helper::read_status(dir.path()));
}

TEST(AgentsStatusText, NamesTheStateByReason) {
    struct Case {
        char const* reason;
        char const* state;
        char const* message;
    };
    // The reason is matched exactly. "Off" with a capital and a reason without a text of its own
    // both give "waiting" with an empty message, so only "off" ever means off.
    Case const cases[] = {
        {"off", "off", "Run my agents here is off."},
        {"held", "waiting", "Another Palvenor Helper runs your agents on this computer."},
        {"no_tools", "waiting", "Link a coding tool to run your agents here."},
        {"Off", "waiting", ""},
        {"starting", "waiting", ""},
    };
    for (auto const& c : cases) {
        auto s = helper::agents_state_text(c.reason, "c1");
        EXPECT_EQ(s.state, c.state) << c.reason;
        // The reason is passed on unchanged, even when it is not a known one.
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.tasks, 0u);
        EXPECT_EQ(s.device, "c1");
    }
}
}  // namespace
