#pragma once
// The realtime record feed: one task that keeps the records API's server-sent-events stream open,
// subscribes its client id to the topics, turns record changes into `RealtimeEvent` items on an
// unbounded channel, marks every fresh subscription with `Connected`, and reconnects by itself (a
// growing delay after failed attempts, a short one after a subscribed stream ends, a wall-clock jump
// or a long silence). Failures show only as reconnects; an unexpected one inside the feed also writes
// one log line.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include "helper/agent-host/src/base/async.h"
#include "helper/agent-host/src/pb/records.h"
#include "platform/json.h"

namespace palvenor::agent {

// Sent after every successful subscription that follows a "PB_CONNECT" event.
struct Connected {};

struct RecordChange {
    std::string collection;
    std::string action;
    json::Value record;
};

using RealtimeEvent = std::variant<Connected, RecordChange>;

struct SseEvent {
    std::string event;
    std::string data;
    bool operator==(SseEvent const&) const = default;
};

// Parser state of one connection.
struct SseParser {
    std::string buffer;      // decoded text not yet cut into lines
    std::string event;       // name of the event being collected
    std::vector<std::string> data_lines;
    std::string partial;     // the bytes of a character split at the end of the last piece
    std::size_t held = 0;    // bytes of the event being collected (data lines and buffer)
    bool overflow = false;   // the peer sent more than the cap without ending an event
};

// An event (or line) longer than this closes the connection.
inline constexpr std::size_t kSseEventCap = std::size_t{16} << 20;

// The events that `piece` completes, in stream order. Once `overflow` is set nothing more is parsed.
std::vector<SseEvent> parse_sse(SseParser& parser, std::string_view piece, std::size_t cap = kSseEventCap);

// Periods and limits of the feed, with their defaults.
struct RealtimeTimings {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds tick{15'000};
    std::chrono::milliseconds silence{330'000};
    std::chrono::milliseconds wall_jump{30'000};
    std::chrono::milliseconds first_delay{1'000};
    std::chrono::milliseconds max_delay{30'000};
    std::size_t event_cap = kSseEventCap;
};

// The clocks and the wait between connections; tests put their own in.
struct RealtimeClocks {
    std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
    // What the silence and the wall-clock jump are measured with (the ticks themselves keep time).
    std::function<std::chrono::steady_clock::time_point()> mono = [] { return std::chrono::steady_clock::now(); };
    std::function<Task<void>(std::chrono::milliseconds)> wait = [](std::chrono::milliseconds d) { return sleep_for(d); };
};

// The running feed. Releasing the handle (or abort()) stops the task at its next wait.
class RealtimeHandle {
public:
    RealtimeHandle() = default;
    RealtimeHandle(RealtimeHandle&&) noexcept = default;
    RealtimeHandle& operator=(RealtimeHandle&& other) noexcept {
        if (this != &other) {
            abort();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~RealtimeHandle() { abort(); }

    void abort();
    bool finished() const;

private:
    friend std::pair<RealtimeHandle, Channel<RealtimeEvent>::Receiver> spawn_realtime(
        asio::any_io_executor, std::shared_ptr<PbClient>, std::vector<std::string>, RealtimeTimings, RealtimeClocks);
    struct State;
    std::shared_ptr<State> m_state;
};

// Starts the feed task on `ex` (the agent host's runtime) and hands back its handle and the
// receiving end of its channel.
std::pair<RealtimeHandle, Channel<RealtimeEvent>::Receiver> spawn_realtime(asio::any_io_executor ex,
                                                                           std::shared_ptr<PbClient> client,
                                                                           std::vector<std::string> topics,
                                                                           RealtimeTimings timings = {},
                                                                           RealtimeClocks clocks = {});

// The task body; returns once the receiving end is gone.
Task<void> realtime_loop(std::shared_ptr<PbClient> client, std::vector<std::string> topics,
                         Channel<RealtimeEvent>::Sender sender, RealtimeTimings timings, RealtimeClocks clocks);

// Subscribes `client_id` to the topics; the session token current afterwards, or none on failure.
Task<std::optional<std::string>> realtime_subscribe(PbClient& client, std::string client_id,
                                                    std::vector<std::string> const& topics);

}  // namespace palvenor::agent
