// The URL parser: whatever it accepts, its href parses again to the same href. Input: "<input>" or
// "<base>\n<input>" (the input read against the base).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "workspace-paths/url.h"

namespace {

// A parsed URL may be spelled differently from its input, so the test is that href is a fixed
// point: parsing it and writing it again must change nothing.
void check_round_trip(palvenor::paths::Url const& url) {
    auto const href = url.href();
    auto again = palvenor::paths::parse_url(href);
    if (!again) {
        std::fprintf(stderr, "href %s does not parse: %s\n", href.c_str(), again.error().text.c_str());
        std::abort();
    }
    if (again->href() != href) {
        std::fprintf(stderr, "href %s parses to %s\n", href.c_str(), again->href().c_str());
        std::abort();
    }
    (void)url.origin();
    (void)url.host();
    (void)url.search();
    // The decoded form is not judged; the call is there to run the decoder on queries the parser
    // let through.
    if (url.query()) (void)palvenor::paths::parse_form_urlencoded(*url.query());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    if (auto url = palvenor::paths::parse_url(text)) check_round_trip(*url);
    // The whole text was tried above too. The first line break splits it, so "a\nb\nc" gives the
    // base "a" and the input "b\nc".
    if (auto const nl = text.find('\n'); nl != std::string_view::npos) {
        if (auto base = palvenor::paths::parse_url(text.substr(0, nl))) {
            if (auto url = palvenor::paths::parse_url(text.substr(nl + 1), &*base)) check_round_trip(*url);
        }
    }
    return 0;
}
