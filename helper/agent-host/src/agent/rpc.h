#pragma once
// The JSON-RPC connection to one adapter process: the writer over its standard input, request ids and
// the table of waiting requests, the adapter's open permission requests and questions, the loading
// and MCP-ready session sets, and the reader task that routes everything the adapter prints.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>

#include "helper/agent-host/src/agent/acp.h"
#include "helper/agent-host/src/base/async.h"
#include "platform/json.h"

namespace palvenor::agent {

struct SessionUpdate {
    json::Value params;  // the notification's params, whole
};
struct Permission {
    json::Value request;  // a PendingPermission object
};
struct Question {
    json::Value request;  // a PendingQuestion object
};
struct Closed {
    std::uint64_t generation = 0;
    std::string reason;
};
struct Flush {
    std::shared_ptr<Latch> notifier;  // set by the receiver when it takes the item
};
using AgentEvent = std::variant<SessionUpdate, Permission, Question, Closed, Flush>;
using AgentEvents = Channel<AgentEvent>;
using AgentEventSender = AgentEvents::Sender;

// The PendingPermission object: requestId, sessionId, toolCall, options.
json::Value pending_permission(std::string const& request_id, json::Value const& params);
// The PendingQuestion object: requestId, sessionId, toolCallId, message, requestedSchema, _meta.
json::Value pending_question(std::string const& request_id, json::Value const& params);

// Where request lines go: the adapter's standard input, or anything else that takes bytes.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes `text` and then `end` completely; the error is the stream's own description.
    virtual Task<std::expected<void, Error>> write_all(std::string_view text, std::string_view end) = 0;
    // Gives up the stream: a write under way ends at once with an error, and so does every later one.
    virtual void abort() {}
};

// How long one line may take to write before the adapter counts as gone (it stopped reading).
inline constexpr Clock::duration kWriteLimit = std::chrono::seconds(30);

// Limits of one connection; tests shorten them.
struct RpcLimits {
    Clock::duration write_limit = kWriteLimit;  // see kWriteLimit
    // A line longer than this ends the connection (no real message comes near it).
    std::size_t max_line_bytes = 64u * 1024 * 1024;
    std::size_t read_buffer = 64u * 1024;
    // How long the output is still read once the adapter's process has ended: what it wrote before its
    // end is taken, while a process it started, which may hold the output open for good, is not waited for.
    Clock::duration after_exit = std::chrono::seconds(2);
};

// Method of the Grok adapter's notice that a session's MCP servers are connected.
inline constexpr std::string_view kGrokMcpInitialized = "_x.ai/mcp_initialized";

using ReplyOutcome = std::variant<json::Value, RpcError>;
using ReplySlot = Channel<ReplyOutcome>;

struct RpcConn {
    template <class Map>
    struct Guarded {
        std::mutex mutex;
        Map map;
    };
    using PendingTable = Guarded<std::unordered_map<std::uint64_t, ReplySlot::Sender>>;
    using OpenTable = Guarded<std::unordered_map<std::string, json::Value>>;
    using SessionSet = Guarded<std::unordered_set<std::string>>;

    RpcConn(std::unique_ptr<ByteSink> sink, AgentEventSender events, std::uint64_t generation)
        : writer(std::move(sink)), events(std::move(events)), generation(generation) {}

    AsyncLock writer_lock;  // held while one line is written
    std::unique_ptr<ByteSink> writer;
    Clock::duration write_limit = kWriteLimit;
    std::atomic<std::uint64_t> next_id{1};
    std::shared_ptr<PendingTable> pending = std::make_shared<PendingTable>();
    std::shared_ptr<OpenTable> permissions = std::make_shared<OpenTable>();
    std::shared_ptr<OpenTable> questions = std::make_shared<OpenTable>();
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    AgentEventSender events;
    SessionSet loading;
    SessionSet mcp_ready;
    Notifier mcp_notify;
    std::uint64_t const generation;
    Latch exited;  // set once the adapter's process has ended
    // The "sessionId" each open permission request and question named, by request id; guarded by the
    // mutex of `permissions` and of `questions` respectively, and emptied with them.
    std::unordered_map<std::string, std::string> permission_sessions;
    std::unordered_map<std::string, std::string> question_sessions;
};

bool rpc_alive(RpcConn const& conn);
void mark_session_loading(RpcConn& conn, std::string_view session_id);
void unmark_session_loading(RpcConn& conn, std::string_view session_id);
void forget_mcp_ready(RpcConn& conn, std::string_view session_id);
// True when the session is, or becomes, MCP-ready before `limit`; false on a dead connection.
Task<bool> wait_mcp_ready(RpcConn& conn, std::string session_id, Clock::duration limit);
std::vector<std::string> pending_permissions(RpcConn& conn);
std::vector<std::string> pending_elicitations(RpcConn& conn);
// Ends the connection once: waiting requests fail, open asks are forgotten, `Closed` is sent.
void close_conn(RpcConn& conn, std::string_view reason);

// Whether elicitation/create params ask for a form this client answers.
bool is_form_elicitation(json::Value const& params);

struct IdleEntry {
    std::string session_id;
    std::chrono::nanoseconds idle{0};
    bool busy = false;
};
// The sessions idle for at least `limit` and not busy, in input order.
std::vector<std::string> idle_entries(std::vector<IdleEntry> const& entries, std::chrono::nanoseconds limit);

// Sends a request and waits for its answer; no deadline means waiting without limit.
Task<std::expected<json::Value, Error>> rpc_request(std::shared_ptr<RpcConn> conn, std::string method,
                                                    json::Value params,
                                                    std::optional<Clock::duration> deadline);
Task<std::expected<void, Error>> rpc_notify(std::shared_ptr<RpcConn> conn, std::string method,
                                            json::Value params);
// Writes one message text and its line end under the writer lock. A write that takes longer than the
// connection's write limit closes the connection as if the adapter had exited.
Task<std::expected<void, Error>> rpc_write_line(RpcConn& conn, std::string text);

// Builds the connection over an adapter's pipes and spawns its reader on the pipes' executor.
std::shared_ptr<RpcConn> start_rpc_conn(asio::posix::stream_descriptor stdout_pipe,
                                        asio::posix::stream_descriptor stdin_pipe, AgentEventSender events,
                                        std::uint64_t generation, RpcLimits limits = {});

// Watches the adapter's process through `exit_fd` (from Child::open_exit_descriptor; owned from here
// on) and, once the process has ended, sets the connection's `exited`: its reader then reads on for
// at most `RpcLimits::after_exit` and closes the connection as at the end of the output. Nothing is
// watched when `exit_fd` is -1.
void watch_adapter_exit(asio::any_io_executor const& ex, int exit_fd, std::weak_ptr<RpcConn> conn);

// The reader task: routes every line until the output ends (or the adapter's process has ended; see
// watch_adapter_exit), then closes the connection.
Task<void> read_adapter_stream(asio::posix::stream_descriptor stdout_pipe, std::shared_ptr<RpcConn> conn,
                               RpcLimits limits = {});

// True for an agent_message_chunk in which the Claude adapter says its version does not support the
// model and names the version required.
bool is_model_too_new_message(json::Value const& params);

// Masks tokens, keys and passwords in text an adapter printed before it reaches a log line.
std::string redact_secrets(std::string_view text);

}  // namespace palvenor::agent
