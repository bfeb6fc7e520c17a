/*
 * Turns a long-lived HTTP response into typed events on a channel, and starts over whenever that
 * response ends. realtime_loop calls run_connection once per connection; this pulls body pieces,
 * hands them to parse_sse and sends on what comes out. Characters and lines cut between two pieces
 * wait in the connection's SseParser. The outcome of a connection decides only how long the loop
 * waits before the next one, or that it stops. RealtimeHandle reaches the running task through a
 * shared State, which holds the stop signal and the finished flag.
 */
#include "helper/agent-host/src/pb/realtime.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include <asio/post.hpp>

#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

// How many bytes at the end of `s` begin a UTF-8 character that is not complete yet.
std::size_t incomplete_tail(std::string_view s) {
    // Walks back over at most three continuation bytes to the lead byte, whose value gives the
    // full length. A piece ending in E2 82 finds E2 at back = 2 with need = 3, so 2 bytes are held
    // over; after E2 82 AC it is 0. Without a lead byte in reach nothing is held, and the lossy
    // decoder deals with the bytes.
    std::size_t const n = s.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

// An event's data as JSON; discarded when it is not JSON.
json::Value parse_data(std::string const& data) { return json::parse_or_discarded(data); }

// Lines gather in the parser until a blank one completes the event and resets the collecting
// state. The line comes without its line feed; carriage returns at its end are dropped here, so
// CRLF streams work too.
void take_line(SseParser& p, std::string line, std::vector<SseEvent>& out) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        // An event with a name but no data still counts, with empty data; blank lines with nothing
        // collected produce no event.
        if (!p.data_lines.empty() || !p.event.empty()) {
            std::string data;
            for (std::size_t i = 0; i < p.data_lines.size(); ++i) {
                if (i) data += '\n';
                data += p.data_lines[i];
            }
            out.push_back({std::move(p.event), std::move(data)});
        }
        p.event.clear();
        p.data_lines.clear();
        p.held = 0;
        return;
    }
    // A line starting with a colon is a comment. It yields no event, but its bytes still reset the
    // silence clock in run_connection.
    if (line.front() == ':') return;
    auto colon = line.find(':');
    // Without a colon, find gives npos, so the whole line is the field name and the value stays
    // empty.
    std::string field = line.substr(0, colon);
    std::string value;
    if (colon != std::string::npos) {
        value = line.substr(colon + 1);
        // Only one space belongs to the syntax: "data:  x" keeps " x".
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    }
    if (field == "data") {
        // The extra 1 stands for the line feed that joins data lines, so even empty data lines
        // count towards the cap.
        p.held += value.size() + 1;
        p.data_lines.push_back(std::move(value));
    } else if (field == "event") {
        p.event = std::move(value);
    }
}

}  // namespace

std::vector<SseEvent> parse_sse(SseParser& p, std::string_view piece, std::size_t cap) {
    std::vector<SseEvent> out;
    // Overflow is final for a parser; run_connection begins each connection with a new one.
    if (p.overflow) return out;
    std::string bytes = std::move(p.partial);
    bytes.append(piece);
    std::size_t const tail = incomplete_tail(bytes);
    // Held back undecoded: decoding half a character now would turn it into replacement characters
    // for good.
    p.partial = bytes.substr(bytes.size() - tail);
    bytes.resize(bytes.size() - tail);
    // What the buffer held already has no line end (every line was cut last time): only the new
    // text is searched, so a long line costs its length once, not once per piece.
    std::size_t search = p.buffer.size();
    p.buffer += text::decode_utf8_lossy(bytes);
    std::size_t start = 0;
    for (;;) {
        auto nl = p.buffer.find('\n', search);
        if (nl == std::string::npos) break;
        take_line(p, p.buffer.substr(start, nl - start), out);
        start = nl + 1;
        search = start;
        // Events completed before the overflow are still in `out`, and the caller gets them.
        if (p.held > cap) {
            p.overflow = true;
            return out;
        }
    }
    // Cut once after the loop, so the rest of the buffer moves once per piece and not once per
    // line.
    p.buffer.erase(0, start);
    // An unfinished line counts together with the data lines before it: with a cap of 10, held = 6
    // and 5 buffered bytes overflow.
    if (p.buffer.size() + p.held > cap) p.overflow = true;
    return out;
}

Task<std::optional<std::string>> realtime_subscribe(PbClient& client, std::string client_id,
                                                    std::vector<std::string> const& topics) {
    json::Value body = json::Value::object();
    body["clientId"] = std::move(client_id);
    body["subscriptions"] = topics;
    auto answer = co_await pb_request(client, Method::Post, "/api/realtime", std::move(body));
    if (!answer) co_return std::nullopt;
    // Read after the request, since pb_request may have renewed the session on the way.
    co_return (co_await pb_session(client)).token;
}

