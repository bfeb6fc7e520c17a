/*
 * Decides which addresses may go to the browser and reduces a file dialog's pick to a local path.
 */
#include "tray/shell/shell.h"

#include "platform/text.h"
#include "workspace-paths/url.h"

namespace palvenor::tray {

std::expected<void, Error> check_web_address(std::string_view url) {
    auto const low = text::ascii_lower(url.substr(0, 8));
    if (low.starts_with("http://") || low.starts_with("https://")) return {};
    return fail("Only web addresses are opened.");
}

std::optional<std::string> picked_local_path(DialogPick const& pick) {
    if (!pick) return std::nullopt;
    std::string path = *pick;
    if (!path.starts_with("/")) {
        auto url = paths::parse_url(path);
        if (!url || url->scheme() != "file") return std::nullopt;
        auto const host = url->hostname();
        if (!host.empty() && host != "localhost") return std::nullopt;
        path = paths::percent_decode(url->pathname());
        if (path.empty()) return std::nullopt;
    }
    return text::decode_utf8_lossy(path);
}

}  // namespace palvenor::tray
