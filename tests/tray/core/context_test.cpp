// ctest-label: tray
#include "tray/core/context.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "test_support/files.h"
#include "test_support/tray_app.h"

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

TEST(Context, CarriesTheAppsIdentityPolicyAndIcon) {
    auto const context = app_context(program_page_table());
    EXPECT_EQ(context.config.product_name, "Palvenor Helper");
    EXPECT_EQ(context.config.identifier, "com.palvenor.helper-app");
    EXPECT_EQ(context.config.version, "");
    EXPECT_TRUE(context.config.windows.empty());
    EXPECT_EQ(context.config.content_security_policy, kPagePolicy);
    EXPECT_EQ(json::write_compact(context.config.facilities),
              R"({"deep-link":{"desktop":{"schemes":["palvenor-helper"]}}})");
    EXPECT_EQ(context.package.name, "Palvenor Helper");
    EXPECT_EQ(context.package.version, "0.2.27");
    EXPECT_EQ(context.package.authors, "");
    EXPECT_EQ(context.package.description, "Palvenor Helper: the helper in the system tray");
    EXPECT_EQ(context.package.package_name, "palvenor-helper-app");
    EXPECT_EQ(context.access.table.allowed.size(), 26u);
    EXPECT_TRUE(context.page_files.get("/index.html"));

    // The window's icon is the mark at 128 px, and the page table carries the mark at every size the
    // desktop entry's icon comes in.
    ASSERT_TRUE(context.window_icon);
    EXPECT_EQ(context.window_icon->width, 128u);
    EXPECT_EQ(context.window_icon->height, 128u);
    ASSERT_EQ(context.window_icon->rgba.size(), 128u * 128u * 4u);
    // RGBA in rows: the corner of the rounded square is clear, its middle opaque.
    EXPECT_EQ(context.window_icon->rgba[3], 0);
    EXPECT_EQ(context.window_icon->rgba[(64 * 128 + 64) * 4 + 3], 255);
    for (int const size : kMarkSizes) {
        auto const png = context.page_files.get(fmt::format("/icons/{0}x{0}.png", size));
        ASSERT_TRUE(png) << size;
        auto const picture = decode_window_icon(*png);
        ASSERT_TRUE(picture) << size;
        EXPECT_EQ(picture->width, static_cast<std::uint32_t>(size));
        EXPECT_EQ(picture->height, static_cast<std::uint32_t>(size));
    }
}

TEST(Context, AnIconThatDoesNotDecodeIsAbsent) {
    // The fixture page's icon is a PNG cut short.
    EXPECT_FALSE(app_context(fixture_page_table()).window_icon);
    auto const png = app_context(program_page_table()).page_files.get(kWindowIconKey).value();
    ASSERT_TRUE(decode_window_icon(png));
    EXPECT_FALSE(decode_window_icon(""));
    EXPECT_FALSE(decode_window_icon(png.substr(0, png.size() - 20)));
    EXPECT_FALSE(decode_window_icon("\x89PNG\r\n\x1a\n but nothing after"));
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
