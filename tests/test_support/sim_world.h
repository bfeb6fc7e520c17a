#pragma once
// A simulated world for the agent host's code: the person's computers each run on an io_context of
// their own, and one thread runs them all, in a fixed order, under a simulated clock; the fake
// workspace answers their requests in that same thread. Nothing waits for real time: once no
// handler is ready anywhere, the clock moves to the next deadline a wait set. So a run depends only
// on what it is given (a seed's draws), never on the machine or its load, and the same seed gives
// the same run, event for event.
//
// Every wait of base/async.h goes by the clock (TimeSource); the records client reaches the
// workspace through `transport` (no socket), with the latencies, refusals and late landings the
// test draws.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "fakes/records.h"
#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/pb/records.h"
#include "test_support/run_async.h"

namespace palvenor::test {

using namespace std::chrono_literals;

// The simulated clock: a monotonic time that moves only when told, and a wall clock that goes with it.
class SimClock final : public agent::TimeSource {
public:
    explicit SimClock(std::int64_t wall_start_ms) : m_wall_start(wall_start_ms) {}
    agent::Clock::time_point now() override { return m_now; }
    std::int64_t wall_ms() override {
        return m_wall_start + std::chrono::duration_cast<std::chrono::milliseconds>(m_now - kStart).count();
    }
    void wake_at(agent::Clock::time_point deadline, std::weak_ptr<agent::detail::Parked> parked,
                 std::uint64_t arms) override {
        m_due.emplace(std::tuple{std::max(deadline, m_now), m_order++}, Due{std::move(parked), arms});
    }
    // How long the world has run.
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_now - kStart);
    }
    // Moves to the earliest deadline not past `limit` and wakes each waiter due then (posting the end
    // of its wait to its executor); false when there is none.
    bool advance(agent::Clock::time_point limit) {
        while (!m_due.empty()) {
            auto it = m_due.begin();
            auto const at = std::get<0>(it->first);
            if (at > limit) return false;
            auto const due = it->second;
            m_due.erase(it);
            auto parked = due.parked.lock();
            if (!parked || parked->arms != due.arms) continue;  // gone, or waiting for something else now
            m_now = std::max(m_now, at);
            asio::post(parked->timer.get_executor(), [parked] { parked->timer.cancel(); });
            return true;
        }
        return false;
    }
    agent::Clock::time_point start() const { return kStart; }

private:
    // Far from the steady clock's zero, so that "long ago" stays a time.
    static constexpr agent::Clock::time_point kStart = agent::Clock::time_point{} + std::chrono::hours(24 * 365);
    struct Due {
        std::weak_ptr<agent::detail::Parked> parked;
        std::uint64_t arms = 0;
    };
    std::int64_t const m_wall_start;
    agent::Clock::time_point m_now = kStart;
    std::uint64_t m_order = 0;
    std::map<std::tuple<agent::Clock::time_point, std::uint64_t>, Due> m_due;
};

// What happens to one request on its way: how long it takes there and back, and whether it is
// refused (a passing gateway failure) or answered as timed out while it still lands later.
struct SimPassage {
    std::chrono::milliseconds there{0}, back{0};
    bool refused = false;
    std::optional<std::chrono::milliseconds> lands_late;  // answered as lost at once, applied this much later
};

class SimWorld {
public:
    explicit SimWorld(std::int64_t wall_start_ms) : clock(wall_start_ms), m_scope(clock) {}
    SimWorld(SimWorld const&) = delete;
    SimWorld& operator=(SimWorld const&) = delete;
    ~SimWorld() = default;

    SimClock clock;

    // Runs `io` (a computer's runtime, which its owner keeps from running out of work) with the others,
    // after those attached before it, until it is detached (before it goes) or halted.
    void attach(asio::io_context& io) { m_runtimes.push_back(Runtime{&io, false}); }
    void detach(asio::io_context& io) {
        std::erase_if(m_runtimes, [&](Runtime const& r) { return r.io == &io; });
    }
    // A runtime whose computer was killed: none of its work runs any more.
    void halt(asio::io_context& io) {
        for (auto& r : m_runtimes)
            if (r.io == &io) r.halted = true;
    }
    bool halted(asio::io_context& io) const {
        for (auto const& r : m_runtimes)
            if (r.io == &io) return r.halted;
        return true;
    }
    // The world's own runtime: the test's timeline of events runs on it, before the computers'.
    asio::io_context& timeline() { return m_timeline.io; }

