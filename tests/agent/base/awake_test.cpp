// ctest-label: relay agent
#include "helper/agent-host/src/base/awake.h"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/awake.h"
#include "platform/pipes.h"
#include "platform/process.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/turn_jobs.h"

namespace palvenor::agent {
namespace PALVENOR_TEST_UNIT {

using namespace std::chrono_literals;

struct CountingGuard : platform::AwakeRequest {
    explicit CountingGuard(int& releases) : releases(releases) {}
    void release() override { ++releases; }
    int& releases;
};

struct CountingProvider : KeepAwakeProvider {
    int asks = 0;
    int releases = 0;
    bool give_guard = true;
    bool fail = false;
    std::expected<std::unique_ptr<platform::AwakeRequest>, Error> acquire(std::uint32_t) override {
        ++asks;
        if (fail) return palvenor::fail("no power service");
        if (!give_guard) return std::unique_ptr<platform::AwakeRequest>();
        return std::make_unique<CountingGuard>(releases);
    }
};

TEST(KeepAwake, CountsHoldsAndAsksTheProviderOncePerRun) {
    auto provider = std::make_shared<CountingProvider>();
    KeepAwake awake(provider);
    {
        auto first = keep_awake_hold(awake, true);
        auto second = keep_awake_hold(awake, true);
        EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{2, true}));
        EXPECT_EQ(provider->asks, 1);
        first.release();
        EXPECT_EQ(provider->releases, 0);
        EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{1, true}));
    }
    EXPECT_EQ(provider->releases, 1);
    EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{0, false}));

    // Releases below 0 and holds that count nothing change nothing.
    EXPECT_EQ(awake_release(awake), (AwakeStatus{0, false}));
    { auto none = keep_awake_hold(awake, false); EXPECT_EQ(keep_awake_status(awake).count, 0u); }
    EXPECT_EQ(keep_awake_status(awake).count, 0u);
    EXPECT_EQ(provider->asks, 1);
    EXPECT_EQ(provider->releases, 1);

    // A provider that holds nothing: counted, no guard.
    provider->give_guard = false;
    auto hold = keep_awake_hold(awake, true);
    EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{1, false}));
    // A moved hold releases once.
    auto moved = std::move(hold);
    moved.release();
    EXPECT_EQ(keep_awake_status(awake).count, 0u);
}

TEST(KeepAwake, AFailingProviderIsLoggedOncePerProcess) {
    auto provider = std::make_shared<CountingProvider>();
    provider->fail = true;
    KeepAwake awake(provider);
    test::LogCapture::get().clear();
    testing::internal::CaptureStderr();
    for (int cycle = 0; cycle < 2; ++cycle) {
        auto hold = keep_awake_hold(awake, true);
        EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{1, false}));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(provider->asks, 2);
    EXPECT_EQ(test::LogCapture::get().lines(),
              std::vector<std::string>{"[palvenor] could not keep the computer awake: no power service"});
}

// Runs each job on a thread of its own, as a pool would, and keeps count of them.
struct ThreadRunner {
    std::mutex mutex;
    std::vector<std::thread> threads;
    AwakeRunner runner() {
        return [this](std::function<void()> job) {
            std::lock_guard lock(mutex);
            threads.emplace_back(std::move(job));
        };
    }
    void join() {
        std::lock_guard lock(mutex);
        for (auto& t : threads) t.join();
        threads.clear();
    }
    ~ThreadRunner() { join(); }
};

// A provider that answers only when the test lets it, as the system's does after its settle period.
struct GatedProvider : KeepAwakeProvider {
    std::mutex mutex;
    std::condition_variable changed;
    int asks = 0;
    int gates_open = 0;  // answers allowed
    int releases = 0;
    struct Guard : platform::AwakeRequest {
        explicit Guard(GatedProvider& p) : provider(p) {}
        void release() override {
            std::lock_guard lock(provider.mutex);
            ++provider.releases;
        }
        GatedProvider& provider;
    };
    std::expected<std::unique_ptr<platform::AwakeRequest>, Error> acquire(std::uint32_t) override {
        std::unique_lock lock(mutex);
        int const mine = ++asks;
        changed.notify_all();
        changed.wait_for(lock, 20s, [&] { return gates_open >= mine; });
        return std::make_unique<Guard>(*this);
    }
    void open() {
        std::lock_guard lock(mutex);
        ++gates_open;
        changed.notify_all();
    }
    int asked() {
        std::lock_guard lock(mutex);
        return asks;
    }
    int released() {
        std::lock_guard lock(mutex);
        return releases;
    }
};

