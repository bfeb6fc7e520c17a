// ctest-label: files
#include "helper/src/home/secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

using namespace palvenor;

namespace PALVENOR_TEST_UNIT {

namespace fs = std::filesystem;

// Checks how a helper's secret is made, hashed, kept, read back, moved and deleted. Each storage
// test works on a workspace folder inside a temporary home. PALVENOR_HELPER_SECRET_STORE steers
// where keep_secret puts the secret, while later reads follow the secret_store of the Config they
// are given. The credential store test runs only when PALVENOR_TEST_SECRET_SERVICE is set. The
// fallback to the file is tested by starting this same binary again as a child whose session bus
// address leads nowhere.
unsigned mode_of(fs::path const& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

bool have_secret_service() { return std::getenv("PALVENOR_TEST_SECRET_SERVICE") != nullptr; }

// Without a seed std::rand gives the same sequence in each process, so the pid keeps two runs
// apart and the random number keeps calls within one run apart. Tests that share a credential
// store then do not meet each other's entries.
std::string unique_address() { return fmt::format("https://t{}-{}.example", ::getpid(), std::rand()); }


TEST(Secret, MadeAndHashed) {
    auto a = helper::new_secret();
    auto b = helper::new_secret();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    for (auto const& s : {*a, *b}) {
        // 4 characters of prefix plus 43 from the alphabet checked below.
        EXPECT_EQ(s.size(), 47u);
        EXPECT_EQ(s.rfind("pvh_", 0), 0u);
        // Index 4 is the first character after the prefix. A '+', a '/' or '=' padding would fail
        // here.
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4), std::string::npos);
    }
    // The published SHA-256 test vector for "abc" in lowercase hex, so this pins the algorithm and
    // not just the length of the result.
    EXPECT_EQ(helper::secret_hash("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
    EXPECT_EQ(helper::secret_hash(*a).size(), 64u);
    // The length is passed because the literal starts with a zero byte: a view made from the
    // pointer alone would be empty.
    EXPECT_EQ(helper::hex_encode(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
    // The second argument counts input bytes, not digits: 2 bytes give the 4 digits 000f.
    EXPECT_EQ(helper::hex_encode(std::string_view("\x00\x0f\xab\xff", 4), 2), "000f");
    // A limit beyond the input is cut to its size: 10 allowed, 2 there, so 0x61 and 0x62 come out.
    EXPECT_EQ(helper::hex_encode("ab", 10), "6162");
}

TEST(Secret, FileStore) {
    test::TempDir home;
    test::ScopedEnv store("PALVENOR_HELPER_SECRET_STORE", "file");
    auto address = unique_address();
    auto dir = helper::workspace_dir(home.path(), address);
    auto kept = helper::keep_secret(dir, address, "pvh_secret");
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->store, "file");
    // A reason is given only when the file is a fallback; here the file was asked for.
    EXPECT_FALSE(kept->reason);
    auto file = dir.dir / "secret";
    EXPECT_EQ(*platform::read_file(file), "pvh_secret");
    EXPECT_EQ(mode_of(file), 0600u);

    helper::Config config{address};
    config.secret_store = "file";
    // Written around the helper to show that read_secret trims spaces and the final newline. The
    // unnamed stream closes at the end of the statement, so the bytes are on disk before the read.
    std::ofstream(file, std::ios::binary) << "  pvh_secret \n";
    EXPECT_EQ(*helper::read_secret(dir, config), "pvh_secret");

    // Already in the file: nothing is written.
    fs::remove(file);
    // The config's secret_store decides this, not the disk: it says "file", so the call succeeds
    // although the file is gone and the secret differs.
    EXPECT_TRUE(helper::move_secret_to_file(dir, config, "pvh_other"));
    EXPECT_FALSE(fs::exists(file));
    auto missing = helper::read_secret(dir, config);
    ASSERT_FALSE(missing);
    // Only the start is compared, because the system's own reason follows the colon.
    EXPECT_EQ(missing.error().text.rfind("could not read " + file.string() + ": ", 0), 0u);
    helper::delete_secret(dir, config);  // no file: nothing happens

    ASSERT_TRUE(helper::write_secret_file(dir, "pvh_again"));
    ::chmod(file.c_str(), 0644);
    // The mode was loosened to 0644 just before, so 0600 afterwards shows that a write over an
    // existing file sets the mode again.
    ASSERT_TRUE(helper::write_secret_file(dir, "pvh_again"));
    EXPECT_EQ(mode_of(file), 0600u);
    helper::delete_secret(dir, config);
    EXPECT_FALSE(fs::exists(file));

    // A folder that cannot be made.
    std::ofstream(home.path() / "plain") << "x";
    // "plain" is a regular file, so no folder can be made below it.
    auto blocked = helper::write_secret_file(helper::WorkspaceDir{home.path(), home.path() / "plain" / "ws"}, "s");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text.rfind("could not create ", 0), 0u);
}

TEST(Secret, TheFileIsReplacedWholeNeverRewrittenInPlace) {
    test::TempDir home;
    auto dir = helper::workspace_dir(home.path(), unique_address());
    auto const file = dir.dir / "secret";
    ASSERT_TRUE(helper::write_secret_file(dir, "pvh_first"));
    // A second name for the old file, and a link planted at the name: the write changes neither
    // (a write in place would leave an empty file behind when the process dies in the middle).
    fs::create_hard_link(file, home.path() / "held");
    std::ofstream(home.path() / "other") << "someone's file";
    ASSERT_TRUE(helper::write_secret_file(dir, "pvh_second"));
    // Both names meant one inode before the write. The old text under "held" shows that "secret"
    // now names a new file.
    EXPECT_EQ(*platform::read_file(home.path() / "held"), "pvh_first");
    EXPECT_EQ(*platform::read_file(file), "pvh_second");
    EXPECT_EQ(mode_of(file), 0600u);

    fs::remove(file);
    // Opening "secret" for writing would follow this link and overwrite "other". The write has to
    // replace the link itself.
    fs::create_symlink(home.path() / "other", file);
    ASSERT_TRUE(helper::write_secret_file(dir, "pvh_third"));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(*platform::read_file(file), "pvh_third");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(*platform::read_file(home.path() / "other"), "someone's file");

    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(dir.dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"secret"}) << "no temporary file stays";
}

TEST(Secret, CredentialStore) {
    if (!have_secret_service()) GTEST_SKIP() << "needs the Secret Service of scripts/with-keyring";
    test::TempDir home;
    test::TempDir other_home;
    auto address = unique_address();
    auto dir = helper::workspace_dir(home.path(), address);
    auto secret = *helper::new_secret();
    // The value is compared exactly: neither the capital in "File" nor the space in " file"
    // selects the file. Each round keeps the secret under the same address again, which must
    // succeed over the existing entry.
    for (char const* value : {"File", " file", "keychain"}) {
        test::ScopedEnv store("PALVENOR_HELPER_SECRET_STORE", value);
        auto kept = helper::keep_secret(dir, address, secret);
        ASSERT_TRUE(kept) << kept.error().text;
        EXPECT_EQ(kept->store, "keychain") << value;
        EXPECT_FALSE(kept->reason) << *kept->reason;
    }
    EXPECT_FALSE(fs::exists(dir.dir / "secret"));
    helper::Config config{address};
    config.secret_store = "keychain";
    EXPECT_EQ(*helper::read_secret(dir, config), secret);
    config.secret_store = "";  // anything but "file" means the credential store
    EXPECT_EQ(*helper::read_secret(dir, config), secret);

    // The same workspace from another home is another entry.
    auto elsewhere = helper::workspace_dir(other_home.path(), address);
    auto none = helper::read_secret(elsewhere, config);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "could not read the secret from the keychain: No matching entry found in secure storage");

