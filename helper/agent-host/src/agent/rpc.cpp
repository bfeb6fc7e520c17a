/*
 * Exchanges JSON messages, one a line, with an adapter process over its input and output pipes. A
 * detached reader cuts the output into lines and routes each one: a response wakes the request
 * registered under its id, permissions, form questions and updates go to the host as events, and
 * other requests are answered directly. Outgoing lines take turns under one lock. Callers and
 * reader share tables guarded by mutexes. Both an expired write limit and the end of the output
 * lead to `close_conn`, which works once, drops the waiting requests and sends the closing event.
 */
#include "helper/agent-host/src/agent/rpc.h"

#include <array>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "helper/agent-host/src/base/background.h"
#include "helper/agent-host/src/base/host_log.h"
#include "platform/signals.h"
#include "platform/text.h"

namespace palvenor::agent {

namespace {

constexpr std::string_view kStreamClosed = "agent stream closed";
constexpr std::string_view kNotRunning = "agent is not running";
constexpr std::string_view kExited = "agent exited before responding";
constexpr std::string_view kInvalidUtf8 = "the output is not valid UTF-8";

json::Value param_or_null(json::Value const& params, char const* key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? json::Value(nullptr) : *it;
}

std::string text_param(json::Value const& params, char const* key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The adapter's standard input.
class PipeSink final : public ByteSink {
public:
    explicit PipeSink(asio::posix::stream_descriptor pipe) : m_pipe(std::move(pipe)) {}
    Task<std::expected<void, Error>> write_all(std::string_view text, std::string_view end) override {
        // Both parts go out in one gathered write without being copied, so the caller keeps `text`
        // and `end` alive until this returns.
        std::array<asio::const_buffer, 2> buffers{asio::buffer(text), asio::buffer(end)};
        std::error_code ec;
        // Not tied to the caller's cancellation: a line is always written whole.
        co_await asio::async_write(m_pipe, buffers,
                                   asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                                asio::redirect_error(asio::use_awaitable, ec)));
        if (ec) co_return fail(ec.message());
        co_return std::expected<void, Error>{};
    }
    void abort() override {
        std::error_code ignored;
        // Closing the pipe makes a write under way finish with an error, which is what frees a
        // writer stuck on a full pipe.
        m_pipe.close(ignored);
    }

private:
    asio::posix::stream_descriptor m_pipe;
};

void remove_pending(RpcConn& conn, std::uint64_t id) {
    // Declared before the lock, so it is destroyed after the unlock and whatever its end sets off
    // cannot meet the held mutex.
    ReplySlot::Sender dropped;
    std::lock_guard lock(conn.pending->mutex);
    auto it = conn.pending->map.find(id);
    if (it == conn.pending->map.end()) return;
    dropped = std::move(it->second);
    conn.pending->map.erase(it);
}

}  // namespace

json::Value pending_permission(std::string const& request_id, json::Value const& params) {
    json::Value o = json::Value::object();
    o["requestId"] = request_id;
    o["sessionId"] = param_or_null(params, "sessionId");
    o["toolCall"] = param_or_null(params, "toolCall");
    o["options"] = param_or_null(params, "options");
    return o;
}

json::Value pending_question(std::string const& request_id, json::Value const& params) {
    json::Value o = json::Value::object();
    o["requestId"] = request_id;
    for (char const* key : {"sessionId", "toolCallId", "message", "requestedSchema", "_meta"})
        o[key] = param_or_null(params, key);
    return o;
}

// The answer can be out of date at once, so callers that then wait or register something test
// again afterwards.
bool rpc_alive(RpcConn const& conn) { return conn.alive->load(); }

// While a session is marked, `route_notification` drops its updates. Marks are not counted: two
// marks are ended by one unmark.
void mark_session_loading(RpcConn& conn, std::string_view session_id) {
    std::lock_guard lock(conn.loading.mutex);
    conn.loading.map.emplace(session_id);
}

void unmark_session_loading(RpcConn& conn, std::string_view session_id) {
    std::lock_guard lock(conn.loading.mutex);
    conn.loading.map.erase(std::string(session_id));
}

// The ready mark is not used up by `wait_mcp_ready`, so it has to be removed before a new wait for
// the same session can mean a new signal.
void forget_mcp_ready(RpcConn& conn, std::string_view session_id) {
    std::lock_guard lock(conn.mcp_ready.mutex);
    conn.mcp_ready.map.erase(std::string(session_id));
}

// True once the session is marked ready, even if the connection has closed since; false at the
// deadline or on a closed connection. A signal may concern another session, hence the loop.
Task<bool> wait_mcp_ready(RpcConn& conn, std::string session_id, Clock::duration limit) {
    auto const deadline = Clock::now() + limit;
    for (;;) {
        // Listen before the test, so that a signal after the test is not missed.
        auto registration = co_await conn.mcp_notify.listen();
        {
            std::lock_guard lock(conn.mcp_ready.mutex);
            if (conn.mcp_ready.map.contains(session_id)) co_return true;
        }
        if (!rpc_alive(conn)) co_return false;
        if (!co_await registration.wait_until(deadline)) co_return false;
    }
}

namespace {
std::vector<std::string> keys_of(RpcConn::OpenTable& table) {
    std::lock_guard lock(table.mutex);
    std::vector<std::string> keys;
    keys.reserve(table.map.size());
    for (auto const& [key, id] : table.map) keys.push_back(key);
    return keys;
}
}  // namespace

std::vector<std::string> pending_permissions(RpcConn& conn) { return keys_of(*conn.permissions); }
std::vector<std::string> pending_elicitations(RpcConn& conn) { return keys_of(*conn.questions); }

void close_conn(RpcConn& conn, std::string_view reason) {
    // The first caller wins and its reason is the one reported. The flag falls before the table is
    // emptied, so a request that registers after the swap sees it in its second test and removes
    // itself.
    if (!conn.alive->exchange(false)) return;
    {
        // The reply slots are dropped outside the lock; each waiter then learns that the adapter exited.
        std::unordered_map<std::uint64_t, ReplySlot::Sender> dropped;
        {
            std::lock_guard lock(conn.pending->mutex);
            dropped.swap(conn.pending->map);
        }
    }
    {
        std::lock_guard lock(conn.permissions->mutex);
        conn.permissions->map.clear();
        conn.permission_sessions.clear();
    }
    {
        std::lock_guard lock(conn.questions->mutex);
        conn.questions->map.clear();
        conn.question_sessions.clear();
    }
    // Wakes `wait_mcp_ready`, which then finds the connection closed and gives up before its
    // deadline.
    conn.mcp_notify.notify_all();
    conn.events.send(Closed{conn.generation, std::string(reason)});
}

bool is_form_elicitation(json::Value const& params) {
    if (!params.is_object()) return false;
    // A missing mode, or one that is not a string, counts as a form.
    if (auto mode = params.find("mode"); mode != params.end() && mode->is_string() && *mode != "form") return false;
    auto schema = params.find("requestedSchema");
    return schema != params.end() && schema->is_object();
}

std::vector<std::string> idle_entries(std::vector<IdleEntry> const& entries, std::chrono::nanoseconds limit) {
    std::vector<std::string> ids;
    for (auto const& e : entries)
        if (!e.busy && e.idle >= limit) ids.push_back(e.session_id);
    return ids;
}

// Sends one message as a line. `text` must hold no line feed, since the receiver would see two
// messages; "\n" is added here.
Task<std::expected<void, Error>> rpc_write_line(RpcConn& conn, std::string text) {
    auto guard = co_await conn.writer_lock.lock();
    // Waiting for the lock may have outlasted the connection (a write before this one ran into the limit).
    if (!rpc_alive(conn)) co_return fail(std::string(kNotRunning));
    // The watch outlives this call when it ends first; `state` tells a late expiry that it is too late.
    struct Watch {
        bool finished = false;
        bool expired = false;
    };
    auto state = std::make_shared<Watch>();
    // Created after the lock is held, so the limit covers this write and not the wait for those
    // before it.
    asio::steady_timer watch(co_await asio::this_coro::executor, conn.write_limit);
    watch.async_wait([state, &conn](std::error_code ec) {
        // `finished` is tested before `conn` is touched, because the reference may no longer be
        // good once the write has ended.
        if (ec || state->finished) return;
        // Set before the abort, so the writer that wakes with an error can report the real cause.
        state->expired = true;
        host_log("[palvenor agent] the agent stopped reading its input; closing the connection");
        conn.writer->abort();
        close_conn(conn, kStreamClosed);
    });
    auto written = co_await conn.writer->write_all(text, "\n");
    state->finished = true;
    watch.cancel();
    guard.release();
    if (state->expired) co_return fail("agent write failed: the agent stopped reading its input");
    if (!written) co_return fail(fmt::format("agent write failed: {}", written.error().text));
    co_return std::expected<void, Error>{};
}

// Sends a request and waits for its reply. The shared pointer keeps the connection alive while
// this waits, and each way out leaves no entry in the pending table. Without a deadline only a
// reply, a close or a cancellation ends the wait.
Task<std::expected<json::Value, Error>> rpc_request(std::shared_ptr<RpcConn> conn, std::string method,
                                                    json::Value params,
                                                    std::optional<Clock::duration> deadline) {
    if (!rpc_alive(*conn)) co_return fail(std::string(kNotRunning));
    auto const id = conn->next_id.fetch_add(1);
    auto [reply_tx, reply] = ReplySlot::make();
    {
        // Registered before the line is written, because the reader may meet the reply before the
        // write has returned here.
        std::lock_guard lock(conn->pending->mutex);
        conn->pending->map.emplace(id, std::move(reply_tx));
    }
    // The connection may have closed between the first test and the registration; nothing would
    // answer the request then.
    if (!rpc_alive(*conn)) {
        remove_pending(*conn, id);
        co_return fail(std::string(kExited));
    }
    // A caller cancelled while it waits leaves nothing behind: the request leaves the table.
    struct Forget {
        RpcConn& conn;
        std::uint64_t id;
        ~Forget() { remove_pending(conn, id); }
    } const forget{*conn, id};
    auto written = co_await rpc_write_line(*conn, rpc_request_line(id, method, std::move(params)));
    if (!written) {
        remove_pending(*conn, id);
        co_return std::unexpected(written.error());
    }
    std::optional<ReplyOutcome> outcome;
    if (deadline) {
        // The deadline counts from the end of the write, which has its own limit. A reply that
        // comes later finds no entry and is dropped.
        auto received = co_await reply.receive_until(Clock::now() + *deadline);
        if (received.timed_out) {
            remove_pending(*conn, id);
            co_return fail(fmt::format("{} timed out", method));
        }
        outcome = std::move(received.item);
    } else {
        outcome = co_await reply.receive();
    }
    if (!outcome) co_return fail(std::string(kExited));
    if (auto* error = std::get_if<RpcError>(&*outcome)) co_return std::unexpected(Error{rpc_error_text(*error)});
    co_return std::move(std::get<json::Value>(*outcome));
}

Task<std::expected<void, Error>> rpc_notify(std::shared_ptr<RpcConn> conn, std::string method,
                                            json::Value params) {
    if (!rpc_alive(*conn)) co_return fail(std::string(kNotRunning));
    co_return co_await rpc_write_line(*conn, rpc_notification_line(method, std::move(params)));
}

namespace {

// What one line asks of the reader once it has been routed: nothing more, or an answer to write.
using Answer = std::optional<std::string>;

// Gives the line to write back, or nothing when the host has to answer later: permissions and form
// questions are noted in their tables for that.
Answer route_request(RpcConn& conn, RpcRequest& request) {
    if (request.method == "session/request_permission") {
        // The id's JSON text is the key, so the number 7 and the string "7" stay apart; the map
        // keeps the id itself in its own type.
        auto request_id = compact_json(request.id);
        {
            std::lock_guard lock(conn.permissions->mutex);
            conn.permissions->map.insert_or_assign(request_id, request.id);
            conn.permission_sessions.insert_or_assign(request_id, text_param(request.params, "sessionId"));
        }
        // The entry is in place before the host hears of it, so an immediate answer finds it.
        conn.events.send(Permission{pending_permission(request_id, request.params)});
        return std::nullopt;
    }
    if (request.method == "elicitation/create") {
        if (is_form_elicitation(request.params)) {
            auto request_id = compact_json(request.id);
            {
                std::lock_guard lock(conn.questions->mutex);
                conn.questions->map.insert_or_assign(request_id, request.id);
                conn.question_sessions.insert_or_assign(request_id, text_param(request.params, "sessionId"));
            }
            conn.events.send(Question{pending_question(request_id, request.params)});
            return std::nullopt;
        }
        // Other kinds of question are declined at once, so the adapter is not left without an
        // answer.
        json::Value decline = json::Value::object();
        decline["action"] = "decline";
        return rpc_result_line(request.id, std::move(decline));
    }
    // JSON-RPC's code for a method that is not known.
    return rpc_error_line(request.id, -32601, fmt::format("client does not support {}", request.method));
}

// Methods other than the two handled here are ignored without a log line.
void route_notification(RpcConn& conn, RpcNotification& note) {
    if (note.method == "session/update") {
        bool loading = false;
        {
            std::lock_guard lock(conn.loading.mutex);
            loading = !conn.loading.map.empty() && conn.loading.map.contains(text_param(note.params, "sessionId"));
        }
        if (loading || is_model_too_new_message(note.params)) return;
        conn.events.send(SessionUpdate{std::move(note.params)});
        return;
    }
    if (note.method == kGrokMcpInitialized) {
        if (!note.params.is_object()) return;
        auto it = note.params.find("sessionId");
        if (it == note.params.end() || !it->is_string()) return;
        {
            std::lock_guard lock(conn.mcp_ready.mutex);
            // The mark is set before the signal, so a waiter that is woken finds it.
            conn.mcp_ready.map.insert(it->get<std::string>());
        }
        conn.mcp_notify.notify_all();
    }
}

void route_response(RpcConn& conn, RpcResponse& response) {
    ReplySlot::Sender slot;
    {
        std::lock_guard lock(conn.pending->mutex);
        auto it = conn.pending->map.find(response.id);
        // A reply to a request that timed out or was cancelled ends here, as does a second reply
        // to the same id.
        if (it == conn.pending->map.end()) return;
        slot = std::move(it->second);
        conn.pending->map.erase(it);
    }
    slot.send(std::move(response.outcome));
}

// Parsing decides where a line goes. Text that is no message is logged after `redact_secrets`,
// blank lines are skipped, and neither ends the connection.
Answer route_line(RpcConn& conn, std::string_view line) {
    auto message = parse_rpc_message(line);
    if (!message) {
        auto const trimmed = text::trim_white_space(line);
        if (!trimmed.empty()) host_log("[palvenor agent] non-protocol output: " + redact_secrets(trimmed));
        return std::nullopt;
    }
    if (auto* response = std::get_if<RpcResponse>(&*message)) {
        route_response(conn, *response);
        return std::nullopt;
    }
    if (auto* note = std::get_if<RpcNotification>(&*message)) {
        route_notification(conn, *note);
        return std::nullopt;
    }
    return route_request(conn, std::get<RpcRequest>(*message));
}

// What one whole line (its LF already cut) leads to: an error that ends the reading, or an answer.
struct Handled {
    std::optional<std::string> error;
    Answer answer;
};

Handled handle_line(RpcConn& conn, std::string_view line) {
    // An adapter that ends lines with CR LF is accepted too: "{}\r" becomes "{}".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Unlike a line that does not parse, invalid UTF-8 ends the reading and so the connection.
    if (!text::is_valid_utf8(line)) return {std::string(kInvalidUtf8), std::nullopt};
    return {std::nullopt, route_line(conn, line)};
}

}  // namespace

namespace {

// The reader's side of the exit watch. Once the adapter's process has ended its output is read on
// for `RpcLimits::after_exit`; then the read under way is cancelled, and from there on only what is
// already in the pipe is taken. Armed once per connection, so that a read costs no more than the read.
struct ExitLimit {
    explicit ExitLimit(asio::posix::stream_descriptor& pipe) : pipe(pipe), timer(pipe.get_executor()) {}
    asio::posix::stream_descriptor& pipe;
    asio::steady_timer timer;
    bool passed = false;  // the time after the exit is up
};

// Starts the limit's clock when the adapter's process ends. The handlers run on the reader's executor
// and do nothing once the reader is gone (it owns the limit).
void arm_exit_limit(RpcConn& conn, std::shared_ptr<ExitLimit> const& limit, Clock::duration after_exit) {
    conn.exited.on_set(limit->pipe.get_executor(), [weak = std::weak_ptr(limit), after_exit] {
        auto const armed = weak.lock();
        if (!armed) return;
        armed->timer.expires_after(after_exit);
        armed->timer.async_wait([weak](std::error_code ec) {
            auto const expired = weak.lock();
            if (ec || !expired) return;
            // Set before the cancel, so the aborted read can tell that the limit caused it. With
            // no read under way the cancel does nothing, and the flag alone stops the next wait.
            expired->passed = true;
            std::error_code ignored;
            expired->pipe.cancel(ignored);
        });
    });
}

// A read past the limit after the adapter's exit: what is already there is still taken (a busy
// runtime may come to it late), but nothing more is waited for. An empty pipe counts as the end of
// the output (`ec` is eof), though a process the adapter started may still hold it open.
std::size_t read_left_after_exit(asio::posix::stream_descriptor& pipe, asio::mutable_buffer buffer,
                                 std::error_code& ec) {
    std::error_code mode_ec;
    // Without this, `read_some` on an empty pipe would block the thread.
    pipe.non_blocking(true, mode_ec);
    if (!mode_ec) {
        auto const n = pipe.read_some(buffer, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
    }
    host_log("[palvenor agent] the agent exited while a process it started still holds its output; closing the connection");
    ec = asio::error::eof;
    return 0;
}

// Reads and routes lines until the output ends; the error that ended the reading, if one did.
Task<std::optional<std::string>> read_adapter_lines(asio::posix::stream_descriptor& stdout_pipe,
                                                    std::shared_ptr<RpcConn> const& conn, RpcLimits const& limits) {
    std::vector<char> buffer(limits.read_buffer);
    std::string partial;  // the start of a line that continues in the next read
    std::optional<std::string> error;
    bool ended = false;
    auto const exit_limit = std::make_shared<ExitLimit>(stdout_pipe);
    arm_exit_limit(*conn, exit_limit, limits.after_exit);
    auto const too_long = [&] { return fmt::format("a line is longer than {} bytes", limits.max_line_bytes); };
    while (!error && !ended) {
        std::error_code ec;
        std::size_t n = 0;
        bool const waited = !exit_limit->passed;
        if (waited)
            n = co_await stdout_pipe.async_read_some(asio::buffer(buffer),
                                                     asio::redirect_error(asio::use_awaitable, ec));
        // Once the time is up, reads no longer wait. An aborted read counts as this case only when
        // the limit has passed; otherwise it is an error that ends the reading.
        if (!waited || (exit_limit->passed && ec == asio::error::operation_aborted))
            n = read_left_after_exit(stdout_pipe, asio::buffer(buffer), ec);
        std::string_view const chunk(buffer.data(), n);
        std::size_t start = 0;
        // Takes all whole lines of the chunk, then keeps the rest. Reading "a\nb" and then "c\n"
        // handles "a", keeps "b" and handles "bc" in the next round.
        while (!error) {
            std::string_view line;
            bool from_partial = false;
            if (auto const lf = chunk.find('\n', start); lf != std::string_view::npos) {
                auto const piece = chunk.substr(start, lf - start);
                start = lf + 1;
                // Tested before the append. The line feed is not counted but a CR is, and a line
                // of exactly the limit still passes.
                if (partial.size() + piece.size() > limits.max_line_bytes) {
                    error = too_long();
                    break;
                }
                if (partial.empty()) {
                    line = piece;  // straight from the buffer, which stays put until the line is handled
                } else {
                    partial.append(piece);
                    line = partial;
                    from_partial = true;
                }
            } else {
                partial.append(chunk.substr(start));
                start = chunk.size();
                // An unfinished line is held to the limit as well, so output without line feeds
                // cannot grow `partial` further than one read beyond it.
                if (partial.size() > limits.max_line_bytes) {
                    error = too_long();
                    break;
                }
                // On an error the read brought no bytes, so this branch is where the end of the
                // output is noticed.
                if (!ec) break;  // the line goes on in the next read
                ended = true;
                if (ec != asio::error::eof) {
                    error = ec.message();
                    break;
                }
                if (partial.empty()) break;
                line = partial;  // the last line counts even without its line feed
                from_partial = true;
            }
            auto handled = handle_line(*conn, line);
            // Reading pauses until the answer is written. A failed write does not end the loop;
            // the output itself does.
            if (handled.answer) (void)co_await rpc_write_line(*conn, std::move(*handled.answer));
            error = std::move(handled.error);
            // Cleared only now, because `line` points into `partial`.
            if (from_partial) partial.clear();
            if (ended) break;
        }
    }
    co_return error;
}

}  // namespace

// Owns the pipe for as long as it reads, and keeps the connection alive meanwhile. If a write
// limit has closed the connection already, the last call does nothing.
Task<void> read_adapter_stream(asio::posix::stream_descriptor stdout_pipe, std::shared_ptr<RpcConn> conn,
                               RpcLimits limits) {
    std::optional<std::string> error;
    // Whatever goes wrong in here, the connection closes the normal way: every waiter is answered.
    try {
        error = co_await read_adapter_lines(stdout_pipe, conn, limits);
    } catch (std::exception const& e) {
        error = redact_secrets(e.what());
    } catch (...) {
        error = "an unknown failure";
    }
    if (error) host_log("[palvenor agent] read error: " + *error);
    close_conn(*conn, kStreamClosed);
}

// Sets `exited` when the descriptor becomes readable, which starts the reader's limit through
// `arm_exit_limit`. With a negative descriptor there is no watch, and nothing here starts that
// limit. The weak pointer lets the connection go while the process still runs.
void watch_adapter_exit(asio::any_io_executor const& ex, int exit_fd, std::weak_ptr<RpcConn> conn) {
    if (exit_fd < 0) return;
    // The coroutine gets all it needs as parameters, because the lambda object is gone while it
    // still runs; captures would dangle.
    auto watch = [](asio::posix::stream_descriptor process, std::weak_ptr<RpcConn> c) -> Task<void> {
        std::error_code ec;
        co_await process.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (auto alive = c.lock()) alive->exited.set();
    };
    start_detached(ex, "adapter exit watch", watch(asio::posix::stream_descriptor(ex, exit_fd), std::move(conn)));
}

std::shared_ptr<RpcConn> start_rpc_conn(asio::posix::stream_descriptor stdout_pipe,
                                        asio::posix::stream_descriptor stdin_pipe, AgentEventSender events,
                                        std::uint64_t generation, RpcLimits limits) {
    // A write to a closed pipe must come back as an error, not as a signal that ends the whole
    // process.
    platform::ignore_broken_pipe();
    auto executor = stdout_pipe.get_executor();
    auto conn = std::make_shared<RpcConn>(std::make_unique<PipeSink>(std::move(stdin_pipe)), std::move(events),
                                          generation);
    // Set before the reader starts, since the reader itself writes answers under this limit.
    conn->write_limit = limits.write_limit;
    // The reader shares ownership, so the connection lives until the output ends even when the
    // caller lets it go.
    start_detached(executor, "adapter output reader", read_adapter_stream(std::move(stdout_pipe), conn, limits));
    return conn;
}

// Looks for four phrases in the text of one message chunk and wants more than blanks between the
// first two and between the last two. Each chunk is judged alone, so a notice split over two of
// them is not recognised.
bool is_model_too_new_message(json::Value const& params) {
    if (!params.is_object()) return false;
    auto update = params.find("update");
    if (update == params.end() || !update->is_object()) return false;
    auto kind = update->find("sessionUpdate");
    if (kind == update->end() || *kind != "agent_message_chunk") return false;
    auto content = update->find("content");
    if (content == update->end() || !content->is_object()) return false;
    auto text_it = content->find("text");
    if (text_it == content->end() || !text_it->is_string()) return false;
    std::string_view const text = text_it->get_ref<std::string const&>();

    constexpr std::string_view kProduct = "Claude Code ";
    constexpr std::string_view kUnsupported = " does not support this model";
    constexpr std::string_view kVersion = "version ";
    constexpr std::string_view kRequired = " or newer is required";
    auto const product = text.find(kProduct);
    if (product == std::string_view::npos) return false;
    auto const after = product + kProduct.size();
    // `kProduct` already ends with the blank, so a name followed directly by the unsupported text,
    // one blank between, has none left and does not match.
    auto const unsupported = text.find(kUnsupported, after);
    if (unsupported == std::string_view::npos) return false;
    if (text::trim_white_space(text.substr(after, unsupported - after)).empty()) return false;
    // Searched from the name, not from the unsupported text, so the two may come in either order.
    auto const version = text.find(kVersion, after);
    if (version == std::string_view::npos) return false;
    auto const from = version + kVersion.size();
    auto const required = text.find(kRequired, from);
    if (required == std::string_view::npos) return false;
    return !text::trim_white_space(text.substr(from, required - from)).empty();
}

std::string redact_secrets(std::string_view text) {
    // JSON Web Tokens, bearer credentials, and NAME=value / "name": "value" pairs whose name says
    // token, secret, password or key.
    static RE2 const jwt(R"(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)");
    // At least eight characters must follow, so "basic idea" is left as it is.
    static RE2 const bearer(R"((?i)(bearer|basic)(\s+)[A-Za-z0-9._~+/=-]{8,})");
    static RE2 const assignment(
        R"((?i)([A-Za-z0-9_]*(?:token|secret|password|passwd|api_?key)[A-Za-z0-9_]*)(\s*[=:]\s*)([^\s"',;&]+))");
    // A quoted name has a quote before its colon, which `assignment` does not match, so JSON needs
    // its own pattern: {"api_key": "a b"} becomes {"api_key": "[redacted]"}.
    static RE2 const json_pair(
        R"((?i)("[A-Za-z0-9_-]*(?:token|secret|password|api_?key|authorization)[A-Za-z0-9_-]*"\s*:\s*")[^"]*("))");
    std::string out(text);
    // The order matters. For "token: Bearer abcdefgh" the bearer pattern masks the credential
    // first; were `assignment` first, it would replace only "Bearer", and the credential after it
    // would stay.
    RE2::GlobalReplace(&out, json_pair, R"(\1[redacted]\2)");
    RE2::GlobalReplace(&out, jwt, "[redacted]");
    RE2::GlobalReplace(&out, bearer, R"(\1\2[redacted])");
    RE2::GlobalReplace(&out, assignment, R"(\1\2[redacted])");
    return out;
}

}  // namespace palvenor::agent
