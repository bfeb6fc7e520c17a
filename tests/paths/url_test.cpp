// ctest-label: files paths
#include "workspace-paths/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/process.h"

using namespace palvenor;
using namespace std::chrono_literals;

namespace PALVENOR_TEST_UNIT {

struct Case {
    std::string input;
    char const* base = nullptr;
};

// Inputs parsed both by our parser and by Node's `URL`; each row names what it exercises only where
// that is not plain from the text.
std::vector<Case> const url_cases = {
    // Schemes, white space, ports.
    {"https://example.com"},
    {"HTTPS://EXAMPLE.COM/A/B?C#D"},
    {"  http://example.com/ \n"},
    {"ht\ttp://exa\nmple.com/pa\rth"},
    {"\x01\x1F http://example.com/x\x7F\x02 "},
    {"http://example.com:80/"},
    {"http://example.com:8080/"},
    {"https://example.com:443/x"},
    {"https://example.com:0443/x"},
    {"ws://example.com:80/"},
    {"wss://example.com:443/chat"},
    {"ws://example.com:443/chat"},
    {"ftp://example.com:21/file"},
    {"http://example.com:65535/"},
    {"http://example.com:65536/"},
    {"http://example.com:99999999999999999999/"},
    {"http://example.com:8a/"},
    {"http://example.com:-1/"},
    {"http://example.com:/"},
    {"http://:80/"},
    {"http://example.com:0/"},
    {"sc://example.com:65536/"},
    {"sc://host:22/x"},
    {"sc://host:/x"},
    // User info.
    {"https://user:pass@example.com/"},
    {"https://user@example.com/"},
    {"https://:pass@example.com/"},
    {"https://:@example.com/"},
    {"https://us er:pa ss@example.com/"},
    {"https://user:p@ss@example.com/"},
    {"https://a:b:c@example.com/"},
    {"https://\xC3\xBCser:p\xC3\xA4ss@example.com/"},
    {"https://user%40x:p%3A@example.com/"},
    {"http://user@/"},
    {"http://user:pass@:80/"},
    {"http://@example.com/"},
    {"https://u;=[]^|{}`\"<>:p/@example.com"},
    {"https://u$&+,!~*'():p@example.com"},
    {"sc://user:pass@host/p"},
    {"https://user:pass@example.com:8443/path"},
    // International domain names (non-transitional: ß and ς stay).
    {"https://b\xC3\xBC"
     "cher.example/"},
    {"https://\xE6\x97\xA5\xE6\x9C\xAC.jp/"},
    {"https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/\xE3\x83\x91\xE3\x82\xB9?"
     "\xE3\x82\xAF#\xE3\x83\x95"},
    {"https://\xF0\x9F\x98\x80.example/"},
    {"https://fa\xC3\x9F.de/"},
    {"http://\xC3\x9F.com/"},
    {"http://\xCF\x82.com/"},
    {"https://\xCE\xB2\xCF\x8C\xCE\xBB\xCE\xBF\xCF\x82.gr/"},
    {"https://xn--bcher-kva.example/"},
    {"https://XN--BCHER-KVA.example/"},
    {"https://xn--ls8h.la/"},
    {"https://xn--fa-hia.de/"},
    {"https://\xEF\xBC\xA5\xEF\xBC\xB8\xEF\xBC\xA1\xEF\xBC\xAD\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA5.com/"},
    {"https://example\xE3\x80\x82"
     "com/"},
    {"https://a\xE2\x80\x8C"
     "b.example/"},  // ZWNJ between Latin letters: joiner rule fails
    {"https://a\xE2\x80\x8D"
     "b.example/"},                                     // ZWJ likewise
    {"https://\xD8\xA8\xE2\x80\x8C\xD8\xA8.example/"},  // ZWNJ between joining Arabic letters: allowed
    {"https://a\xE0\xA5\x8D\xE2\x80\x8C"
     "b.example/"},  // ZWNJ after a virama: allowed
    {"https://\xD7\x90"
     "a.example/"},  // right-to-left label ending in Latin: bidi rule fails
    {"https://ab.\xD7\x90"
     "a/"},
    {"https://\xD7\x90\xD7\x91.example/"},  // all Hebrew: fine
    {"https://a.\xD7\x90/"},
    {"https://\xD7\x90"
     "1.example/"},                         // Hebrew then a digit: fine
    {"https://\xD7\x90\xD9\xA1.example/"},  // Hebrew then an Arabic-Indic digit: fine
    {"https://\xCC\x80"
     "a.example/"},              // leading combining mark
    {"https://ex%41mple.com/"},
    {"https://%E6%97%A5%E6%9C%AC.jp/"},
    {"https://ex%25ample.com/"},
    {"https://exa mple.com/"},
    {"https://exa<mple.com/"},
    {"https://exa^mple.com/"},
    {"https://exa|mple.com/"},
    {"https://exa%mple.com/"},
    {"https://ex%00ample.com/"},
    {"https://ex%7Fample.com/"},
    {"https://example.com./"},
    {"https://a..b/"},
    {"https://-foo-.example/"},
    {"https://ab--cd.example/"},
    {"https://foo_bar.example/"},
    {"http://a\xC2\xAD"
     "b.example/"},        // soft hyphen is mapped away
    {"http://\xC2\xAD/"},  // ... leaving nothing
    {"http://\xE2\x98\x83.net/"},
    {"http://\xEF\xBF\xBD.com/"},
    {"http://\xE2\x85\xA8.example/"},  // Roman numeral nine maps to "ix"
    {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/"},
    {"http://\xC3\xBC"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/"},
    {"http://EXAMPLE.com/"},
    {"http://xn--a-/"},  // a "xn--" label of an ASCII host is kept
    {"http://XN--A-.example/"},
    // IPv4.
    {"http://192.168.0.1/"},
    {"http://0xC0.0xA8.0.1/"},
    {"http://0300.0250.0.1/"},
    {"http://3232235521/"},
    {"http://0xC0A80001/"},
    {"http://192.168.1/"},
    {"http://192.11010305/"},
    {"http://127.1/"},
    {"http://1.2.3.4./"},
    {"http://1.2.3.256/"},
    {"http://4294967295/"},
    {"http://4294967296/"},
    {"http://1.2.3.4.5/"},
    {"http://0x100.1.1.1/"},
    {"http://09.1.1.1/"},
    {"http://1.2.3.09/"},
    {"http://foo.09/"},
    {"http://foo.0x/"},
    {"http://foo.1a/"},
    {"http://0x/"},
    {"http://0/"},
    {"http://00000000000000000000001/"},
    {"http://0x7f.1/"},
    {"http://%30x7f.1/"},
    {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/"},
    {"http://999999999999999999999/"},
    {"http://0xffffffffffffffffffff/"},
    {"http://1.2.3.4:8080/"},
    {"http://1..2/"},
    {"http://.1.2.3.4/"},
    {"sc://1.2.3.4.5/"},
    {"sc://0x7f.1/"},
    // IPv6.
    {"http://[::1]/"},
    {"http://[0:0:0:0:0:0:0:1]/"},
    {"http://[2001:DB8::1]:8080/x"},
    {"http://[2001:db8:0:0:1:0:0:1]/"},
    {"http://[1:0:0:2:0:0:0:3]/"},
    {"http://[1:0:2:0:3:0:4:0]/"},
    {"http://[::ffff:192.168.0.1]/"},
    {"http://[::127.0.0.1]/"},
    {"http://[1:2:3:4:5:6:7:8]/"},
    {"http://[1:2:3:4:5:6:7:8:9]/"},
    {"http://[1::2::3]/"},
    {"http://[::1/"},
    {"http://[:1]/"},
    {"http://[1:]/"},
    {"http://[::ffff:1.2.3]/"},
    {"http://[::ffff:1.2.3.256]/"},
    {"http://[::ffff:01.2.3.4]/"},
    {"http://[0::0]/"},
    {"http://[1:0::]/"},
    {"http://[::1]:443/"},
    {"https://[::1]:443/"},
    {"sc://[::1]/"},
    {"sc://[zz]/"},
    {"http://[fe80::1%25eth0]/"},
    {"http://[1:2:3:4:5:6:1.2.3.4]/"},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/"},
    {"http://[12345::]/"},
    {"http://[]/"},
    {"http://[::1]x/"},
    // Paths, queries, fragments.
    {"http://example.com/a/./b/../c"},
    {"http://example.com/a/%2e/b/%2E%2e/c"},
    {"http://example.com/a/.%2E/b"},
    {"http://example.com/a/%2e./b"},
    {"http://example.com/../../x"},
    {"http://example.com/a/.."},
    {"http://example.com/a/."},
    {"http://example.com/a/%2e%2"},
    {"http://example.com/a\\b\\..\\c"},
    {"http://example.com/ sp\"ace<>`{}|"},
    {"http://example.com/\xC3\xBC/\xE6\x97\xA5\xE6\x9C\xAC"},
    {"http://example.com/%zz%2"},
    {"http://example.com/a?b?c#d#e"},
    {"http://example.com/?q=a b&c='\"<>`{}"},
    {"sc://example.com/?q=a b&c='\"<>"},
    {"http://example.com/?\xC3\xBC=\xE6\x97\xA5"},
    {"http://example.com/#frag ment\"<>`{}"},
    {"http://example.com/#\xC3\xBC"},
    {"http://example.com?"},
    {"http://example.com#"},
    {"http://example.com/\x01\x1Fx"},
    {"http://example.com/%2e%2E/x"},
    {"http://example.com/;a=b,c/x:y@z"},
    // Relative references.
    {"/path?x", "https://example.com/a/b"},
    {"c", "https://example.com/a/b"},
    {"../c", "https://example.com/a/b/d"},
    {"?q", "https://example.com/a/b?old#f"},
    {"#h", "https://example.com/a/b?old#f"},
    {"", "https://example.com/a/b?old#f"},
    {"//other.example/x", "https://example.com/a"},
    {"\\\\other.example\\x", "https://example.com/a"},
    {"https:relative", "https://example.com/a/b"},
    {"https:/x", "https://example.com/a/b"},
    {"http:x", "https://example.com/a/b"},
    {"x", "sc://host/a/b"},
    {"../x", "sc://host/a/b/c"},
    {"//h2/x", "sc://host/a"},
    {"x", "sc:opaque"},
    {"#x", "sc:opaque?q"},
    {"x", "mailto:a@b"},
    {"a", "about:blank"},
    {"../../../..", "http://example.com/a/b"},
    {"./x/./y/..", "http://example.com/a/"},
    {"//", "https://example.com/"},
    {"///x", "http://example.com/"},
    {"sc:/x", "sc://host/y"},
    {"g;x=1/../y", "http://a/b/c/d;p?q"},
    {"g?y#s", "http://a/b/c/d;p?q"},
    {"..", "http://a/b/c/d;p?q"},
    {"", "not a url"},
    {"x", "https://user:pw@example.com:8080/a"},
    {"/x", "https://user:pw@example.com:8080/a"},
    {"//example.org", "https://user:pw@example.com:8080/a"},
    // Non-special schemes and opaque paths.
    {"palvenor://open?tool=codex&repo=https%3A%2F%2Fgithub.com%2Fa%2Fb"},
    {"palvenor://open?tool=codex&repo=git@github.com:a/b.git&path=/home/u/x y#top"},
    {"palvenor://open/?tool=codex&repo=%E6%97%A5"},
    {"palvenor-helper://pair?url=https%3A%2F%2Fteam.palvenor.example%2F&code=ABC123"},
    {"palvenor-helper://pair?workspace=https://team.example.com/"},
    {"palvenor-helper:pair?workspace=https://x.example"},
    {"palvenor-helper:///pair?workspace=x"},
    {"PALVENOR-HELPER://PAIR?workspace=a"},
    {"mailto:someone@example.com?subject=Hi there"},
    {"data:text/plain,hello world"},
    {"javascript:alert(1)"},
    {"urn:isbn:0451450523"},
    {"sc://\xC3\xBC.example/"},
    {"sc://exa mple/"},
    {"sc://a%zz/"},
    {"sc://a<b/"},
    {"sc:/a/b/../c"},
    {"sc://h/a/./b/%2e%2e/c"},
    {"sc:\\a\\b"},
    {"sc://h\\x/y"},
    {"sc:"},
    {"sc:/"},
    {"sc://"},
    {"sc:///x"},
    {"sc://@h/"},
    {"sc://h/\xC3\xBC?\xC3\xBC#\xC3\xBC"},
    {"sc:\xC3\xBC\x01"},
    {"git+ssh://git@github.com/a/b.git"},
    {"a1+-.://x"},
    {"1abc://x"},
    {"sc:a b"},
    {"blob:https://example.com/uuid"},
    {"blob:sc://x/y"},
    {"blob:not a url"},
    {"http:/\\/\\example.com/x"},
    {"http:example.com/x"},
    {"http://example.com\\x"},
    {"https://"},
    {"http://?"},
    {"http://#"},
    {"http:///"},
    {""},
    {"   "},
    {":"},
    {"://x"},
    {"http"},
    // File URLs and Windows drive letters.
    {"file:///C:/Users/x"},
    {"file:///C|/x"},
    {"file://localhost/etc/passwd"},
    {"file://LOCALHOST/x"},
    {"file://server/share/x"},
    {"file:/x"},
    {"file:x"},
    {"file:c:\\foo\\bar"},
    {"file:///C:/../x"},
    {"file://C:/x"},
    {"file://C|/x"},
    {"file://\xC3\xBC.example/x"},
    {"file:///a/%2e%2E/b"},
    {"file://[::1]/x"},
    {"file://h:8080/x"},
    {"file://1.2.3.4/x"},
    {"file:?q"},
    {"file:#f"},
    {"/y", "file:///C:/x"},
    {"..", "file:///C:/"},
    {"x", "file:///home/u/a"},
    {"?q", "file:///a/b"},
    {"//host/x", "file:///a"},
    {"D:/y", "file:///C:/x"},
    {"/", "file://host/a"},
    {"file:y", "file://host/a/b"},
    {"x", "file:///C:"},
};

// Runs Node once over every case; answers one JSON object per line.
std::vector<nlohmann::json> node_results(std::vector<nlohmann::json> const& requests) {
    static constexpr char const* script = R"JS(
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter(l => l.length > 0);
const fields = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
                'pathname', 'search', 'hash'];
for (const line of lines) {
  const req = JSON.parse(line);
  let out;
  if (req.kind === 'url') {
    try {
      const u = req.base === null ? new URL(req.input) : new URL(req.input, req.base);
      out = {};
      for (const f of fields) out[f] = u[f];
    } catch (e) {
      out = {failure: true};
    }
  } else if (req.kind === 'form') {
    out = {pairs: [...new URLSearchParams(req.input)]};
  } else {
    out = {text: new URLSearchParams(req.pairs).toString()};
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}
)JS";
    std::string input;
    for (auto const& r : requests) input += r.dump() + "\n";
    platform::ProcessOptions options{.argv = {"node", "-e", script}, .in = platform::Stdio::Pipe};
    auto run = platform::run(options, input, 20s);
    if (!run) ADD_FAILURE() << run.error().text;
    if (!run || run->timed_out || !run->status.success()) {
        ADD_FAILURE() << "node failed: " << (run ? run->err : std::string());
        return {};
    }
    std::vector<nlohmann::json> results;
    std::size_t start = 0;
    while (start < run->out.size()) {
        auto end = run->out.find('\n', start);
        if (end == std::string::npos) end = run->out.size();
        results.push_back(nlohmann::json::parse(run->out.substr(start, end - start)));
        start = end + 1;
    }
    return results;
}

nlohmann::json our_result(Case const& c) {
    std::optional<paths::Url> base;
    if (c.base != nullptr) {
        auto parsed = paths::parse_url(c.base);
        if (!parsed) return {{"failure", true}};
        base = std::move(*parsed);
    }
    auto url = paths::parse_url(c.input, base ? &*base : nullptr);
    if (!url) {
        EXPECT_TRUE(url.error().text.starts_with("invalid URL: ")) << url.error().text;
        return {{"failure", true}};
    }
    return {{"href", url->href()},         {"origin", url->origin()},     {"protocol", url->protocol()},
            {"username", url->username()}, {"password", url->password()}, {"host", url->host()},
            {"hostname", url->hostname()}, {"port", url->port()},         {"pathname", url->pathname()},
            {"search", url->search()},     {"hash", url->hash()}};
}

std::string describe(Case const& c) {
    std::string out = nlohmann::json(c.input).dump();
    if (c.base != nullptr) out += " against " + nlohmann::json(c.base).dump();
    return out;
}

std::vector<std::pair<std::string, std::string>> pairs_from(nlohmann::json const& j) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto const& p : j) pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    return pairs;
}

std::vector<std::string> const form_cases = {
    "a=b&c=d",
    "a+b=c+d",
    "=x",
    "x",
    "&&a=&",
    "a=b=c",
    "%zz=%41%4",
    "%C3%BC=%FF%FE",
    "a%26b=c%3Dd",
    "\xC3\xBC=\xE6\x97\xA5",
    "a=1&a=2",
    "%2B=%20+",
    "",
};

std::vector<std::vector<std::pair<std::string, std::string>>> const form_serialize_cases = {
    {{"a b", "c&d"}, {"e=f", "g+h"}},
    {{"\xC3\xBC", "*-._~!'()"}, {"", ""}},
    {{"url", "https://x.example/a?b=c#d"}, {"%", "\x01\x7F"}},
};


TEST(Url, AgreesWithNode) {
    if (!platform::find_program("node")) GTEST_SKIP() << "node is not installed";
    std::vector<nlohmann::json> requests;
    for (auto const& c : url_cases) {
        requests.push_back({{"kind", "url"},
                            {"input", c.input},
                            {"base", c.base ? nlohmann::json(c.base) : nlohmann::json(nullptr)}});
    }
    for (auto const& f : form_cases) requests.push_back({{"kind", "form"}, {"input", f}});
    for (auto const& pairs : form_serialize_cases) {
        nlohmann::json list = nlohmann::json::array();
        for (auto const& [k, v] : pairs) list.push_back({k, v});
        requests.push_back({{"kind", "serialize"}, {"pairs", list}});
    }
    auto const results = node_results(requests);
    ASSERT_EQ(results.size(), requests.size());

    std::string differences;
    std::size_t i = 0;
    for (auto const& c : url_cases) {
        auto const& theirs = results[i++];
        auto const ours = our_result(c);
        if (theirs.contains("failure") != ours.contains("failure")) {
            differences +=
                describe(c) + ": node " +
                (theirs.contains("failure") ? std::string("fails") : "gives " + theirs["href"].dump()) +
                ", ours " +
                (ours.contains("failure") ? std::string("fails") : "gives " + ours["href"].dump()) + "\n";
            continue;
        }
        for (auto const& [field, value] : theirs.items()) {
            if (ours[field] != value) {
                differences += describe(c) + ": " + field + " node " + value.dump() + ", ours " +
                               ours[field].dump() + "\n";
            }
        }
    }
    for (auto const& f : form_cases) {
        auto const expected = pairs_from(results[i++]["pairs"]);
        if (paths::parse_form_urlencoded(f) != expected) {
            differences += "form " + nlohmann::json(f).dump() + ": node " + results[i - 1].dump() + "\n";
        }
    }
    for (auto const& pairs : form_serialize_cases) {
        auto const expected = results[i++]["text"].get<std::string>();
        auto const ours = paths::serialize_form_urlencoded(pairs);
        if (ours != expected) differences += "serialize: node " + expected + ", ours " + ours + "\n";
    }
    EXPECT_EQ(differences, "");
}

// Where Node 20's URL departs from the URL Standard (or predates a rule of it), the expected result
// is written out. nullptr: the input must fail.
TEST(Url, FollowsTheStandardWhereNodeDeparts) {
    struct Row {
        char const* input;
        char const* base;
        char const* href;
    };
    Row const rows[] = {
        // CheckBidi holds for left-to-right labels of a name with right-to-left text, and a label must
        // not start with an Arabic-Indic digit.
        {"https://a\xD7\x90.example/", nullptr, nullptr},
        {"https://1\xD7\x90.example/", nullptr, nullptr},
        {"https://\xD9\xA1\xD8\xA7.example/", nullptr, nullptr},
        {"https://\xD9\xA1/", nullptr, nullptr},
        {"https://\xD8\xA7\xD9\xA1.example/", nullptr, "https://xn--mgb0j.example/"},
        // An ASCII host is only lower-cased, as the current URL Standard has it: its "xn--" labels are
        // kept whatever IDNA reports of them (invalid Punycode, an empty label, plain ASCII inside).
        // Node 20 still runs them through IDNA and fails them.
        {"http://a.b.c.xn--pokxncvks", nullptr, "http://a.b.c.xn--pokxncvks/"},
        {"http://10.0.0.xn--pokxncvks", nullptr, "http://10.0.0.xn--pokxncvks/"},
        {"http://a.b.c.XN--pokxncvks", nullptr, "http://a.b.c.xn--pokxncvks/"},
        {"http://a.b.c.Xn--pokxncvks", nullptr, "http://a.b.c.xn--pokxncvks/"},
        {"http://10.0.0.XN--pokxncvks", nullptr, "http://10.0.0.xn--pokxncvks/"},
        {"http://10.0.0.xN--pokxncvks", nullptr, "http://10.0.0.xn--pokxncvks/"},
        {"file://xn--/p", nullptr, "file://xn--/p"},
        {"https://xn--/", nullptr, "https://xn--/"},
        {"https://xn--a.example/", nullptr, "https://xn--a.example/"},
        {"https://xn--0.example/", nullptr, "https://xn--0.example/"},
        {"http://xn--zca.xn--/", nullptr, "http://xn--zca.xn--/"},
        {"http://xn--ab-c.example/", nullptr, "http://xn--ab-c.example/"},
        // A non-ASCII host still goes through IDNA, and an invalid "xn--" label beside it fails.
        {"http://\xC3\xBC.xn--a/", nullptr, nullptr},
        // A relative reference against a URL with an opaque path may only be a fragment.
        {"a#b", "sc:opaque", nullptr},
        {"#b", "sc:opaque", "sc:opaque#b"},
        // "^" is escaped in paths (not in queries or fragments).
        {"http://a/b^c?d^#e^", nullptr, "http://a/b%5Ec?d^#e^"},
        {"sc://h/^", nullptr, "sc://h/%5E"},
        // An opaque path never ends in a space: one right before the query or fragment is escaped.
        {"sc:a b ?x", nullptr, "sc:a b%20?x"},
        {"sc:a #x", nullptr, "sc:a%20#x"},
    };
    for (auto const& row : rows) {
        std::optional<paths::Url> base;
        if (row.base != nullptr) base = paths::parse_url(row.base).value();
        auto url = paths::parse_url(row.input, base ? &*base : nullptr);
        if (row.href == nullptr) {
            EXPECT_FALSE(url) << row.input << " gave " << url->href();
        } else {
            EXPECT_TRUE(url) << row.input << ": " << url.error().text;
            if (url) {
                EXPECT_EQ(url->href(), row.href) << row.input;
            }
        }
    }
    auto bidi = paths::parse_url("https://a\xD7\x90.example/");
    ASSERT_FALSE(bidi);
    EXPECT_EQ(bidi.error().text, "invalid URL: domain name breaks the bidi rules");
}

TEST(Url, InvalidUtf8IsReadAsReplacementCharacters) {
    auto url = paths::parse_url(
        "http://example.com/a\xFF"
        "b?\xC3");
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_EQ(url->href(), "http://example.com/a%EF%BF%BDb?%EF%BF%BD");
    EXPECT_FALSE(
        paths::parse_url("http://ex\xFF"
                         "ample.com/"));
}

TEST(Url, ErrorsNameTheReason) {
    struct Row {
        char const* input;
        char const* error;
    };
    Row const rows[] = {
        {"example.com", "invalid URL: relative URL without a base"},
        {"http://example.com:70000/", "invalid URL: port out of range"},
        {"http://[::1/", "invalid URL: unclosed IPv6 address"},
        {"http://1.2.3.256/", "invalid URL: invalid IPv4 address: out of range"},
        {"http://a\xE2\x80\x8D"
         "b/",
         "invalid URL: domain name has a misplaced joiner"},
        {"http://ex ample/", "invalid URL: host holds a forbidden code point"},
    };
    auto const opaque = paths::parse_url("mailto:a@b.example").value();
    auto relative = paths::parse_url("x", &opaque);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().text, "invalid URL: relative URL against a base with an opaque path");
    for (auto const& row : rows) {
        auto url = paths::parse_url(row.input);
        ASSERT_FALSE(url) << row.input;
        EXPECT_EQ(url.error().text, row.error);
    }
}

TEST(Url, PercentEncodingAndDecoding) {
    EXPECT_EQ(paths::percent_decode("%41%2f%zz%4%"), "A/%zz%4%");
    EXPECT_EQ(paths::percent_decode("%FF"), "\xFF");
    EXPECT_EQ(paths::percent_encode("a b/c?d=e&f+g,h$i%j\xC3\xBC", paths::EncodeSet::Component),
              "a%20b%2Fc%3Fd%3De%26f%2Bg%2Ch%24i%25j%C3%BC");
    EXPECT_EQ(paths::percent_encode("~!*'()", paths::EncodeSet::Component), "~!*'()");
    EXPECT_EQ(paths::percent_encode("a b'", paths::EncodeSet::Query), "a%20b'");
    EXPECT_EQ(paths::percent_encode("a b'", paths::EncodeSet::SpecialQuery), "a%20b%27");
}
}  // namespace