    // An empty workspace address touches no entry.
    helper::delete_secret(dir, helper::Config{});
    EXPECT_EQ(*helper::read_secret(dir, config), secret);

    // Moved to the file: file first, then the pairing, then the entry goes.
    config.secret_store = "keychain";
    // Saved first so that the move has a config on disk to update; both that copy and the one in
    // memory are checked below.
    ASSERT_TRUE(helper::save_config(dir.dir, config));
    ASSERT_TRUE(helper::move_secret_to_file(dir, config, secret));
    EXPECT_EQ(config.secret_store, "file");
    EXPECT_EQ(helper::load_config(dir.dir)->secret_store, "file");
    EXPECT_EQ(*platform::read_file(dir.dir / "secret"), secret);
    EXPECT_EQ(mode_of(dir.dir / "secret"), 0600u);
    EXPECT_EQ(*helper::read_secret(dir, config), secret);
    // A config that still names the keychain looks in the old place, so its failure shows that the
    // entry was deleted and not merely left unused.
    auto gone = helper::read_secret(dir, helper::Config{address, "", "", "", "keychain"});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "could not read the secret from the keychain: No matching entry found in secure storage");

    // Erased.
    helper::delete_secret(dir, config);
    EXPECT_FALSE(fs::exists(dir.dir / "secret"));
}

// Runs in a child whose session bus address leads nowhere (see the test below).
TEST(Secret, ChildWithoutSecretService) {
    char const* home = std::getenv("PALVENOR_SECRET_CHILD_HOME");
    if (!home) GTEST_SKIP() << "runs as a child of FailingStoreFallsBackToTheFile";
    test::ScopedEnv store("PALVENOR_HELPER_SECRET_STORE", nullptr);
    auto address = unique_address();
    auto dir = helper::workspace_dir(home, address);
    auto kept = helper::keep_secret(dir, address, "pvh_fallback");
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->store, "file");
    ASSERT_TRUE(kept->reason);
    EXPECT_EQ(kept->reason->rfind("Couldn't access platform secure storage: ", 0), 0u) << *kept->reason;
    // The reason is text for people, so the secret must not appear in it.
    EXPECT_EQ(kept->reason->find("pvh_fallback"), std::string::npos);
    EXPECT_EQ(*platform::read_file(dir.dir / "secret"), "pvh_fallback");
    EXPECT_EQ(mode_of(dir.dir / "secret"), 0600u);
    // Only keeping falls back. A read with a config that names the keychain fails even though the
    // file holds the secret.
    auto read = helper::read_secret(dir, helper::Config{address, "", "", "", "keychain"});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text.rfind("could not read the secret from the keychain: Couldn't access platform secure storage: ", 0), 0u)
        << read.error().text;
}

TEST(Secret, FailingStoreFallsBackToTheFile) {
    test::TempDir home;
    platform::ProcessOptions options;
    // On Linux /proc/self/exe links to the running binary, so the child is this test program
    // limited to one test.
    options.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=Secret.ChildWithoutSecretService"};
    auto env = platform::current_environment();
    platform::env_set(env, "PALVENOR_SECRET_CHILD_HOME", home.path().string());
    // Nothing creates "no-bus" in the temporary home, so connecting to the bus fails.
    platform::env_set(env, "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
    options.env = env;
    auto ran = platform::run(options, "", std::chrono::seconds(30));
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_FALSE(ran->timed_out);
    EXPECT_TRUE(ran->status.success()) << ran->out << ran->err;
    // A skipped test also exits with success, so the exit status alone would not show that the
    // child ran its checks.
    EXPECT_NE(ran->out.find("[  PASSED  ] 1 test"), std::string::npos) << ran->out;
}
}  // namespace