    // Runs every ready handler of every runtime that is not halted, the timeline's first, then in the
    // order made, until none is ready.
    void settle() {
        for (;;) {
            std::size_t ran = m_timeline.io.poll();
            for (std::size_t i = 0; i < m_runtimes.size(); ++i)
                if (!m_runtimes[i].halted) ran += m_runtimes[i].io->poll();
            if (ran == 0) return;
            m_handlers += ran;
            if (m_handlers > m_handler_limit) throw std::runtime_error("the world ran more handlers than its limit");
        }
    }
    // Runs until `done` holds (asked whenever the world is settled) or the clock would pass `until`;
    // whether `done` held.
    bool run_until(std::function<bool()> const& done, std::chrono::milliseconds until) {
        auto const limit = clock.start() + until;
        for (;;) {
            settle();
            if (done()) return true;
            if (!clock.advance(limit)) return done();
        }
    }
    // Runs `task` on `io` to its end and gives its result; throws when it does not end within
    // `limit` of simulated time.
    template <class T>
    T run(asio::io_context& io, agent::Task<T> task, std::chrono::milliseconds limit = 600'000ms) {
        auto const outcome = start_coroutine(io, std::move(task));
        run_until([&] { return outcome->finished; }, clock.elapsed() + limit);
        if (!outcome->finished) throw std::runtime_error("a step did not finish in its simulated time");
        return outcome->take();
    }
    void run(asio::io_context& io, agent::Task<void> task, std::chrono::milliseconds limit = 600'000ms) {
        (void)run(io, finished(std::move(task)), limit);
    }
    // Runs `fn` on the timeline at `at` of the world's time (at once when that has passed).
    void at(std::chrono::milliseconds at, std::function<void()> fn) {
        auto step = [](agent::Clock::time_point when, std::function<void()> fn) -> agent::Task<void> {
            co_await agent::sleep_until(when);
            fn();
        };
        asio::co_spawn(m_timeline.io, step(clock.start() + at, std::move(fn)), asio::detached);
    }

    // A records client's way to `api` in this world: each request passes as `passage` draws it (on the
    // calling runtime), and `seen` is told of each as the workspace answers it.
    using Seen = std::function<void(agent::HttpRequest const& request, fakes::RecordsApi::Exchanged const& answer)>;
    agent::PbTransport transport(fakes::RecordsApi& api, std::function<SimPassage(agent::HttpRequest const&)> passage,
                                 Seen seen) {
        return [&api, passage = std::move(passage), seen = std::move(seen)](
                   agent::HttpRequest request) -> agent::Task<std::expected<agent::PbExchange, agent::HttpError>> {
            auto const how = passage ? passage(request) : SimPassage{};
            auto answer_at_workspace = [&api, seen](agent::HttpRequest const& r) {
                auto target = r.url;
                if (auto const scheme = target.find("://"); scheme != std::string::npos)
                    target = target.substr(target.find('/', scheme + 3));
                std::vector<std::pair<std::string, std::string>> headers;
                for (auto const& h : r.headers) headers.emplace_back(h.name, h.value);
                auto answer = api.exchange(r.method, target, headers, r.body.value_or(""));
                if (seen) seen(r, answer);
                return answer;
            };
            if (how.refused) {
                co_await agent::sleep_for(how.there + how.back);
                co_return agent::PbExchange{503, R"({"code":503,"message":"Service unavailable.","data":{}})"};
            }
            if (how.lands_late) {
                auto land = [](agent::HttpRequest r, std::chrono::milliseconds after,
                               decltype(answer_at_workspace) answer) -> agent::Task<void> {
                    co_await agent::sleep_for(after);
                    (void)answer(r);
                };
                asio::co_spawn(co_await asio::this_coro::executor, land(request, *how.lands_late, answer_at_workspace),
                               asio::detached);
                co_await agent::sleep_for(how.there);
                co_return std::unexpected(agent::HttpError{agent::HttpFailure::Send, "timed out"});
            }
            co_await agent::sleep_for(how.there);
            auto answer = answer_at_workspace(request);
            co_await agent::sleep_for(how.back);
            co_return agent::PbExchange{static_cast<unsigned>(answer.status), std::move(answer.body)};
        };
    }

    std::uint64_t handlers_run() const { return m_handlers; }
    // The most handlers a run may take before it counts as a loop that never ends.
    void limit_handlers(std::uint64_t most) { m_handler_limit = most; }

private:
    static agent::Task<int> finished(agent::Task<void> task) {
        co_await std::move(task);
        co_return 0;
    }
    struct Runtime {
        asio::io_context* io = nullptr;
        bool halted = false;
    };
    struct Timeline {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    };
    agent::TimeSourceScope m_scope;
    Timeline m_timeline;
    std::vector<Runtime> m_runtimes;
    std::uint64_t m_handlers = 0;
    std::uint64_t m_handler_limit = 50'000'000;
};

}  // namespace palvenor::test
