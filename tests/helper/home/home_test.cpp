// ctest-label: files
#include "helper/src/home/home.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/json.h"
#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/own_process.h"
#include "test_support/temp_dir.h"

using namespace palvenor;
using helper::normalize_workspace_url;
using helper::workspace_slug;

namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// Node's URL applied to the same steps: the scheme rule, the origin, and the folder name.
constexpr char kNodeScript[] = R"JS(
const inputs = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const ws = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
function slug(text) {
  let host = text, port = '';
  try { const u = new URL(text); host = u.hostname; port = u.port; } catch (e) {}
  let name = '';
  for (const ch of host) {
    if (/^[A-Za-z]$/.test(ch)) name += ch.toLowerCase();
    else if (/^[0-9.\-]$/.test(ch)) name += ch;
    else name += '-';
  }
  name = name.replace(/^[-.]+|[-.]+$/g, '');
  if (!name) name = 'workspace';
  return port ? name + '-' + port : name;
}
const out = inputs.map(input => {
  const t = input.replace(ws, '');
  let origin = null;
  if (t) {
    let c = t.includes('://') ? t
          : (Buffer.from(t).subarray(0, 9).toString('latin1') === 'localhost' ||
             Buffer.from(t).subarray(0, 9).toString('latin1') === '127.0.0.1') ? 'http://' + t : 'https://' + t;
    try {
      const u = new URL(c);
      if ((u.protocol === 'http:' || u.protocol === 'https:') && u.hostname) origin = u.origin;
    } catch (e) {}
  }
  return { origin, slug: slug(input), origin_slug: origin ? slug(origin) : null };
});
process.stdout.write(JSON.stringify(out));
)JS";


TEST(Home, SlugEdgeCases) {
    struct Case {
        char const* address;
        char const* slug;
    };
    Case const cases[] = {
        {"http://localhost:3000", "localhost-3000"},
        {"http://127.0.0.1:8090", "127.0.0.1-8090"},
        {"https://acme.example:443", "acme.example"},
        {"https://[::1]:8443", "1-8443"},
        {"My Workspace!", "my-workspace"},
        {"...", "workspace"},
        {"", "workspace"},
        {"https://B\xC3\xBC" "cher.Example", "xn--bcher-kva.example"},
        {"not a url \xC3\xA9\xF0\x9F\x98\x80", "not-a-url"},
        {"caf\xC3\xA9 x", "caf--x"},
    };
    for (auto const& c : cases) EXPECT_EQ(workspace_slug(c.address), c.slug) << c.address;
}

TEST(Home, NormalizeEdgeCases) {
    struct Case {
        char const* input;
        char const* result;  // nullptr: fails with "{input} is not a web address"
    };
    // The longest host name the DNS holds, and one more letter; a megabyte of letters.
    std::string const longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd');
    std::string const longest_address = "https://" + longest;
    std::string const one_more = longest + "d";
    std::string const megabyte(1 << 20, 'a');
    // The longest text taken (4096 bytes), and one byte more.
    std::string const long_path = "https://acme.example/" + std::string(4096 - 21, 'p');
    std::string const longer_path = long_path + "p";
    Case const cases[] = {
        {longest.c_str(), longest_address.c_str()},
        {one_more.c_str(), nullptr},
        {megabyte.c_str(), nullptr},
        {long_path.c_str(), "https://acme.example"},
        {longer_path.c_str(), nullptr},
        {"  acme.palvenor.app  ", "https://acme.palvenor.app"},
        {"localhost:3000", "http://localhost:3000"},
        {"localhostfoo", "http://localhostfoo"},
        {"localhos", "https://localhos"},
        {"127.0.0.1:8090/x", "http://127.0.0.1:8090"},
        {"HTTPS://ACME.Example/Path?q=1#frag", "https://acme.example"},
        {"http://acme.example:80/", "http://acme.example"},
        {"https://user:pw@acme.example:8443/a", "https://acme.example:8443"},
        {"ftp://acme.example", nullptr},
        {"http://", nullptr},
        {"acme.example?next=http://x", nullptr},
        {" ftp://x ", nullptr},
    };
    for (auto const& c : cases) {
        auto r = normalize_workspace_url(c.input);
        if (c.result) {
            ASSERT_TRUE(r) << c.input << ": " << r.error().text;
            EXPECT_EQ(*r, c.result);
        } else {
            ASSERT_FALSE(r) << c.input << " gave " << *r;
            EXPECT_EQ(r.error().text, std::string(c.input) + " is not a web address");
        }
    }
    for (char const* blank : {"", "   ", "\t\xE3\x80\x80\n"}) {
        auto r = normalize_workspace_url(blank);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text.rfind("Name the workspace, for example https://", 0), 0u) << r.error().text;
    }
}

