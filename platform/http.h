#pragma once
// A blocking HTTP/1.1 client on libcurl: TLS checked against the system's certificate authorities,
// proxies from the environment, optional redirects (at most a set number, and never carrying the
// "Authorization" header to another origin), separate time limits for connecting, for the answer's
// head, for the whole body, for each wait for body data and for the whole call, a body size cap and
// streaming callbacks for the answer's head and body. One client may be used from several threads at once; it keeps a pool of connections.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace palvenor::platform {

struct HttpHeader {
    std::string name;   // as given for requests; lower case in answers
    std::string value;
};

enum class Redirects { Follow, None };

// Settings fixed for the life of a client.
struct HttpClientOptions {
    std::string user_agent;                                   // empty: no User-Agent header
    std::optional<std::chrono::milliseconds> connect_timeout; // name look-up, TCP and TLS together
    std::optional<std::chrono::milliseconds> head_timeout;    // from the start until the answer's head
    std::optional<std::chrono::milliseconds> body_timeout;    // from the head until the body's end
    std::optional<std::chrono::milliseconds> idle_timeout;    // each single wait for body data
    std::optional<std::chrono::milliseconds> total_timeout;   // from the start until the body's end
    Redirects redirects = Redirects::Follow;
    int max_redirects = 10;                                   // one more fails the call
};

struct HttpResponse;

// A stop shared by the calls that carry it and whoever ends them; copies share one stop. Once raised it
// stays raised: a call under way that carries it ends at once, failing with Kind::Stopped, and so does
// one that starts later; a sleep_for under way ends. Safe from any thread.
class HttpStop {
public:
    HttpStop();
    void raise() const;
    bool raised() const;
    // Sleeps `period`, or until the stop is raised; answers whether it was.
    bool sleep_for(std::chrono::milliseconds period) const;

private:
    friend class HttpClient;
    struct State;
    std::shared_ptr<State> m_state;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // Sent exactly as given; the client adds no Content-Type and no Expect of its own. Host and
    // Accept ("*/*") are added when the request names none.
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;                          // nullopt: no body
    // Body cap: with a declared length above it no body is read; otherwise reading stops once more
    // than `max_body` bytes arrived. Either way the answer is marked `truncated`.
    std::optional<std::size_t> max_body;
    // The most body bytes handed over at once (libcurl's receive buffer); nullopt: libcurl's default.
    std::optional<std::size_t> receive_buffer;
    // Streaming: when set, body bytes go here instead of into the answer's `body`; answering false
    // stops the transfer (the answer so far is returned, marked `stopped`).
    std::function<bool(std::string_view)> on_body;
    // Called once the final answer's head has arrived (status and headers filled in), before any of
    // its body; answering false stops the transfer (the answer is returned, marked `stopped`). Not
    // called when a declared length above `max_body` already ended the transfer.
    std::function<bool(HttpResponse const&)> on_head;
    // A stop that ends the call (null: none); it must outlive the call.
    HttpStop const* stop = nullptr;
};

struct HttpResponse {
    int status = 0;
    std::vector<HttpHeader> headers;   // of the final answer, in the order received, names lower case
    std::string body;
    bool truncated = false;            // the body passed `max_body`; `body` holds what was kept
    bool stopped = false;              // `on_body` asked to stop
    std::string effective_url;         // after redirects

    // The first header of that name (compared without regard to case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // The declared Content-Length, when the answer gave a valid one.
    std::optional<std::uint64_t> content_length() const;
};

// A failed call. The text never holds the request's address.
struct HttpError {
    enum class Kind {
        Timeout,   // a time limit passed (connecting, the head, the body, one wait for body data, the call)
        Connect,   // name look-up, connection refused or unreachable, TLS, proxy
        Other,     // anything else: a broken answer, too many redirects, a bad address ...
        Stopped,   // the request's stop was raised
    };
    Kind kind = Kind::Other;
    std::string text;
    bool after_head = false;   // the answer's head had arrived: the failure hit the body
    bool idle = false;         // Timeout: it was one wait for body data that passed `idle_timeout`
};

class HttpClient {
public:
    // Fails only when libcurl cannot make a handle; the text says why.
    static std::expected<HttpClient, Error> create(HttpClientOptions options = {});

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Makes one call and blocks until its answer has been read or it failed.
    std::expected<HttpResponse, HttpError> send(HttpRequest const& request) const;

    HttpClientOptions const& options() const;

private:
    struct Pool;
    explicit HttpClient(std::unique_ptr<Pool> pool);
    std::unique_ptr<Pool> m_pool;
};

// The standard reason phrase of a status ("Forbidden" for 403), or nullopt for an unknown code.
std::optional<std::string_view> http_reason_phrase(int status);
// The status and its reason phrase, "403 Forbidden", or "599 <unknown status code>".
std::string http_status_text(int status);

// The most of one answer the helper and the agent host read from a workspace (its helper API and its
// records API); reading stops once an answer passes it.
inline constexpr std::size_t kWorkspaceAnswerCap = std::size_t{16} << 20;

// A byte count in the largest unit that divides it: "16 MiB", "64 KiB", "1000 bytes".
std::string byte_size_text(std::size_t bytes);
// "the answer from {url} is larger than 16 MiB", the size being `cap`'s.
std::string answer_too_large_text(std::string_view url, std::size_t cap = kWorkspaceAnswerCap);

}  // namespace palvenor::platform
