// ctest-label: shell
#include "tray/gtk/dialogs.h"

#include <gtest/gtest.h>

namespace palvenor::tray {
namespace PALVENOR_TEST_UNIT {

TEST(DialogChoice, ALocalFileAddressBecomesItsPathAndAnythingElseNothing) {
    struct Case {
        char const* choice;
        // std::nullopt where the choice names no local file.
        std::optional<std::string> path;
    };
    // A plain absolute path passes unchanged. A file address needs three slashes or the host
    // "localhost", its scheme in either case, and is decoded once: "%25done" gives "%done". "%00"
    // is refused because a path cannot hold a zero byte.
    Case const cases[] = {
        {"/home/someone/My code", "/home/someone/My code"},
        {"file:///tmp/a%20b", "/tmp/a b"},
        {"file:///srv/caf%C3%A9/%25done", "/srv/caf\xC3\xA9/%done"},
        {"FILE:///tmp/x", "/tmp/x"},
        {"file://localhost/srv/work", "/srv/work"},
        {"file://server/share/work", std::nullopt},
        {"file:///tmp/a%00b", std::nullopt},
        {"file:tmp/x", std::nullopt},
        {"https://example.com/work", std::nullopt},
        {"smb://server/share/work", std::nullopt},
        {"sftp://host/home/someone", std::nullopt},
        {"work", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(local_path_of_choice(c.choice), c.path) << c.choice;
}

}  // namespace PALVENOR_TEST_UNIT
}  // namespace palvenor::tray
