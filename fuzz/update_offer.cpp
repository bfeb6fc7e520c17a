// The update offer a workspace answers and the version comparison it is judged by. An offer read is
// usable: a version, 64 lower-case hexadecimal digits, an "http" address and the kind asked for; it
// is read again the same from an answer written from it (its digits in capitals); an answer offers
// one kind at most. A version is at most four numbers; what follows its first word, and anything
// after a "+" in it, changes nothing; "older than" is a strict order (never of a version and itself,
// never both ways, and passed on from a to b to c).
//
// The input, split at NUL bytes: three version texts, then the answer's JSON.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/link/update.h"
#include "platform/json.h"

namespace helper = palvenor::helper;
namespace json = palvenor::json;

namespace {

[[noreturn]] void fail(char const* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: %.*s\n", what, int(detail.size()), detail.data());
    std::abort();
}

bool white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void check_version(std::string_view text) {
    auto const numbers = helper::parse_version(text);
    if (numbers.size() > 4) fail("a version of more than four numbers", text);
    std::size_t start = 0;
    while (start < text.size() && white(text[start])) ++start;
    if (start == text.size()) {
        if (!numbers.empty()) fail("a blank version has numbers", text);
        return;
    }
    std::size_t end = start;
    while (end < text.size() && !white(text[end])) ++end;
    std::string const word(text.substr(start, end - start));
    if (helper::parse_version(word) != numbers) fail("what follows a version's first word changed it", text);
    if (helper::parse_version(word + "+7.7.7.7") != numbers)
        fail("what follows a \"+\" changed a version", text);
    if (helper::parse_version(word + " 9.9") != numbers) fail("a second word changed a version", text);
}

void check_order(std::string_view a, std::string_view b, std::string_view c) {
    if (helper::version_less(a, a)) fail("a version is older than itself", a);
    if (helper::version_less(a, b) && helper::version_less(b, a))
        fail("two versions are each older than the other", a);
    if (helper::version_less(a, b) && helper::version_less(b, c) && !helper::version_less(a, c))
        fail("older than is not passed on", a);
}

void check_offer(json::Value const& answer, std::string_view kind) {
    auto const offer = helper::read_update_offer(answer, kind);
    if (!offer) return;
    if (offer->version.empty()) fail("an offer without a version");
    if (offer->kind != kind) fail("an offer of another kind", offer->kind);
    if (offer->sha256.size() != 64) fail("an offer's checksum is not 64 digits long", offer->sha256);
    for (char const c : offer->sha256)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            fail("an offer's checksum is not lower case", offer->sha256);
    if (offer->url.size() <= 3 || !offer->url.starts_with("http"))
        fail("an offer's address is not http", offer->url);

    std::string upper = offer->sha256;
    for (char& c : upper)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    json::Value update = json::Value::object();
    update["version"] = offer->version;
    update["kind"] = std::string(kind);
    update["url"] = offer->url;
    update["sha256"] = upper;
    json::Value written = json::Value::object();
    written["update"] = std::move(update);
    if (helper::read_update_offer(written, kind) != offer)
        fail("an offer written out reads otherwise", offer->version);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size() && fields.size() < 3; ++i) {
        if (i == text.size() || text[i] == '\0') {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    fields.resize(3);
    std::string_view const rest = start < text.size() ? text.substr(start) : std::string_view();

    for (auto const version : fields) check_version(version);
    check_order(fields[0], fields[1], fields[2]);
    check_order(fields[2], fields[0], fields[1]);
    check_order(fields[1], fields[2], fields[0]);

    auto const answer = json::parse_or_discarded(rest);
    if (answer.is_discarded()) return 0;
    check_offer(answer, "binary");
    check_offer(answer, "app");
    if (helper::read_update_offer(answer, "binary") && helper::read_update_offer(answer, "app"))
        fail("an answer offers both kinds");
    return 0;
}
