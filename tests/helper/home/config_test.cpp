// ctest-label: files
#include "helper/src/home/config.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

using namespace palvenor;

namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

std::vector<std::string> names_in(fs::path const& dir) {
    std::vector<std::string> out;
    for (auto const& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}


TEST(ConfigFiles, SavedByteForByte) {
    test::TempDir dir;
    ASSERT_TRUE(helper::save_computer(dir.path(), helper::Computer{}));
    EXPECT_EQ(test::read_text(dir.path() / "config.json"), "{\n  \"apps\": [],\n  \"env\": {}\n}\n");

    ASSERT_TRUE(helper::save_config(dir.path() / "ws", helper::Config{}));
    EXPECT_EQ(test::read_text(dir.path() / "ws" / "config.json"),
              "{\n  \"workspace\": \"\",\n  \"helper_id\": \"\",\n  \"name\": \"\",\n  \"secret_store\": \"\"\n}\n");

    helper::Computer computer;
    computer.apps.push_back({"my-blender", "Blender \"LTS\"", "/opt/blender/blender", "", {}, {}});
    computer.apps.push_back({"my-x", "X", "/usr/bin/x", "1.2", {"--a", "b"}, {{"Z", "1"}, {"A", "2"}}});
    computer.hidden_apps = {"krita"};
    computer.env = {{"B", "2"}, {"A", "1\t\x01\xC3\xA9/"}};
    computer.python = {"/usr/bin/python3", "-X", "utf8"};
    computer.interpreters = {{"py312", {"/opt/py312/bin/python"}}};
    computer.updates = false;
    ASSERT_TRUE(helper::save_computer(dir.path(), computer));
    EXPECT_EQ(test::read_text(dir.path() / "config.json"), R"({
  "apps": [
    {
      "id": "my-blender",
      "name": "Blender \"LTS\"",
      "path": "/opt/blender/blender",
      "version": "",
      "args": [],
      "env": {}
    },
    {
      "id": "my-x",
      "name": "X",
      "path": "/usr/bin/x",
      "version": "1.2",
      "args": [
        "--a",
        "b"
      ],
      "env": {
        "A": "2",
        "Z": "1"
      }
    }
  ],
  "hidden_apps": [
    "krita"
  ],
  "env": {
    "A": "1\t\u0001)" "\xC3\xA9" R"(/",
    "B": "2"
  },
  "python": [
    "/usr/bin/python3",
    "-X",
    "utf8"
  ],
  "interpreters": {
    "py312": [
      "/opt/py312/bin/python"
    ]
  },
  "updates": false
}
)");
    auto loaded = helper::load_computer(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(*loaded, computer);

    helper::Config config{"https://acme.example", "h-1", "Desk", "shared", "file", "/srv/actions", {{"work", "/srv/w"}}};
    ASSERT_TRUE(helper::save_config(dir.path() / "ws", config));
    EXPECT_EQ(test::read_text(dir.path() / "ws" / "config.json"), R"({
  "workspace": "https://acme.example",
  "helper_id": "h-1",
  "name": "Desk",
  "mode": "shared",
  "secret_store": "file",
  "actions": "/srv/actions",
  "roots": {
    "work": "/srv/w"
  }
}
)");
    EXPECT_EQ(*helper::load_config(dir.path() / "ws"), config);
}

