#include "helper/agent-host/src/pb/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace palvenor::agent {

namespace {

using SteadyClock = std::chrono::steady_clock;
// Rung whenever a transfer has news for its reader (capacity 1: one ring covers any number of news).
using Bell = asio::experimental::concurrent_channel<void(std::error_code, int)>;

// Longest a worker sleeps when nothing happens (it is woken at once for new work).
constexpr int kWorkerPollMs = 1000;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::ranges::all_of(s, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

// Checks that `url` is an absolute http(s) address with a host, as libcurl would read it without
// guessing a scheme.
bool absolute_http_url(std::string const& url) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            std::string_view s(scheme);
            ok = (s == "http" || s == "https") && host[0] != '\0';
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return ok;
}

[[noreturn]] void throw_aborted() { throw std::system_error(asio::error::operation_aborted); }

}  // namespace

bool header_value_allowed(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// One exchange, shared by the worker (which drives it) and the reader.
struct HttpTransfer {
    // Set up before the worker sees it; then only the worker touches these.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::size_t cap = 0;
    std::optional<std::size_t> max_body;
    std::size_t received = 0;  // body bytes taken from libcurl so far
    long block_code = 0;
    bool location_seen = false;
    std::vector<HttpHeader> block_headers;

    // Rung under `mutex`, and dropped under it by the reader that gives the transfer up: the bell
    // belongs to the reader's event loop, which the worker may outlive.
    std::shared_ptr<Bell> bell;

    // Shared state, under `mutex`.
    std::mutex mutex;
    bool head_ready = false;
    unsigned status = 0;
    std::vector<HttpHeader> headers;
    std::string pending;  // body bytes the reader has not taken
    SteadyClock::time_point pending_since{};  // when the oldest of them came
    bool done = false;
    bool too_large = false;
    bool paused = false;  // the worker holds the body back until the reader has taken what waits
    bool abandoned = false;
    bool loop_ending = false;  // the reader's event loop is being torn down: ring no more
    CURLcode result = CURLE_OK;
    long redirects = 0;

    void ring() {
        if (bell && !loop_ending) bell->try_send(std::error_code{}, 0);
    }

    ~HttpTransfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
    }
};

namespace {

// Watches the transfers read on one event loop. An event loop torn down with readers still waiting
// shuts its services down first, the bells' own among them, and only then destroys the waiting
// readers (which let their transfers go): a worker ringing a bell in between would race that
// shutdown. This service is made after the loop's first bell, so it is shut down before the bells',
// and from then on no transfer of the loop is rung.
class TransferWatch final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit TransferWatch(asio::execution_context& context) : service(context) {}

    void watch(std::shared_ptr<HttpTransfer> const& t) {
        std::lock_guard lock(m_mutex);
        if (m_ending) {
            std::lock_guard tl(t->mutex);
            t->loop_ending = true;
            return;
        }
        std::erase_if(m_transfers, [](auto const& w) { return w.expired(); });
        m_transfers.push_back(t);
    }

private:
    void shutdown() override {
        std::lock_guard lock(m_mutex);
        m_ending = true;
        for (auto const& w : m_transfers) {
            if (auto t = w.lock()) {
                std::lock_guard tl(t->mutex);
                t->loop_ending = true;
            }
        }
        m_transfers.clear();
    }

    std::mutex m_mutex;
    bool m_ending = false;
    std::vector<std::weak_ptr<HttpTransfer>> m_transfers;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<HttpTransfer*>(user);
    std::size_t const n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        t->location_seen = false;
        t->block_headers.clear();
        return n;
    }
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            if (iequals(name, "location")) t->location_seen = true;
            t->block_headers.push_back({std::string(name), std::string(value)});
        }
        return n;
    }
    // The blank line: the end of one block of headers.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;  // interim answer; the real one follows
    bool const followed = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && t->location_seen;
    if (followed) return n;
    std::lock_guard lock(t->mutex);
    if (!t->head_ready) {
        t->head_ready = true;
        t->status = static_cast<unsigned>(code);
        t->headers = std::move(t->block_headers);
        t->ring();
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<HttpTransfer*>(user);
    std::size_t const n = size * count;
    std::lock_guard lock(t->mutex);
    if (t->abandoned) return 0;
    if (!t->head_ready) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->head_ready = true;
        t->status = static_cast<unsigned>(code);
        t->headers = std::move(t->block_headers);
    }
    if (t->max_body && n > *t->max_body - t->received) {
        t->too_large = true;
        t->ring();
        return 0;  // libcurl ends the transfer and closes the connection
    }
    if (t->pending.size() + n > t->cap) {
        if (t->pending.empty()) {
            // One piece larger than everything that may wait: no reading makes room for it.
            t->too_large = true;
            t->ring();
            return 0;  // libcurl ends the transfer and closes the connection
        }
        // The reader is behind: libcurl keeps this piece and reads nothing more until resumed.
        t->paused = true;
        t->ring();
        return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pending.empty()) t->pending_since = SteadyClock::now();
    t->pending.append(data, n);
    t->received += n;
    t->ring();
    return n;
}

}  // namespace