namespace {

// How a connection ended, as realtime_loop needs it: Reset reconnects after the first delay,
// BackOff after a doubled one, End finishes the feed.
enum class ConnectionOutcome { Reset, BackOff, End };

// One connection from the stream request to its end.
Task<ConnectionOutcome> run_connection(std::shared_ptr<PbClient> const& client,
                                       std::vector<std::string> const& topics,
                                       Channel<RealtimeEvent>::Sender const& sender, RealtimeTimings const& t,
                                       RealtimeClocks const& clocks) {
    using Mono = std::chrono::steady_clock;
    // exchange_limit stays unset, because a healthy stream has no end; the silence check below
    // finds a dead one instead.
    HttpSettings settings;
    settings.user_agent = std::string(kPbUserAgent);
    settings.connect_limit = t.connect;
    // What may wait while the feed is busy elsewhere; past it the transfer pauses until the feed reads.
    settings.body_cap = 2 * t.event_cap + (std::size_t{64} << 10);
    auto http = HttpClient::build(std::move(settings));
    if (!http) co_return ConnectionOutcome::BackOff;
    HttpRequest request;
    request.method = "GET";
    request.url = client->base() + "/api/realtime";
    request.headers.push_back(HttpHeader{"Accept", "text/event-stream"});
    auto answer = co_await (*http)->send(std::move(request));
    if (!answer || answer->status() < 200 || answer->status() > 299) co_return ConnectionOutcome::BackOff;

    SseParser parser;
    std::string client_id;
    // Empty until the first subscription succeeds, which is how `ended` tells a stream that worked
    // (short delay) from a failed attempt (growing delay).
    std::string subscribed_token;
    auto last_tick_wall = clocks.wall();
    auto last_tick_mono = clocks.mono();
    auto last_bytes = last_tick_mono;
    // Taken from the real steady clock, not from `clocks`, because next_piece measures its
    // deadline against it.
    auto next_tick = Mono::now() + t.tick;
    auto ended = [&] {
        return subscribed_token.empty() ? ConnectionOutcome::BackOff : ConnectionOutcome::Reset;
    };

    for (;;) {
        auto piece = co_await answer->next_piece(next_tick);
        if (!piece) {
            if (piece.error().kind == HttpFailure::TooLarge)
                host_log("[palvenor agent] realtime: the workspace sent more than the stream allows; reconnecting");
            co_return ended();
        }
        if (piece->kind == PieceKind::End) co_return ended();
        if (piece->kind == PieceKind::Data) {
            last_bytes = clocks.mono();
            auto events = parse_sse(parser, piece->bytes, t.event_cap);
            for (auto& ev : events) {
                if (ev.event == "PB_CONNECT") {
                    // Cleared first, so an event without a usable id cannot leave the previous one
                    // in place.
                    client_id.clear();
                    auto data = parse_data(ev.data);
                    if (data.is_object()) {
                        auto it = data.find("clientId");
                        if (it != data.end() && it->is_string()) client_id = it->get<std::string>();
                    }
                    auto token = co_await realtime_subscribe(*client, client_id, topics);
                    if (!token) co_return ConnectionOutcome::BackOff;
                    subscribed_token = std::move(*token);
                    // Sent before the remaining events of this batch are handled, so the receiver
                    // sees the marker ahead of the changes that follow it.
                    if (!sender.send(Connected{})) co_return ConnectionOutcome::End;
                    continue;
                }
                // The name up to the first slash: "tasks/abc" gives "tasks", and a name without a
                // slash is taken whole.
                std::string collection = ev.event.substr(0, ev.event.find('/'));
                if (collection.empty()) continue;
                auto data = parse_data(ev.data);
                // Data that is not JSON is skipped. JSON that is not an object still yields a
                // change, with an empty action and a null record.
                if (data.is_discarded()) continue;
                RecordChange change{std::move(collection), std::string(), nullptr};
                if (data.is_object()) {
                    auto action = data.find("action");
                    if (action != data.end() && action->is_string()) change.action = action->get<std::string>();
                    auto record = data.find("record");
                    if (record != data.end()) change.record = *record;
                }
                if (!sender.send(std::move(change))) co_return ConnectionOutcome::End;
            }
            // Looked at only after the loop above, so the events completed before the overflow are
            // delivered first.
            if (parser.overflow) {
                host_log(fmt::format("[palvenor agent] realtime: the workspace sent an event of more than {} bytes; "
                                     "reconnecting",
                                     t.event_cap));
                co_return ended();
            }
            // next_tick is left alone, so steady traffic does not put off the checks below.
            continue;
        }
        // A tick.
        next_tick += t.tick;
        // Without traffic no send would reveal that the receiver is gone; this check does.
        if (!sender.receiver_alive()) co_return ConnectionOutcome::End;
        auto const wall_now = clocks.wall();
        auto const mono_now = clocks.mono();
        // A wall clock set back counts as no time passed, not as a jump.
        auto const wall = wall_now > last_tick_wall ? wall_now - last_tick_wall : std::chrono::system_clock::duration::zero();
        auto const mono = mono_now - last_tick_mono;
        last_tick_wall = wall_now;
        last_tick_mono = mono_now;
        // With the default 30 s allowance, 120 s of wall time against 15 s of steady time is a
        // jump (120 > 45), as after a sleep in which the steady clock stood still.
        if (wall > std::chrono::duration_cast<std::chrono::system_clock::duration>(mono + t.wall_jump))
            co_return ConnectionOutcome::Reset;
        if (mono_now - last_bytes > t.silence) co_return ConnectionOutcome::Reset;
        if (!client_id.empty()) {
            // Another request may have renewed the session since. The same client id is then
            // subscribed again under the new token, without a second Connected.
            auto current = (co_await pb_session(*client)).token;
            if (current != subscribed_token) {
                auto token = co_await realtime_subscribe(*client, client_id, topics);
                if (!token) co_return ConnectionOutcome::BackOff;
                subscribed_token = std::move(*token);
            }
        }
    }
}

}  // namespace

