/*
 * Assembles the constant data the shell starts with, and decodes the window icon from the embedded
 * page files. app_context looks the icon up by its key and passes the bytes to decode_window_icon;
 * a missing or undecodable picture leaves the icon absent and the rest of the context is still
 * built.
 */
#include "tray/core/context.h"

#include <memory>

#include <spng.h>

#include "helper/src/api/api.h"

namespace palvenor::tray {

std::optional<Picture> decode_window_icon(std::string_view png) {
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    if (!ctx) return std::nullopt;
    // An icon is small: refuse what would take more memory than a picture of 1024 pixels square.
    if (spng_set_image_limits(ctx.get(), 1024, 1024) != 0) return std::nullopt;
    // The limits are set before this point, so they already hold when the header is read.
    if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) return std::nullopt;
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
    std::size_t size = 0;
    // The size is in bytes: 128 by 128 pixels at 4 bytes each give 65536.
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return std::nullopt;
    Picture picture{ihdr.width, ihdr.height, std::vector<std::uint8_t>(size)};
    // SPNG_DECODE_TRNS carries transparency kept in a tRNS chunk into the alpha bytes.
    if (spng_decode_image(ctx.get(), picture.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
        return std::nullopt;
    return picture;
}

AppContext app_context(PageTable const& table) {
    ShellConfig config{
        .product_name = "Palvenor Helper",
        .identifier = "com.palvenor.helper-app",
        .version = "",
        .windows = {},
        .content_security_policy = std::string(kPagePolicy),
        .facilities = json::Value::object(),
    };
    json::Value desktop = json::Value::object();
    desktop["schemes"] = json::Value::array({"palvenor-helper"});
    json::Value deep_link = json::Value::object();
    deep_link["desktop"] = std::move(desktop);
    config.facilities["deep-link"] = std::move(deep_link);

    PageFiles files(table);
    std::optional<Picture> icon;
    if (auto png = files.get(kWindowIconKey)) icon = decode_window_icon(*png);

    PackageDetails package{
        .name = "Palvenor Helper",
        .version = std::string(helper::kHelperVersion),
        .authors = "",
        .description = "Palvenor Helper: the helper in the system tray",
        .package_name = "palvenor-helper-app",
    };
    // Fields are filled by position, so this order must follow their declaration in AppContext.
    return AppContext{std::move(config), files, std::move(icon), std::move(package), command_access()};
}

}  // namespace palvenor::tray