// The worker's thread belongs to the client: the client's end asks it to stop and joins it, which
// takes at most one turn of its loop (the wake-up ends the wait of the turn at once).
struct HttpClient::Worker {
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<std::shared_ptr<HttpTransfer>> to_add;
    std::vector<std::shared_ptr<HttpTransfer>> to_remove;
    std::vector<std::shared_ptr<HttpTransfer>> to_resume;
    bool stop = false;

    ~Worker() {
        if (multi) curl_multi_cleanup(multi);
    }

    void wake() { curl_multi_wakeup(multi); }

    void finish(std::shared_ptr<HttpTransfer> const& t, CURLcode result) {
        long redirects = 0;
        curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
        std::lock_guard lock(t->mutex);
        if (result == CURLE_OK && !t->head_ready) {
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            t->head_ready = true;
            t->status = static_cast<unsigned>(code);
            t->headers = std::move(t->block_headers);
        }
        t->done = true;
        t->result = result;
        t->redirects = redirects;
        t->ring();
    }

    void run() {
        std::vector<std::shared_ptr<HttpTransfer>> active;
        for (;;) {
            std::vector<std::shared_ptr<HttpTransfer>> add, remove, resume;
            {
                std::lock_guard lock(mutex);
                if (stop) break;
                add.swap(to_add);
                remove.swap(to_remove);
                resume.swap(to_resume);
            }
            for (auto& t : add) {
                if (curl_multi_add_handle(multi, t->easy) == CURLM_OK) active.push_back(t);
                else finish(t, CURLE_FAILED_INIT);
            }
            for (auto& t : remove) {
                auto it = std::ranges::find(active, t);
                if (it == active.end()) continue;
                curl_multi_remove_handle(multi, t->easy);
                active.erase(it);
                finish(t, CURLE_ABORTED_BY_CALLBACK);
            }
            for (auto& t : resume) {
                // The piece held back is delivered again from in here; on_body may pause once more.
                if (std::ranges::find(active, t) != active.end()) curl_easy_pause(t->easy, CURLPAUSE_CONT);
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = std::ranges::find_if(active, [&](auto const& t) { return t->easy == msg->easy_handle; });
                if (it == active.end()) continue;
                auto t = *it;
                CURLcode result = msg->data.result;
                curl_multi_remove_handle(multi, t->easy);
                active.erase(it);
                finish(t, result);
            }
            curl_multi_poll(multi, nullptr, 0, kWorkerPollMs, nullptr);
        }
        for (auto& t : active) {
            curl_multi_remove_handle(multi, t->easy);
            finish(t, CURLE_ABORTED_BY_CALLBACK);
        }
        std::lock_guard lock(mutex);
        for (auto& t : to_add) finish(t, CURLE_ABORTED_BY_CALLBACK);
        to_add.clear();
    }
};

HttpClient::HttpClient(HttpSettings settings) : m_settings(std::move(settings)), m_worker(std::make_shared<Worker>()) {}

std::expected<std::shared_ptr<HttpClient>, Error> HttpClient::build(HttpSettings settings) {
    global_init();
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(settings)));
    client->m_worker->multi = curl_multi_init();
    if (!client->m_worker->multi) return fail("libcurl could not make a connection pool");
    try {
        client->m_thread = std::thread([w = client->m_worker] { w->run(); });
    } catch (std::system_error const& e) {
        return fail(std::string("no worker thread: ") + e.what());
    }
    return client;
}

