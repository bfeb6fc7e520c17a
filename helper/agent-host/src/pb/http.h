#pragma once
// The agent host's asynchronous HTTP client on libcurl. One client is one connection pool, driven by
// a worker thread of its own, so coroutines wait for answers without ever blocking the runtime. An answer's
// status and headers are handed over as soon as they are in; its body follows piece by piece as it
// arrives, or whole.
//
// Proxies come from the environment (http_proxy, https_proxy, no_proxy, ...), certificates are
// checked against the system's CA bundle, redirects are followed (at most kMaxRedirects).
//
// Dropping the client, on any thread, never waits for its worker: the worker ends by itself.
//
// Cancellation: a coroutine waiting here that is asked to stop (cancellation slot, awaitable
// operators) throws operation_aborted; dropping an `HttpAnswer` (or the coroutine waiting for one)
// abandons its transfer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace palvenor::agent {

// Redirects followed before a transfer fails with HttpFailure::Redirect.
inline constexpr long kMaxRedirects = 10;

struct HttpSettings {
    std::string user_agent;
    std::chrono::milliseconds connect_limit{10'000};
    // From sending the request until the body has been read; none for streams.
    std::optional<std::chrono::milliseconds> exchange_limit;
    // The most body bytes that may wait for the reader (and the most that read_all gathers). While
    // that much waits, the transfer is paused until the reader takes it; read_all fails with
    // HttpFailure::TooLarge past it, and so does a transfer whose one piece is larger.
    std::size_t body_cap = std::size_t{64} << 20;
    // Attachment staging follows redirects itself (it checks each hop): false hands a 3xx answer over.
    bool follow_redirects = true;
    // false: no proxy at all, whatever the environment names (for requests to this computer).
    bool use_proxy = true;
};

// What went wrong, in the classes callers tell apart.
enum class HttpFailure {
    Builder,   // the request could not be formed: no absolute http(s) address, a forbidden header value
    Send,      // connecting, sending, or waiting for the status (time limits included)
    Redirect,  // following a redirect
    Body,      // reading the body (time limits included)
    TooLarge,  // the body passed HttpSettings::body_cap
};

struct HttpError {
    HttpFailure kind;
    std::string detail;  // libcurl's reason; may name the address, so never shown as the message
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method;  // "GET", "POST", ...
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;  // none: no body (and no Content-Type unless given)
    // The most body bytes this answer may have in all: the byte past them ends the transfer at once
    // (HttpFailure::TooLarge) and closes its connection. None: only HttpSettings::body_cap holds.
    std::optional<std::size_t> max_body;
};

enum class PieceKind { Data, End, Timeout };

struct BodyPiece {
    PieceKind kind = PieceKind::Data;
    std::string bytes;  // Data only: what arrived since the last piece
};

class HttpClient;
struct HttpTransfer;

// An answer whose status and headers are in; the body is read from it.
class HttpAnswer {
public:
    HttpAnswer(HttpAnswer&&) noexcept;
    HttpAnswer& operator=(HttpAnswer&&) noexcept;
    HttpAnswer(HttpAnswer const&) = delete;
    HttpAnswer& operator=(HttpAnswer const&) = delete;
    ~HttpAnswer();

    unsigned status() const { return m_status; }
    std::vector<HttpHeader> const& headers() const { return m_headers; }
    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;

    // The body bytes that arrived since the last call, waiting for some when none are there; End at
    // the end of the body; Timeout when `deadline` passes first (nothing is lost then). Bytes that
    // came only after a passed deadline wait for the next call: a steady body never holds the
    // deadline back. Bytes already there are handed over after the event loop's other work, never
    // before it.
    asio::awaitable<std::expected<BodyPiece, HttpError>> next_piece(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // The rest of the body.
    asio::awaitable<std::expected<std::string, HttpError>> read_all();

private:
    friend class HttpClient;
    HttpAnswer(std::shared_ptr<HttpClient> client, std::shared_ptr<HttpTransfer> transfer, unsigned status,
               std::vector<HttpHeader> headers);
    void abandon();

    std::shared_ptr<HttpClient> m_client;
    std::shared_ptr<HttpTransfer> m_transfer;
    unsigned m_status = 0;
    std::vector<HttpHeader> m_headers;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
public:
    // Builds a client; the error names libcurl's reason.
    static std::expected<std::shared_ptr<HttpClient>, Error> build(HttpSettings settings);
    ~HttpClient();
    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;

    HttpSettings const& settings() const { return m_settings; }

    // Sends one request and waits for the answer's status and headers.
    asio::awaitable<std::expected<HttpAnswer, HttpError>> send(HttpRequest request);

private:
    struct Worker;
    explicit HttpClient(HttpSettings settings);
    friend class HttpAnswer;
    void abandon(std::shared_ptr<HttpTransfer> const& transfer);
    // Lets a paused transfer go on once its reader has taken what waited.
    void resume(std::shared_ptr<HttpTransfer> const& transfer);

    HttpSettings m_settings;
    std::shared_ptr<Worker> m_worker;
    std::thread m_thread;  // the worker's; joined by the destructor
};

// Whether `value` may go into a header as it stands (no CR, LF or NUL).
bool header_value_allowed(std::string_view value);

}  // namespace palvenor::agent