TEST(Home, NormalizeAndSlugAgreeWithNodeUrl) {
    std::vector<std::string> const inputs = {
        "acme.palvenor.app", "  acme.palvenor.app\t", "https://acme.palvenor.app/", "HTTP://ACME.EXAMPLE",
        "https://Acme.Example:443/x?y#z", "http://acme.example:80", "http://acme.example:8080/a/b",
        "https://acme.example:0443", "https://acme.example:65535", "https://acme.example:65536",
        "localhost", "localhost:3000", "localhost:3000/path", "localhostfoo", "localhos", "127.0.0.1",
        "127.0.0.1:8090/x", "http://127.1", "http://0x7f.1:9000", "http://0177.0.0.1", "http://2130706433",
        "http://[::1]", "https://[::1]:8443", "http://[0:0:0:0:0:0:0:1]:80", "http://[2001:db8::1]:3000/x",
        "https://b\xC3\xBC" "cher.example", "https://\xE6\x97\xA5\xE6\x9C\xAC.example", "xn--bcher-kva.example",
        "https://user:pass@acme.example", "https://user@acme.example:444", "ftp://acme.example", "ws://acme.example",
        "file:///tmp/x", "http://", "https://", "://acme", "acme.example?next=http://x", "mailto:a@b.c",
        "https://acme..example", "https://acme.example.", "https://-acme-.example", "https://acme_x.example",
        "https://ACME.EXAMPLE:8443", "acme.example:8443", "acme.example:abc", "https://acme .example",
        "https://%41cme.example", "https://acme.example\\path", "http://1.2.3.4:5", "http://256.1.1.1",
        "http://1.2.3", "http://0x100.0.0.0", "My Workspace!", "...", "", "   ", "javascript:alert(1)",
        "https://acme.example#frag", "https://acme.example?q=a://b", "http://localhost:3000", "http://LOCALHOST:3000",
        "https://xn--nxasmq6b.example", "https://\xCE\xB2\xCF\x8C\xCE\xBB\xCE\xBF\xCF\x82.example",
        "https://faß.example", "http://[::ffff:1.2.3.4]", "https://a.b.c.d.e.f.example:1",
    };
    ASSERT_GE(inputs.size(), 50u);
    platform::ProcessOptions options;
    options.argv = {"node", "-e", kNodeScript};
    options.in = platform::Stdio::Pipe;
    auto ran = platform::run(options, json::write_compact(json::Value(inputs)), std::chrono::seconds(30));
    ASSERT_TRUE(ran) << ran.error().text;
    ASSERT_TRUE(ran->status.success()) << ran->err;
    auto expected = json::read_strict(ran->out);
    ASSERT_TRUE(expected) << expected.error().text;
    ASSERT_EQ(expected->size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        auto const& want = (*expected)[i];
        auto got = normalize_workspace_url(inputs[i]);
        if (want["origin"].is_null()) {
            EXPECT_FALSE(got) << inputs[i] << " gave " << (got ? *got : "");
        } else {
            ASSERT_TRUE(got) << inputs[i] << ": " << got.error().text;
            EXPECT_EQ(*got, want["origin"].get<std::string>()) << inputs[i];
            EXPECT_EQ(workspace_slug(*got), want["origin_slug"].get<std::string>()) << *got;
        }
        EXPECT_EQ(workspace_slug(inputs[i]), want["slug"].get<std::string>()) << inputs[i];
    }
}