HttpClient::~HttpClient() {
    if (!m_thread.joinable()) return;
    {
        // Woken under the lock: the worker sees `stop` only after the wake-up.
        std::lock_guard lock(m_worker->mutex);
        m_worker->stop = true;
        m_worker->wake();
    }
    m_thread.join();
}

void HttpClient::abandon(std::shared_ptr<HttpTransfer> const& transfer) {
    {
        std::shared_ptr<Bell> bell;  // let go here, on the reader's thread, after the lock
        std::lock_guard lock(transfer->mutex);
        transfer->abandoned = true;
        bell = std::move(transfer->bell);
        if (transfer->done) return;
    }
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->to_remove.push_back(transfer);
    }
    m_worker->wake();
}

void HttpClient::resume(std::shared_ptr<HttpTransfer> const& transfer) {
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->to_resume.push_back(transfer);
    }
    m_worker->wake();
}

namespace {

// Waits until `ready()` holds (checked under the transfer's mutex), the deadline passes (false), or
// the calling coroutine is asked to stop (throws).
template <class Ready>
asio::awaitable<bool> wait_for(HttpTransfer& t, Ready ready, std::optional<SteadyClock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        {
            std::lock_guard lock(t.mutex);
            if (ready()) co_return true;
        }
        if (deadline && SteadyClock::now() >= *deadline) co_return false;
        std::optional<asio::steady_timer> timer;
        if (deadline) {
            timer.emplace(ex, *deadline);
            timer->async_wait([bell = t.bell](std::error_code ec) {
                if (!ec) bell->try_send(std::error_code{}, 0);
            });
        }
        auto [ec, unused] = co_await t.bell->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        (void)unused;
        if (timer) timer->cancel();
        if (ec) {
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none || ec == asio::error::operation_aborted)
                throw_aborted();
        }
    }
}

HttpError failure_before_head(HttpTransfer const& t) {
    std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(t.result));
    switch (t.result) {
        case CURLE_TOO_MANY_REDIRECTS: return {HttpFailure::Redirect, detail};
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The request itself was checked before it went out: this came from a redirect's target
            // or from what the peer answered.
            return {t.redirects > 0 ? HttpFailure::Redirect : HttpFailure::Send, detail};
        default: return {HttpFailure::Send, detail};
    }
}

HttpError failure_in_body(HttpTransfer const& t) {
    if (t.too_large) return {HttpFailure::TooLarge, "the body is larger than the cap"};
    std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(t.result));
    return {HttpFailure::Body, detail};
}

}  // namespace

asio::awaitable<std::expected<HttpAnswer, HttpError>> HttpClient::send(HttpRequest request) {
    if (!absolute_http_url(request.url)) co_return std::unexpected(HttpError{HttpFailure::Builder, "not an absolute http(s) address"});
    if (!is_token(request.method)) co_return std::unexpected(HttpError{HttpFailure::Builder, "not a method name"});
    for (auto const& h : request.headers) {
        if (!is_token(h.name) || !header_value_allowed(h.value))
            co_return std::unexpected(HttpError{HttpFailure::Builder, "a header that may not be sent"});
    }

    auto t = std::make_shared<HttpTransfer>();
    auto loop = co_await asio::this_coro::executor;
    t->bell = std::make_shared<Bell>(loop, 1);
    asio::use_service<TransferWatch>(asio::query(loop, asio::execution::context)).watch(t);
    t->cap = m_settings.body_cap;
    t->max_body = request.max_body;
    t->easy = curl_easy_init();
    if (!t->easy) co_return std::unexpected(HttpError{HttpFailure::Builder, "libcurl could not make a request"});
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, m_settings.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.connect_limit.count()));
    if (m_settings.exchange_limit)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(m_settings.exchange_limit->count()));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, m_settings.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    if (!m_settings.use_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    bool const has_content_type = std::ranges::any_of(request.headers, [](auto const& h) { return iequals(h.name, "content-type"); });
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        bool const sends_length = request.body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
        if (sends_length) {
            t->body = request.body.value_or(std::string());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.c_str());
            // libcurl would add a form type of its own.
            if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
        }
    }
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    for (auto const& h : request.headers) {
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    auto self = shared_from_this();
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->to_add.push_back(t);
    }
    m_worker->wake();

    // Whatever ends this wait early (cancellation), the transfer must not run on unread.
    struct AbandonOnExit {
        HttpClient* client;
        std::shared_ptr<HttpTransfer> t;
        bool armed = true;
        ~AbandonOnExit() {
            if (armed) client->abandon(t);
        }
    } guard{this, t};

    co_await wait_for(*t, [&] { return t->head_ready || t->done; }, std::nullopt);
    std::unique_lock lock(t->mutex);
    if (!t->head_ready) {
        HttpError err = failure_before_head(*t);
        co_return std::unexpected(std::move(err));
    }
    unsigned status = t->status;
    auto headers = t->headers;
    lock.unlock();
    guard.armed = false;
    co_return HttpAnswer(std::move(self), t, status, std::move(headers));
}

