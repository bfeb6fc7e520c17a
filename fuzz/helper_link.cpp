// Helper links ("palvenor-helper:..."): a link that is accepted names a workspace address that, put in
// a link again, gives the same address; only helper links are accepted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/src/link/pairing.h"
#include "workspace-paths/url.h"

namespace helper = palvenor::helper;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    (void)helper::is_helper_link(text);
    auto address = helper::parse_deep_link(text);
    if (!address) return 0;
    std::string const again_text =
        "palvenor-helper://pair?workspace=" + palvenor::paths::percent_encode(*address, palvenor::paths::EncodeSet::Component);
    auto again = helper::parse_deep_link(again_text);
    if (!again || *again != *address) {
        std::fprintf(stderr, "%.*s names %s; %s gives %s\n", int(size), text.data(), address->c_str(),
                     again_text.c_str(), again ? again->c_str() : again.error().text.c_str());
        std::abort();
    }
    return 0;
}
