#include "tray/shell/shell.h"

#include "platform/text.h"

namespace palvenor::tray {

std::expected<void, Error> check_web_address(std::string_view url) {
    auto const low = text::ascii_lower(url.substr(0, 8));
    if (low.starts_with("http://") || low.starts_with("https://")) return {};
    return fail("Only web addresses are opened.");
}

}  // namespace palvenor::tray