HttpAnswer::HttpAnswer(std::shared_ptr<HttpClient> client, std::shared_ptr<HttpTransfer> transfer, unsigned status,
                       std::vector<HttpHeader> headers)
    : m_client(std::move(client)), m_transfer(std::move(transfer)), m_status(status), m_headers(std::move(headers)) {}

HttpAnswer::HttpAnswer(HttpAnswer&&) noexcept = default;

HttpAnswer& HttpAnswer::operator=(HttpAnswer&& other) noexcept {
    if (this != &other) {
        abandon();
        m_client = std::move(other.m_client);
        m_transfer = std::move(other.m_transfer);
        m_status = other.m_status;
        m_headers = std::move(other.m_headers);
    }
    return *this;
}

HttpAnswer::~HttpAnswer() { abandon(); }

void HttpAnswer::abandon() {
    if (m_client && m_transfer) m_client->abandon(m_transfer);
    m_transfer.reset();
    m_client.reset();
}

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    for (auto const& h : m_headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

asio::awaitable<std::expected<BodyPiece, HttpError>> HttpAnswer::next_piece(std::optional<SteadyClock::time_point> deadline) {
    auto t = m_transfer;
    if (!t) co_return BodyPiece{PieceKind::End, {}};
    bool at_once = false;
    {
        std::lock_guard lock(t->mutex);
        at_once = !t->pending.empty() || t->done;
    }
    // A reader that always finds more waiting would never give the event loop back: the loop's other
    // work goes first.
    if (at_once) co_await asio::post(asio::use_awaitable);
    bool const ready = co_await wait_for(*t, [&] { return !t->pending.empty() || t->done; }, deadline);
    std::unique_lock lock(t->mutex);
    // Neither the body nor the deadline has priority: what came first is served first, so a steady
    // body does not hold a passed deadline back (nor a deadline bytes that came before it).
    bool const deadline_first =
        !t->pending.empty() && deadline && SteadyClock::now() >= *deadline && t->pending_since >= *deadline;
    if (!t->pending.empty() && !deadline_first) {
        BodyPiece piece{PieceKind::Data, std::move(t->pending)};
        t->pending.clear();
        bool const resume = std::exchange(t->paused, false);
        lock.unlock();
        if (resume && m_client) m_client->resume(t);
        co_return piece;
    }
    if (!ready || deadline_first) co_return BodyPiece{PieceKind::Timeout, {}};
    if (t->result == CURLE_OK) co_return BodyPiece{PieceKind::End, {}};
    co_return std::unexpected(failure_in_body(*t));
}

asio::awaitable<std::expected<std::string, HttpError>> HttpAnswer::read_all() {
    std::string all;
    std::size_t const cap = m_client ? m_client->settings().body_cap : 0;
    for (;;) {
        auto piece = co_await next_piece();
        if (!piece) {
            abandon();
            co_return std::unexpected(std::move(piece.error()));
        }
        if (piece->kind == PieceKind::End) co_return all;
        if (all.size() + piece->bytes.size() > cap) {
            abandon();
            co_return std::unexpected(HttpError{HttpFailure::TooLarge, "the body is larger than the cap"});
        }
        all += piece->bytes;
    }
}

}  // namespace palvenor::agent
