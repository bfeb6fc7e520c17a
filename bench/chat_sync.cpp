// palvenor-bench-chat-sync: one chat sync pass over a thread of 2,000 stored messages of about 2 KB
// each whose one streaming message of about 100 KB keeps changing, as during a long answer. The
// workspace is an in-memory stand-in that answers every write at once (so only the agent host's own
// work is timed). It prints, over the rounds: the longest time any pass held the thread's state lock
// (measured from another thread that keeps trying the lock), the median and the largest processor
// time of one pass, and, beside them, the processor time of compacting and writing every message as
// a scan that compacts all messages under the lock would spend. A measurement, not a test.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "helper/agent-host/src/chat/history.h"
#include "helper/agent-host/src/chat/thread/sync.h"

using namespace palvenor;
using namespace palvenor::agent;

namespace {

// Answers every call at once (after one turn of the event loop), with made-up record ids.
class InstantRecords final : public ChatRecords {
public:
    Task<RecordsResult<std::vector<json::Value>>> recent_sessions(std::string) override {
        co_await yield();
        co_return std::vector<json::Value>{};
    }
    Task<RecordsResult<std::vector<json::Value>>> session_messages(std::string) override {
        co_await yield();
        co_return std::vector<json::Value>{};
    }
    Task<RecordsResult<json::Value>> read_record(std::string, std::string id, std::string) override {
        co_await yield();
        co_return json::Value{{"id", id}};
    }
    Task<RecordsResult<json::Value>> create_record(std::string, json::Value) override {
        co_await yield();
        co_return json::Value{{"id", next_id()}};
    }
    Task<RecordsResult<json::Value>> update_record(std::string, std::string id, json::Value) override {
        co_await yield();
        co_return json::Value{{"id", id}};
    }
    Task<RecordsResult<void>> delete_record(std::string, std::string) override {
        co_await yield();
        co_return RecordsResult<void>{};
    }
    Task<RecordsResult<std::vector<json::Value>>> batch_write(std::vector<BatchOp> ops) override {
        co_await yield();
        std::vector<json::Value> out;
        for (std::size_t i = 0; i < ops.size(); ++i) out.push_back(json::Value{{"id", next_id()}});
        co_return out;
    }

private:
    static Task<bool> yield() {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return true;
    }
    std::string next_id() { return "r" + std::to_string(++m_ids); }
    std::uint64_t m_ids = 0;
};

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string text_of(std::size_t bytes, char seed) {
    std::string s;
    s.reserve(bytes);
    while (s.size() < bytes) {
        s += "The quick brown fox jumps over the lazy dog ";
        s.back() = seed;
    }
    s.resize(bytes);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    std::size_t const count = 2000;

    asio::io_context io;
    auto thread = chat_thread_new(std::make_shared<InstantRecords>(), "bench-device", {},
                                  std::make_shared<CreateBudget>(std::chrono::milliseconds(1), 1'000'000));
    auto run = [&](auto task) {
        auto done = asio::co_spawn(io, std::move(task), asio::use_future);
        io.restart();
        io.run();
        return done.get();
    };
    run([](ThreadHandle t, std::size_t n) -> Task<bool> {
        auto locked = co_await lock_thread(t);
        locked->ready = true;
        locked->user = "u";
        locked->session_id = "session";
        for (std::size_t i = 0; i < n; ++i) {
            json::Value m = {{"cid", "m" + std::to_string(i)},
                             {"role", i % 2 == 0 ? "user" : "assistant"},
                             {"kind", i % 2 == 0 ? "" : "text"},
                             {"content", text_of(2000, static_cast<char>('a' + i % 26))},
                             {"extra_note", i}};
            locked->messages.push_back(std::move(m));
        }
        json::Value streaming = {{"cid", "streaming"}, {"role", "assistant"}, {"kind", "text"},
                                 {"content", text_of(100'000, 'z')}, {"streaming", true}};
        locked->messages.push_back(std::move(streaming));
        co_return true;
    }(thread, count));

    auto pass = [&] {
        return run([](ThreadHandle t) -> Task<bool> {
            auto guard = t->sync_lock.try_lock();
            auto r = co_await sync_chat_session(t);
            co_return r.has_value();
        }(thread));
    };
    if (!pass()) return 1;  // the first pass stores everything

    // The lock watcher, on a thread and event loop of its own: it takes and at once releases the
    // state lock again and again; the longest it ever waited is the longest hold of a pass.
    std::atomic<bool> stop{false};
    std::atomic<long long> longest_ns{0};
    std::thread watcher([&] {
        asio::io_context own;
        auto done = asio::co_spawn(own, [](ThreadHandle t, std::atomic<bool>& halt, std::atomic<long long>& longest) -> Task<bool> {
            while (!halt.load()) {
                auto const before = std::chrono::steady_clock::now();
                {
                    auto locked = co_await lock_thread(t);
                }
                auto const waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count();
                if (waited > longest.load()) longest.store(waited);
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            co_return true;
        }(thread, stop, longest_ns), asio::use_future);
        own.run();
        (void)done.get();
    });

    std::vector<double> cpu;
    for (int r = 0; r < rounds; ++r) {
        run([](ThreadHandle t, int round) -> Task<bool> {
            auto locked = co_await lock_thread(t);
            auto& m = locked->messages.back();
            m["content"] = m["content"].get<std::string>().substr(0, 99'000) + text_of(1000, static_cast<char>('a' + round % 26));
            locked->last_full_write = Clock::now();  // the streaming form, as between full writes
            co_return true;
        }(thread, r));
        double const start = thread_cpu_ms();
        if (!pass()) return 1;
        cpu.push_back(thread_cpu_ms() - start);
    }
    stop.store(true);
    watcher.join();

    // What a scan that compacts and writes every message under the lock spends.
    std::vector<json::Value> messages = run([](ThreadHandle t) -> Task<std::vector<json::Value>> {
        auto locked = co_await lock_thread(t);
        co_return locked->messages;
    }(thread));
    double const all_start = thread_cpu_ms();
    std::size_t bytes = 0;
    for (auto const& m : messages) bytes += json_text(compact_history(m, kStoredBudget)).size();
    double const all_ms = thread_cpu_ms() - all_start;

    std::sort(cpu.begin(), cpu.end());
    std::printf("chat sync pass, %zu messages (%.1f MiB stored), one 100 KB streaming message changing, %d rounds\n",
                messages.size(), static_cast<double>(bytes) / (1 << 20), rounds);
    std::printf("  state lock held    at most %.3f ms\n", static_cast<double>(longest_ns.load()) / 1e6);
    std::printf("  pass CPU           median %.3f ms, max %.3f ms\n", cpu[cpu.size() / 2], cpu.back());
    std::printf("  every message compacted and written: %.3f ms\n", all_ms);
    return 0;
}