Task<void> realtime_loop(std::shared_ptr<PbClient> client, std::vector<std::string> topics,
                         Channel<RealtimeEvent>::Sender sender, RealtimeTimings timings, RealtimeClocks clocks) {
    std::chrono::milliseconds delay = timings.first_delay;
    for (;;) {
        // Stays BackOff when run_connection throws, so an exception counts as a failed attempt.
        ConnectionOutcome outcome = ConnectionOutcome::BackOff;
        try {
            outcome = co_await run_connection(client, topics, sender, timings, clocks);
        } catch (std::system_error const& e) {
            // Must leave the loop: swallowed here, a stop request would only cause a reconnect.
            if (is_cancellation(e.code())) throw;  // the feed is being stopped
            host_log(fmt::format("[palvenor agent] realtime: the feed failed ({}); reconnecting", e.what()));
        } catch (std::exception const& e) {
            host_log(fmt::format("[palvenor agent] realtime: the feed failed ({}); reconnecting", e.what()));
        }
        if (outcome == ConnectionOutcome::End) co_return;
        // Doubled before the wait: with the defaults, failures in a row wait 2, 4, 8, 16, then 30
        // s, and a Reset waits 1 s.
        delay = outcome == ConnectionOutcome::Reset ? timings.first_delay
                                                    : std::min(delay * 2, timings.max_delay);
        if (!sender.receiver_alive()) co_return;
        co_await clocks.wait(delay);
    }
}

// Shared by the handle, a posted abort and the task's end callback, so the signal outlives a
// handle that is released early.
struct RealtimeHandle::State {
    asio::any_io_executor ex;
    asio::cancellation_signal signal;
    std::atomic<bool> done{false};
    std::atomic<bool> aborted{false};
};

void RealtimeHandle::abort() {
    // A default or moved-from handle has no state; the exchange lets only the first call post.
    if (!m_state || m_state->aborted.exchange(true)) return;
    // The signal is emitted on the task's executor, not on the caller's thread, because asio's
    // cancellation signals are not thread-safe.
    asio::post(m_state->ex, [state = m_state] {
        if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool RealtimeHandle::finished() const { return m_state && m_state->done; }

std::pair<RealtimeHandle, Channel<RealtimeEvent>::Receiver> spawn_realtime(asio::any_io_executor ex,
                                                                           std::shared_ptr<PbClient> client,
                                                                           std::vector<std::string> topics,
                                                                           RealtimeTimings timings,
                                                                           RealtimeClocks clocks) {
    auto [tx, rx] = Channel<RealtimeEvent>::make();
    RealtimeHandle handle;
    handle.m_state = std::make_shared<RealtimeHandle::State>();
    handle.m_state->ex = ex;
    auto state = handle.m_state;
    start_detached(ex, "realtime feed",
                   realtime_loop(std::move(client), std::move(topics), std::move(tx), timings, std::move(clocks)),
                   {.stop = state->signal.slot(), .ended = [state] { state->done = true; }});
    return {std::move(handle), std::move(rx)};
}

}  // namespace palvenor::agent