TEST(Home, ListsPairedWorkspacesAndPicksOne) {
    test::TempDir home;
    auto ws = home.path() / "workspaces";
    EXPECT_TRUE(helper::list_workspaces(home.path()).empty());
    {
        auto r = helper::pick_workspace(home.path(), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "This computer is not paired yet. Run: palvenor-helper pair <workspace>");
    }
    test::write_file(ws / "odd-name" / "config.json", R"({"workspace":"https://acme.example","helper_id":"h1"})");
    fs::create_directories(ws / "folder-config" / "config.json");  // a folder, not a file
    fs::create_directories(ws / "no-config");
    test::write_file(ws / "broken" / "config.json", "{");
    test::write_file(ws / "unapproved" / "config.json", R"({"workspace":"https://new.example","helper_id":""})");

    std::vector<std::string> listed;
    for (auto const& d : helper::list_workspaces(home.path())) listed.push_back(helper::workspace_key(d));
    EXPECT_EQ(listed, (std::vector<std::string>{"broken", "odd-name", "unapproved"}));
    auto paired = helper::paired_workspaces(home.path());
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(helper::workspace_key(paired[0].dir), "odd-name");

    // One pairing and no choice: that one, whatever its folder and address.
    for (auto choice : {std::optional<std::string_view>{}, std::optional<std::string_view>{"  "}}) {
        auto r = helper::pick_workspace(home.path(), choice);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->config.helper_id, "h1");
    }
    {
        auto r = helper::pick_workspace(home.path(), "other.example");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "This computer is not paired with other.example; it is paired with https://acme.example.");
    }

    test::write_file(ws / "localhost-3000" / "config.json", R"({"workspace":"http://localhost:3000","helper_id":"h2"})");
    test::write_file(ws / "acme.example" / "config.json", R"({"workspace":"https://acme.example","helper_id":"h3"})");
    {
        auto r = helper::pick_workspace(home.path(), std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text,
                  "This computer is paired with https://acme.example, http://localhost:3000, https://acme.example: "
                  "name one with --workspace.");
    }
    struct Case {
        char const* choice;
        char const* helper_id;
    };
    Case const cases[] = {
        {"acme.example", "h3"},             // host only: the folder name of its https address
        {"HTTPS://ACME.example/x", "h3"},   // any form that normalises to it
        {"localhost:3000", "h2"},           // folder localhost-3000
        {" localhost-3000 ", "h2"},         // the folder name
        {"odd-name", "h1"},                 // a folder name that is no address of its own
        {"https://acme.example", "h3"},     // two folders match: the first in list order
    };
    for (auto const& c : cases) {
        auto r = helper::pick_workspace(home.path(), c.choice);
        ASSERT_TRUE(r) << c.choice << ": " << r.error().text;
        EXPECT_EQ(r->config.helper_id, c.helper_id) << c.choice;
    }
}

TEST(Home, FoldersAndSmallFacilities) {
    {
        test::ScopedEnv env("PALVENOR_HELPER_HOME", "rel/home");
        EXPECT_EQ(helper::helper_home(), fs::path("rel/home"));
        EXPECT_EQ(helper::workspace_dir(helper::helper_home(), "http://localhost:3000").dir,
                  fs::path("rel/home/workspaces/localhost-3000"));
    }
    {
        test::TempDir config;
        test::ScopedEnv home_env("PALVENOR_HELPER_HOME", nullptr);
        test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
        EXPECT_EQ(helper::helper_home(), config.path() / "palvenor-helper");

        EXPECT_EQ(helper::desktop_workspace_hint(), "");
        auto desktop = config.path() / "com.palvenor.desktop" / "config.json";
        test::write_file(desktop, R"({"workspace_url": "  Acme.Example/app "})");
        EXPECT_EQ(helper::desktop_workspace_hint(), "https://acme.example");
        for (char const* bad : {R"({"workspace_url": 5})", "[1]", "{", R"({"workspace_url": "ftp://x"})"}) {
            test::write_file(desktop, bad);
            EXPECT_EQ(helper::desktop_workspace_hint(), "") << bad;
        }
    }

    helper::WorkspaceDir dir{"/h", "/h/workspaces/acme"};
    EXPECT_EQ(helper::actions_folder(dir, helper::Config{}), fs::path("/h/workspaces/acme/actions"));
    helper::Config config;
    config.actions = "  /srv/actions \n";
    EXPECT_EQ(helper::actions_folder(dir, config), fs::path("/srv/actions"));
    config.mode = "Shared";
    EXPECT_FALSE(helper::is_shared(config));
    config.mode = "shared";
    EXPECT_TRUE(helper::is_shared(config));
    EXPECT_EQ(helper::workspace_key(helper::WorkspaceDir{"/h", "/h/workspaces/ab\xFF"}), "ab\xEF\xBF\xBD");
    EXPECT_EQ(helper::workspace_key(helper::WorkspaceDir{"/", "/"}), "");
    EXPECT_LT((helper::WorkspaceDir{"/h", "/h/workspaces/B"}), (helper::WorkspaceDir{"/h", "/h/workspaces/a"}));
}

// The managed mark holds for the rest of the process: a process of its own.
TEST(Home, TheManagedMarkAnswersWhetherItWasThereBefore) {
    if (!test::in_own_process()) return test::run_in_own_process();
    EXPECT_FALSE(helper::is_managed());
    EXPECT_FALSE(helper::mark_managed());
    EXPECT_TRUE(helper::is_managed());
    EXPECT_TRUE(helper::mark_managed());
}

TEST(Home, ComputerNameFallsBackToVariablesThenAText) {
    auto real = helper::computer_name();
    EXPECT_FALSE(real.empty());
    test::TempDir empty_path;
    test::ScopedEnv path("PATH", empty_path.path().c_str());
    {
        test::ScopedEnv a("COMPUTERNAME", "DESK-1");
        test::ScopedEnv b("HOSTNAME", "host-b");
        EXPECT_EQ(helper::computer_name(), "DESK-1");
    }
    {
        test::ScopedEnv a("COMPUTERNAME", nullptr);
        test::ScopedEnv b("HOSTNAME", "host-b");
        EXPECT_EQ(helper::computer_name(), "host-b");
    }
    test::ScopedEnv a("COMPUTERNAME", "\xFF");
    test::ScopedEnv b("HOSTNAME", nullptr);
    EXPECT_EQ(helper::computer_name(), "this computer");
}
}  // namespace