TEST(ConfigFiles, ReadingErrorsNameLineAndColumn) {
    test::TempDir dir;
    auto path = dir.path() / "config.json";
    struct Case {
        char const* file;
        char const* error;  // after "{path} is not valid: "
    };
    Case const cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\n  \"apps\": [\n    {\"id\": \"a\", \"name\": \"A\"}\n  ]\n}", "missing field `path` at line 3 column 28"},
        {"{\"apps\": [{\"path\": \"/x\"}]}", "missing field `id` at line 1 column 24"},
        {"{\"apps\": [[\"a\", \"b\"]]}", "invalid length 2, expected struct ConfiguredApp with 6 elements at line 1 column 20"},
        {"[[], [], {}, [], {}, null, 1]", "trailing characters at line 1 column 28"},
        {"{\"apps\": [],\n \"apps\": []}", "duplicate field `apps` at line 2 column 7"},
        {"{\"env\": {\"A\": 1}}", "invalid type: integer `1`, expected a string at line 1 column 15"},
        {"{\"env\": []}", "invalid type: sequence, expected a map at line 1 column 8"},
        {"{\"hidden_apps\": \"x\"}", "invalid type: string \"x\", expected a sequence at line 1 column 19"},
        {"{\"updates\": \"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 17"},
        {"{\"python\": null}", "invalid type: null, expected a sequence at line 1 column 15"},
        {"{\"interpreters\": {\"p\": [1]}}", "invalid type: integer `1`, expected a string at line 1 column 25"},
        {"true", "invalid type: boolean `true`, expected struct Computer at line 1 column 4"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\"zz\": [1, 2,]}", "trailing comma at line 1 column 14"},
    };
    for (auto const& c : cases) {
        test::write_file(path, c.file);
        auto r = helper::load_computer(dir.path());
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error().text, path.string() + " is not valid: " + c.error) << c.file;
    }
    // Nesting: the record is the first level; a 128th level is refused, also inside skipped keys.
    std::string deep = "{\"x\": " + std::string(127, '[') + std::string(127, ']') + "}";
    test::write_file(path, deep);
    auto r = helper::load_computer(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, path.string() + " is not valid: recursion limit exceeded at line 1 column 133");
    deep = "{\"x\": " + std::string(126, '[') + std::string(126, ']') + "}";
    test::write_file(path, deep);
    EXPECT_TRUE(helper::load_computer(dir.path()));

    test::write_file(dir.path() / "ws" / "config.json", "{\"workspace\": \"a\xFF\"}");
    auto bad = helper::load_config(dir.path() / "ws");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text.rfind("could not read " + (dir.path() / "ws" / "config.json").string() + ": ", 0), 0u);
}

TEST(ConfigFiles, ReadingRules) {
    test::TempDir dir;
    auto path = dir.path() / "config.json";
    // No file: the defaults, and nothing is created.
    auto missing = helper::load_computer(dir.path() / "nowhere");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, helper::Computer{});
    EXPECT_FALSE(missing->updates);
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

    test::write_file(path, R"({"updates": null, "extra": {"deep": [1, {"x": null}]}, "env": {"B": "1", "A": "2", "B": "3"},
                   "apps": [["my-a", "A", "/a"]]})");
    auto c = helper::load_computer(dir.path());
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_FALSE(c->updates);
    EXPECT_EQ(c->env, (helper::StringMap{{"A", "2"}, {"B", "3"}}));
    ASSERT_EQ(c->apps.size(), 1u);
    EXPECT_EQ(c->apps[0], (helper::ConfiguredApp{"my-a", "A", "/a", "", {}, {}}));
    ASSERT_TRUE(helper::save_computer(dir.path(), *c));
    auto saved = test::read_text(path);
    EXPECT_EQ(saved.find("updates"), std::string::npos);
    EXPECT_EQ(saved.find("extra"), std::string::npos);
    EXPECT_LT(saved.find("\"A\""), saved.find("\"B\""));

    test::write_file(dir.path() / "ws" / "config.json", R"(["https://acme.example", "h-1", "Desk"])");
    auto cfg = helper::load_config(dir.path() / "ws");
    ASSERT_TRUE(cfg) << cfg.error().text;
    EXPECT_EQ(*cfg, (helper::Config{"https://acme.example", "h-1", "Desk", "", "", "", {}}));
    test::write_file(dir.path() / "ws" / "config.json", R"({"mode": "", "workspace": "w"})");
    ASSERT_TRUE(helper::save_config(dir.path() / "ws", *helper::load_config(dir.path() / "ws")));
    EXPECT_EQ(test::read_text(dir.path() / "ws" / "config.json").find("mode"), std::string::npos);
}

TEST(ConfigFiles, SavesReplaceByRenameAndLeaveNothingBehind) {
    test::TempDir dir;
    ASSERT_TRUE(helper::save_config(dir.path(), helper::Config{"one"}));
    auto first = platform::unique_temp_path(dir.path() / "config.json");
    auto second = platform::unique_temp_path(dir.path() / "config.json");
    EXPECT_NE(first, second);
    EXPECT_EQ(first.filename().string().rfind(fmt::format(".config.json.{}.", ::getpid()), 0), 0u);

    // A rename that cannot replace the target (a non-empty folder in its place) fails, naming
    // config.json, and leaves no temporary file.
    test::TempDir other;
    fs::create_directories(other.path() / "config.json" / "inside");
    auto r = helper::save_config(other.path(), helper::Config{"two"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("could not write " + (other.path() / "config.json").string() + ": ", 0), 0u)
        << r.error().text;
    EXPECT_EQ(names_in(other.path()), (std::vector<std::string>{"config.json"}));
    EXPECT_EQ(helper::load_config(dir.path())->workspace, "one");

    // A folder that cannot be made.
    test::write_file(dir.path() / "file", "x");
    auto r2 = helper::save_computer(dir.path() / "file" / "sub", helper::Computer{});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().text.rfind("could not create " + (dir.path() / "file" / "sub").string() + ": ", 0), 0u);
}

