// ctest-label: files
#include "platform/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

using namespace palvenor;

TEST(Files, ReplaceAndPrivateModes) {
    test::TempDir dir;
    auto target = dir.path() / "config.json";
    auto temp = platform::unique_temp_path(target);
    EXPECT_EQ(temp.filename().string().rfind(".config.json.", 0), 0u);
    ASSERT_TRUE(platform::replace_file(target, temp, "one", platform::Private::Yes));
    EXPECT_FALSE(std::filesystem::exists(temp));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*platform::read_file(target), "one");

    auto secret = dir.path() / "secret";
    ASSERT_TRUE(platform::write_private_file(secret, "a"));
    ::chmod(secret.c_str(), 0644);
    ASSERT_TRUE(platform::write_private_file(secret, "b"));
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, MissingAndFailingReads) {
    test::TempDir dir;
    auto missing = platform::read_file_or_missing(dir.path() / "nope");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
    auto err = platform::read_file(dir.path());
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().text.find("(os error 21)"), std::string::npos) << err.error().text;
    auto bad = platform::replace_file(dir.path() / "no" / "x", dir.path() / "no" / ".x.tmp", "z");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text.rfind("could not write ", 0), 0u);
}
