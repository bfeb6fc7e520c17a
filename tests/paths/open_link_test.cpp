// ctest-label: paths
#include "workspace-paths/open_link.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace palvenor::paths {
namespace PALVENOR_TEST_UNIT {

using K = OpenLinkErrorKind;

// Percent-encodes everything but the unreserved characters.
std::string enc(std::string_view text) {
    std::string out;
    // unsigned char, because isalnum is undefined for negative values, which bytes from 0x80 up
    // can be in a plain char. Encoding goes byte by byte: a space becomes "%20" and the two bytes
    // of "ä" become "%C3%A4".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Takes the query as it is, so a test can write repeated, empty or half-encoded parameters.
std::string link_with(std::string_view query) { return "palvenor://open?" + std::string(query); }
// Encodes the repository, so that a "?", "#" or "&" in it reaches the repo rule instead of
// splitting the link.
std::string repo_link(std::string_view repo) { return link_with("tool=zed&repo=" + enc(repo)); }

constexpr char const* kRepo = "https://github.com/acme/widget.git";

// Many of these links have several faults, and the expected error is that of the check that comes
// first: length, form, scheme, target, the parameters in query order, missing parameters, then
// tool, repo, branch, sha and prompt_id.
TEST(OpenLink, ErrorsInTheOrderOfTheChecks) {
    std::string const good = link_with(fmt::format("tool=zed&repo={}", enc(kRepo)));
    std::string exact = good + "#";
    // Fills the link up to 8192 characters. The filler stands in the fragment, which is ignored,
    // so the link is still good and its length alone is tested.
    exact += std::string(8192 - exact.size(), 'x');
    ASSERT_EQ(exact.size(), 8192u);

    // payload is the parameter or value the error refers to, and is empty where the kind says
    // enough.
    struct Case { std::string link; K kind; char const* payload; char const* text; };
    // For instance "repo=x&branch=-x&sha=zz" has three bad values and reports the repository. An
    // unencoded port of 99999 is above 65535, so that link does not parse as a URL at all.
    Case const cases[] = {
        {exact + "x", K::TooLong, "", "open URL is too long"},
        {" " + exact, K::TooLong, "", "open URL is too long"},  // not trimmed before the length check
        {"not a link", K::Invalid, "", "open URL is invalid"},
        {"", K::Invalid, "", "open URL is invalid"},
        {"palvenor://open:99999?tool=zed", K::Invalid, "", "open URL is invalid"},
        {"https://open?tool=zed&repo=x", K::WrongScheme, "", "open URL must use the palvenor scheme"},
        {"palvenor-helper://open?tool=zed", K::WrongScheme, "", "open URL must use the palvenor scheme"},
        {"palvenor://capture?tool=zed&repo=x", K::WrongTarget, "", "URL must target palvenor://open or palvenor://capture"},
        {"palvenor://OPEN?tool=zed", K::WrongTarget, "", "URL must target palvenor://open or palvenor://capture"},
        {"palvenor://open/x?tool=zed", K::WrongTarget, "", "URL must target palvenor://open or palvenor://capture"},
        {"palvenor://open//?tool=zed", K::WrongTarget, "", "URL must target palvenor://open or palvenor://capture"},
        {"palvenor:open?tool=zed", K::WrongTarget, "", "URL must target palvenor://open or palvenor://capture"},
        {"palvenor:///open?tool=zed", K::WrongTarget, "", "URL must target palvenor://open or palvenor://capture"},
        {link_with("title=x"), K::UnknownParameter, "title", "unknown parameter: title"},
        {link_with("tool=zed&Repo=x"), K::UnknownParameter, "Repo", "unknown parameter: Repo"},
        {link_with("tool=&repo=x"), K::EmptyParameter, "tool", "empty parameter: tool"},
        {link_with("tool&repo=x"), K::EmptyParameter, "tool", "empty parameter: tool"},
        {link_with("tool=zed&tool=zed&repo=x"), K::DuplicateParameter, "tool", "duplicate parameter: tool"},
        {link_with("tool=&title=x"), K::EmptyParameter, "tool", "empty parameter: tool"},  // query order
        {link_with("repo=x"), K::MissingParameter, "tool", "missing required parameter: tool"},
        {link_with(""), K::MissingParameter, "tool", "missing required parameter: tool"},
        {"palvenor://open", K::MissingParameter, "tool", "missing required parameter: tool"},
        {link_with("tool=zed"), K::MissingParameter, "repo", "missing required parameter: repo"},
        {link_with("tool=Cursor&repo=x"), K::UnknownTool, "Cursor", "tool is not recognized: Cursor"},
        {link_with("tool=cursor%20&repo=x"), K::UnknownTool, "cursor ", "tool is not recognized: cursor "},
        {link_with("tool=zed&repo=x"), K::InvalidRepo, "", "repo parameter is invalid"},
        {link_with("tool=zed&repo=x&branch=-x&sha=zz"), K::InvalidRepo, "", "repo parameter is invalid"},
        {good + "&branch=a..b&sha=zz", K::InvalidBranch, "", "branch parameter is invalid"},
        {good + "&sha=zz&prompt_id=a.b", K::InvalidSha, "", "sha parameter is invalid"},
        {good + "&prompt_id=a.b", K::InvalidPromptId, "", "prompt_id parameter is invalid"},
    };
    for (auto const& c : cases) {
        auto const got = parse_open_link(c.link);
        ASSERT_FALSE(got) << c.link;
        EXPECT_EQ(got.error(), (OpenLinkError{c.kind, c.payload})) << c.link;
        EXPECT_EQ(got.error().text(), c.text) << c.link;
    }

    // The limit is inclusive: 8192 characters pass, and one more is refused above.
    auto const parsed = parse_open_link(exact);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->repo, kRepo);

    OpenTool const only_zed[] = {OpenTool::zed};
    // "cursor" is a known tool outside the list, which is another error than an unknown tool. The
    // repository "x" is invalid too, so the list is checked before the repository.
    auto const refused = parse_open_link_allowing(link_with("tool=cursor&repo=x"), only_zed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "tool is not allowlisted: cursor");
    EXPECT_TRUE(parse_open_link_allowing(good, only_zed));
}

TEST(OpenLink, AcceptedLinks) {
    struct Case { std::string link; OpenLink expected; };
    // Values are decoded first and trimmed after: "+feature%2Fnew-ui+" becomes " feature/new-ui "
    // and then "feature/new-ui". The sha is lower-cased. The "#tool=zed" in the second link is not
    // a parameter, or it would count as a duplicate.
    Case const cases[] = {
        {link_with("tool=codex_cli&repo=" + enc(kRepo)), {OpenTool::codex_cli, kRepo}},
        {"PALVENOR://open/?tool=claude_code&repo=" + enc(kRepo) + "#tool=zed", {OpenTool::claude_code, kRepo}},
        {link_with("repo=" + enc(kRepo) + "&tool=cursor&branch=main&sha=ABCDEF1&prompt_id=p_1-x"),
         {OpenTool::cursor, kRepo, "main", "abcdef1", "p_1-x"}},
        {link_with("tool=vscode&repo=" + enc(kRepo) + "&branch=+feature%2Fnew-ui+&sha=+" + std::string(64, 'F') + "+"),
         {OpenTool::vscode, kRepo, "feature/new-ui", std::string(64, 'f'), std::nullopt}},
        {link_with("tool=zed&repo=+git%40github.com%3Aacme%2Fwidget.git%09"),
         {OpenTool::zed, "git@github.com:acme/widget.git"}},
    };
    for (auto const& c : cases) {
        auto const got = parse_open_link(c.link);
        ASSERT_TRUE(got) << c.link << ": " << got.error().text();
        EXPECT_EQ(*got, c.expected) << c.link;
    }
}

// Stricter than normalize_remote: the form git@host:path may have no slash at either end here, and
// the scheme must be in lower case.
TEST(OpenLink, RepoRule) {
    struct Case { std::string repo; bool ok; };
    Case const cases[] = {
        {"https://github.com/acme/widget", true},
        {"https://github.com/acme/widget.git", true},
        {"http://git.example.org/a/b/c", true},
        {"https://github.com/widget", true},
        {"ssh://git@github.com:22/acme/widget.git", true},
        {"ssh://github.com/acme/widget", true},
        {"git@github.com:acme/widget.git", true},
        {"deploy.user_1@git.example.org:team/sub/repo~1", true},
        {"  https://github.com/acme/widget  ", true},
        {"https://user@github.com/acme/widget", false},
        {"https://:pw@github.com/acme/widget", false},
        {"https://github.com", false},
        {"https://github.com/", false},
        {"https://github.com///", false},
        {"https://github.com/acme/widget?x=1", false},
        {"https://github.com/acme/widget?", false},
        {"https://github.com/acme/widget#frag", false},
        {"HTTPS://github.com/acme/widget", false},
        {"ssh://git:pw@github.com/acme/widget", false},
        {"ssh://github.com", false},
        {"ssh:///acme/widget", false},
        {"github.com:acme/widget", false},
        {"git@localhost:acme/widget", false},
        {"@github.com:acme/widget", false},
        {"git@github.com", false},
        {"git@github.com:/acme/widget", false},
        {"git@github.com:acme/widget/", false},
        {"git@github.com:acme//widget", false},
        {"git@github.com:acme/../widget", false},
        {"git@github.com:./widget", false},
        {"git@github.com:", false},
        {"git@github.com:acme/wid get", false},
        {"git@github.com:acme/widget|x", false},
        {"https://github.com/$x/widget", false},
        {"https://github.com/acme/widget\x7f", false},
        {"git@github.com:acme/wid\xc2\xa0get", false},  // no-break space inside
        {"git@github.com:" + std::string(2048 - 15, 'a'), true},
        {"git@github.com:" + std::string(2049 - 15, 'a'), false},
    };
    for (auto const& c : cases) {
        auto const got = parse_open_link(repo_link(c.repo));
        EXPECT_EQ(got.has_value(), c.ok) << c.repo;
        // error() may be read only if there is no value, so a link that was wrongly accepted is
        // reported by the check above alone.
        if (!c.ok && !got) {
            EXPECT_EQ(got.error().kind, K::InvalidRepo) << c.repo;
        }
    }
}

TEST(OpenLink, BranchShaAndPromptIdRules) {
    using Validator = std::expected<std::string, OpenLinkError> (*)(std::string_view);
    // kept is the value after trimming and, for a sha, lower-casing; nullopt means that the value
    // is refused.
    struct Case { Validator check; std::string value; std::optional<std::string> kept; };
    // Pointers to the three validators, so that one table and one loop serve them all.
    auto const B = &validate_branch, S = &validate_sha, P = &validate_prompt_id;
    auto const no = std::nullopt;
    // The longest values and those one longer mark the limits: 200 characters for a branch, 64 for
    // a sha and 80 for a prompt id. A sha needs at least 7, so "abcdef" fails. The rules on
    // ".lock" and a leading dot hold for each part between slashes, as "a/b.lock/c" and
    // "a/.hidden" show.
    Case const cases[] = {
        {B, "main", "main"}, {B, "feature/new-ui", "feature/new-ui"}, {B, " main\t", "main"}, {B, "v1.", "v1."},
        {B, std::string(200, 'b'), std::string(200, 'b')}, {B, std::string(201, 'b'), no},
        {B, "-x", no}, {B, "/x", no}, {B, "x/", no}, {B, "a..b", no}, {B, "a//b", no}, {B, "a@{1}", no},
        {B, "a\\b", no}, {B, "a b", no}, {B, "a/.hidden", no}, {B, ".x", no}, {B, "x.lock", no},
        {B, "a/b.lock/c", no}, {B, "zw\xc3\xa4i", no}, {B, "a\x01", no}, {B, "a~b", no}, {B, "a:b", no},
        {B, "", no}, {B, "  ", no},
        {S, "ABCDEF1", "abcdef1"}, {S, " abcdef1 ", "abcdef1"}, {S, std::string(64, 'A'), std::string(64, 'a')},
        {S, "abcdef", no}, {S, std::string(65, 'a'), no}, {S, "abcdefg", no}, {S, "abc def1", no},
        {P, std::string(80, 'p'), std::string(80, 'p')}, {P, std::string(81, 'p'), no}, {P, "a.b", no},
        {P, "a b", no}, {P, " Ab_9-z ", "Ab_9-z"}, {P, "", no}, {P, "\xc3\xa9", no},
    };
    for (auto const& c : cases) {
        auto const got = c.check(c.value);
        if (c.kept) {
            ASSERT_TRUE(got) << c.value;
            EXPECT_EQ(*got, *c.kept);
        } else {
            ASSERT_FALSE(got) << c.value;
            // The validator that was called decides which kind is expected. The payload stays
            // empty, so the refused text is not repeated in the error.
            auto const kind = c.check == B ? K::InvalidBranch : c.check == S ? K::InvalidSha : K::InvalidPromptId;
            EXPECT_EQ(got.error(), (OpenLinkError{kind, ""})) << c.value;
        }
    }
}

TEST(OpenLink, ShellMetacharacters) {
    // One character at a time, so a character missing from the set is named in the failure.
    for (char const c : std::string_view("\"$&';<>`|")) EXPECT_TRUE(has_shell_metachar(std::string("a") + c)) << c;
    // Spaces, brackets, "*", "?", "!", "#" and "%" do not count as metacharacters here, so a
    // caller must not take false to mean that a shell would leave the text unchanged.
    EXPECT_FALSE(has_shell_metachar("git@github.com:a/b.git (x) * ? ! # %"));
}

}  // namespace
}  // namespace palvenor::paths
