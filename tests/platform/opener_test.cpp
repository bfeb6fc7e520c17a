// ctest-label: platform
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support/recording_opener.h"

using namespace palvenor;

TEST(Opener, HandsTheAddressToXdgOpenAsOneArgument) {
    test::RecordingOpener opener;
    // The space, ampersand, semicolon and $(x) would each be split or acted on if the address
    // passed through a shell, so an unchanged record proves that it did not.
    std::string const url = "https://team.example.com/?integrations=helpers&code=AB CD;$(x)";
    ASSERT_TRUE(platform::open_url(url));
    ASSERT_TRUE(platform::open_path("/tmp/some folder"));
    // The two openers run side by side, so their records may come in either order.
    auto calls = opener.calls(2);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"/tmp/some folder", url}));
}

TEST(Opener, MissingOpenerIsAnError) {
    char const* old = std::getenv("PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string const saved = old ? old : "";
    ::setenv("PATH", "/nonexistent-folder", 1);
    // The result is kept and PATH put back before any assertion, since a failing ASSERT leaves the
    // test at once and later tests would run with the changed PATH.
    auto r = platform::open_url("https://x.example");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "could not open https://x.example: xdg-open was not found");
}