TEST(ConfigFiles, AgentSettingsFromValues) {
    using json::Value;
    struct Case {
        Value value;
        char const* error;
    };
    Case const tool_cases[] = {
        {Value::array({"a", "b", "c", "d", "e", "f", "g", "h"}), "invalid length 8, expected fewer elements in array"},
        {Value::object({{"zed", nullptr}}), "invalid type: null, expected a string"},
        {Value::array({"a", 1}), "invalid type: integer `1`, expected a string"},
        {Value("x"), "invalid type: string \"x\", expected struct ToolPaths"},
    };
    for (auto const& c : tool_cases) {
        auto r = helper::tool_paths_from_value(c.value);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error().text, c.error);
    }
    auto paths = helper::tool_paths_from_value(Value::array({"claude", "codex"}));
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, (helper::ToolPaths{"claude", "codex"}));
    EXPECT_EQ(*helper::tool_paths_from_value(Value::object({{"zed", "/z"}, {"other", 1}})), (helper::ToolPaths{.zed = "/z"}));

    auto empty = helper::workspace_settings_from_value(Value::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, helper::WorkspaceSettings{});
    EXPECT_TRUE(empty->keep_awake);
    Case const settings_cases[] = {
        {Value::object({{"task_limit", 4294967296ull}}), "invalid value: integer `4294967296`, expected u32"},
        {Value::object({{"task_limit", -1}}), "invalid value: integer `-1`, expected u32"},
        {Value::object({{"task_limit", 2.5}}), "invalid type: floating point `2.5`, expected u32"},
        {Value::object({{"task_limit", "3"}}), "invalid type: string \"3\", expected u32"},
        {Value::object({{"keep_awake", nullptr}}), "invalid type: null, expected a boolean"},
        {Value::array({Value::array(), false, 1, true, Value::array(), 6}), "invalid length 6, expected fewer elements in array"},
        {Value::object({{"clone_roots", "/x"}}), "invalid type: string \"/x\", expected a sequence"},
        {Value::object({{"clone_roots", Value::array({"/x", 2})}}), "invalid type: integer `2`, expected a string"},
        // The tool paths inside are read by the tool paths' own reader, in either form.
        {Value::object({{"tool_paths", Value::array({"a", "b", "c", "d", "e", "f", "g", "h"})}}),
         "invalid length 8, expected fewer elements in array"},
        {Value::object({{"tool_paths", Value::object({{"zed", nullptr}})}}), "invalid type: null, expected a string"},
        {Value::object({{"tool_paths", nullptr}}), "invalid type: null, expected struct ToolPaths"},
        {Value(3), "invalid type: integer `3`, expected struct WorkspaceSettings"},
    };
    for (auto const& c : settings_cases) {
        auto r = helper::workspace_settings_from_value(c.value);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error().text, c.error);
    }
    auto full = helper::workspace_settings_from_value(
        Value::array({Value::array({"/src"}), true, 4294967295u, false, Value::object({{"codex_cli", "/c"}})}));
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(*full, (helper::WorkspaceSettings{{"/src"}, true, 4294967295u, false, helper::ToolPaths{.codex_cli = "/c"}}));
    auto listed = helper::workspace_settings_from_value(Value::object({{"tool_paths", Value::array({"/claude"})}}));
    ASSERT_TRUE(listed) << listed.error().text;
    EXPECT_EQ(listed->tool_paths, helper::ToolPaths{.claude_code = "/claude"});

    EXPECT_EQ(helper::strings_from_value(Value::object()).error().text, "invalid type: map, expected a sequence");
    EXPECT_EQ(helper::strings_from_value(Value::array({"a", true})).error().text,
              "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(*helper::strings_from_value(Value::array({"a", "b"})), (std::vector<std::string>{"a", "b"}));
}
}  // namespace