TEST(KeepAwake, ARunnerTakesTheProviderOffTheHoldersThreadAndOutOfTheLock) {
    auto provider = std::make_shared<GatedProvider>();
    KeepAwake awake(provider);
    ThreadRunner pool;
    // The hold counts at once; the guard comes with the provider's answer.
    auto hold = keep_awake_hold(awake, true, pool.runner());
    EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{1, false}));
    // Holds, releases and the status do not wait for the provider meanwhile.
    {
        auto second = keep_awake_hold(awake, true, pool.runner());
        EXPECT_EQ(keep_awake_status(awake).count, 2u);
    }
    provider->open();
    pool.join();
    EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{1, true}));
    EXPECT_EQ(provider->asked(), 1);
    hold.release();
    pool.join();
    EXPECT_EQ(provider->released(), 1);
    EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{0, false}));

    // Every hold went before the answer: the guard goes back at once. A hold taken again while that
    // ask is out takes its answer, and the provider is asked once.
    {
        auto brief = keep_awake_hold(awake, true, pool.runner());
    }
    auto again = keep_awake_hold(awake, true, pool.runner());
    provider->open();
    pool.join();
    EXPECT_EQ(provider->asked(), 2);
    EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{1, true}));
    again.release();
    pool.join();
    {
        auto brief = keep_awake_hold(awake, true, pool.runner());
    }
    provider->open();
    pool.join();
    EXPECT_EQ(provider->asked(), 3);
    EXPECT_EQ(provider->released(), 3);
    EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{0, false}));

    // A runner that drops the ask unrun leaves the next first hold free to ask.
    {
        auto dropped = keep_awake_hold(awake, true, [](std::function<void()>) {});
    }
    auto last = keep_awake_hold(awake, true, pool.runner());
    provider->open();
    pool.join();
    EXPECT_EQ(provider->asked(), 4);
    EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{1, true}));
    last.release();
    pool.join();
    EXPECT_EQ(provider->released(), 4);
}

// A recording systemd-inhibit first on PATH: it writes its argv and pid, then runs the command it
// was given (so its pid is that of the "cat" holding the pipe).
class RecordingInhibit : public testing::Test {
protected:
    void SetUp() override {
        m_old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::filesystem::create_directories(bin());
        ::setenv("PATH", (bin().string() + ":" + m_old_path).c_str(), 1);
        ::setenv("INHIBIT_RECORD", record().c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", m_old_path.c_str(), 1);
        ::unsetenv("INHIBIT_RECORD");
    }
    void script(std::string const& body) {
        test::write_file(bin() / "systemd-inhibit", "#!/bin/sh\n" + body, true);
    }
    void recording() {
        script("printf '%s\\n' \"$@\" > \"$INHIBIT_RECORD.argv\"\necho $$ > \"$INHIBIT_RECORD.pid\"\n"
               "shift 4\nexec \"$@\"\n");
    }
    std::filesystem::path bin() const { return m_dir.path() / "bin"; }
    std::filesystem::path record() const { return m_dir.path() / "inhibit"; }
    std::string argv() const { return test::read_text(record().string() + ".argv"); }
    pid_t pid() const {
        std::ifstream in(record().string() + ".pid");
        pid_t p = 0;
        in >> p;
        return p;
    }
    // Gone: no such process, or one that has ended and waits to be reaped by whoever adopted it.
    static bool gone(pid_t p) {
        if (::kill(p, 0) != 0) return true;
        std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        return close == std::string::npos || (close + 2 < line.size() && line[close + 2] == 'Z');
    }
    static bool wait_gone(pid_t p) {
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if (gone(p)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    test::TempDir m_dir;
    std::string m_old_path;
};

TEST_F(RecordingInhibit, HoldsWhileCountedAndEndsAtZero) {
    recording();
    KeepAwake awake(system_awake_provider());
    auto hold = keep_awake_hold(awake, true);
    ASSERT_EQ(keep_awake_status(awake), (AwakeStatus{1, true}));
    EXPECT_EQ(argv(), "--what=sleep:idle\n--who=Palvenor Helper\n--why=Agents are working\n--mode=block\ncat\n");
    pid_t const holder = pid();
    ASSERT_GT(holder, 0);
    EXPECT_FALSE(gone(holder));
    auto second = keep_awake_hold(awake, true);
    hold.release();
    EXPECT_FALSE(gone(holder));  // one hold is still counted
    second.release();
    EXPECT_TRUE(wait_gone(holder));
    EXPECT_EQ(keep_awake_status(awake), (AwakeStatus{0, false}));
}

TEST_F(RecordingInhibit, AProgramThatEndsAtOnceIsAFailure) {
    script("echo 'Failed to inhibit: no bus' >&2\nexit 1\n");
    auto request = platform::request_awake();
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().text, "systemd-inhibit ended at once: Failed to inhibit: no bus");
}

TEST_F(RecordingInhibit, TheHoldEndsWithAKilledHolder) {
    recording();
    platform::ProcessOptions options;
    options.argv = {std::string(PALVENOR_BINARY_DIR) + "/tests/palvenor-awake-holder"};
    options.err = platform::Stdio::Null;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error().text;
    std::string out;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end;)
        if (platform::read_some(child->stdout_fd(), 1000ms, out) == platform::ReadState::End) break;
    ASSERT_EQ(out, "held\n");
    pid_t const holder = pid();
    ASSERT_FALSE(gone(holder));
    ::kill(child->pid(), SIGKILL);  // the holder alone, not its group
    ASSERT_TRUE(child->wait_for(20'000ms));
    EXPECT_TRUE(wait_gone(holder));
}

}  // namespace
}  // namespace palvenor::agent
