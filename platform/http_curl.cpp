// The blocking HTTP client on libcurl. Each call runs one easy handle inside a multi handle of its
// own so that the client, not libcurl, measures the head, body and idle time limits; handles go back
// to a pool afterwards and keep their open connections for later calls.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace palvenor::platform {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
    // call_once also holds back other threads that create a first client at the same moment until
    // the set-up is done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Touches only A to Z, so unlike tolower it does not depend on the locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_no_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    // CR and LF are included because libcurl hands over header lines with their line ending.
    auto is_ows = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

bool has_line_break_or_nul(std::string_view s) {
    // The length of 3 is given because the literal would otherwise be cut at its NUL.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// An easy handle and the multi handle it runs in, owned together. The multi handle holds the open
// connections, so keeping the pair is what lets a later call reuse them.
struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    Handle() = default;
    Handle(Handle&& o) noexcept : multi(std::exchange(o.multi, nullptr)), easy(std::exchange(o.easy, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        // Swapping hands the old pair to `o`, whose destructor frees it.
        std::swap(multi, o.multi);
        std::swap(easy, o.easy);
        return *this;
    }
    ~Handle() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

std::expected<Handle, Error> make_handle() {
    Handle h;
    h.multi = curl_multi_init();
    h.easy = curl_easy_init();
    // If only one of the two was made, the destructor of `h` frees it.
    if (!h.multi || !h.easy) return fail("libcurl could not make a transfer handle");
    return h;
}

// Why this side ended a transfer. With None, libcurl's own result decides; Truncated, Caller and
// Complete still yield an answer, while Timeout and Raised yield an error.
enum class Stop { None, Truncated, Caller, Timeout, Complete, Raised };

// The state of one call, living on send's stack and reached by the callbacks through their user
// pointer. They run inside curl_multi_perform on the calling thread, so it needs no lock.
struct Transfer {
    HttpRequest const* request = nullptr;
    HttpClientOptions const* options = nullptr;
    HttpResponse response;
    bool head_done = false;
    bool saw_location = false;
    // Starting points of the body and idle limits; they mean nothing until head_done is set.
    Clock::time_point head_at{};
    Clock::time_point last_data{};
    Stop stop = Stop::None;
};

// Asked at the end of a head, when all its headers are known. A 302 without a Location is not
// followed and so counts as the final answer.
bool is_followed_redirect(Transfer const& t, int status) {
    if (t.options->redirects != Redirects::Follow) return false;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    return redirect && t.saw_location;
}

// libcurl calls this for each header line, the status line and the closing blank line included.
// Returning `n` goes on; returning 0 makes libcurl abort the transfer, and `stop` then tells send
// why.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t const n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer (an interim 1xx, a redirect, or the final one): only the last one counts.
        t.response.headers.clear();
        t.saw_location = false;
        // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
        // Without a space or digits the status is 0.
        auto sp = line.find(' ');
        int status = 0;
        if (sp != std::string_view::npos) {
            auto digits = line.substr(sp + 1, 3);
            std::from_chars(digits.data(), digits.data() + digits.size(), status);
        }
        t.response.status = status;
        return n;
    }
    std::string_view content = trim_ows(line);
    // A blank line closes a head. Those of interim answers and followed redirects return without
    // setting head_done, so the head time limit keeps running across all hops.
    if (content.empty()) {
        int status = t.response.status;
        if (status >= 100 && status < 200) return n;
        if (is_followed_redirect(t, status)) return n;
        t.head_done = true;
        // The idle limit counts from here too, covering the wait for the first body byte.
        t.head_at = t.last_data = Clock::now();
        if (t.request->max_body) {
            // With a cap of 100, a declared length of 100 is read and one of 101 ends the call
            // here, before on_head is asked.
            if (auto length = t.response.content_length(); length && *length > *t.request->max_body) {
                t.response.truncated = true;
                t.stop = Stop::Truncated;
                return 0;  // read none of the body
            }
        }
        // The answer may declare a length although no body follows a HEAD; without this stop
        // libcurl would wait for those bytes.
        if (t.request->method == "HEAD" && t.request->body) {
            t.stop = Stop::Complete;
            return 0;  // nothing follows the head of this answer
        }
        if (t.request->on_head && !t.request->on_head(t.response)) {
            t.response.stopped = true;
            t.stop = Stop::Caller;
            return 0;
        }
        return n;
    }
    // "X: a" followed by a line " b" is kept as the one value "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
        auto& last = t.response.headers.back().value;  // an obsolete folded line continues the value
        last += ' ';
        last += content;
        return n;
    }
    auto colon = content.find(':');
    // A line without a colon is skipped, and the transfer goes on.
    if (colon == std::string_view::npos) return n;
    std::string name(trim_ows(content.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    if (name == "location") t.saw_location = true;
    // Only the first colon splits: "x-time: 10:30" keeps "10:30" as its value.
    t.response.headers.push_back({std::move(name), std::string(trim_ows(content.substr(colon + 1)))});
    return n;
}

// Receives body data in pieces of any size, with the same return rule as on_header: `n` goes on, 0
// aborts.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t const n = size * count;
    t.last_data = Clock::now();
    if (!t.head_done) {  // a body without a head we recognised (HTTP/0.9-like): take it as final
        t.head_done = true;
        t.head_at = t.last_data;
    }
    std::string_view chunk(data, n);
    if (t.request->on_body) {
        if (!t.request->on_body(chunk)) {
            t.response.stopped = true;
            t.stop = Stop::Caller;
            return 0;
        }
        return n;
    }
    if (t.request->max_body) {
        std::size_t const cap = *t.request->max_body;
        // With a cap of 10, 8 bytes kept and 5 arriving, 2 are added and the transfer stops. The
        // body never grows past the cap, so the subtraction cannot wrap; a body of exactly 10
        // bytes is not truncated.
        if (t.response.body.size() + n > cap) {
            t.response.body.append(chunk.substr(0, cap - t.response.body.size()));
            t.response.truncated = true;
            t.stop = Stop::Truncated;
            return 0;
        }
    }
    t.response.body.append(chunk);
    return n;
}

// Failures of name look-up, connecting, TLS or the proxy. send reports them as Connect only when
// no head has arrived.
bool is_connect_failure(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
        return true;
    default:
        return false;
    }
}

// Uses libcurl's fixed text for the code, which holds no address. The system error is read from
// the easy handle, so this must run before the handle is reset or given back.
std::string curl_text(CURL* easy, CURLcode code) {
    std::string text = curl_easy_strerror(code);
    long os_errno = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
        text += fmt::format(" ({})", std::strerror(static_cast<int>(os_errno)));
    return text;
}

curl_slist* append_header(curl_slist* list, std::string const& line, bool& ok) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
        // A failed append leaves the old list intact; it is returned so that the caller still owns
        // and frees it. `ok` is never set back to true.
        ok = false;
        return list;
    }
    return next;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (auto const& h : headers)
        if (equal_no_case(h.name, name)) return h.value;
    return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
    auto value = header("content-length");
    if (!value || value->empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    // The whole value must be one number: "12x", "12, 12" and a value too large for 64 bits all
    // give nullopt.
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

// The mutex guards both `raised` and `calls`; `changed` wakes the sleepers, while
// curl_multi_wakeup wakes the calls.
struct HttpStop::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool raised = false;
    std::set<CURLM*> calls;   // the multi handles of the calls under way that carry the stop
};

HttpStop::HttpStop() : m_state(std::make_shared<State>()) {}

void HttpStop::raise() const {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->raised = true;
        // Under the lock: a call takes its handle out of the set before the handle is used again.
        for (CURLM* multi : m_state->calls) curl_multi_wakeup(multi);
    }
    // Notified after the lock is let go, so a woken sleeper can take it at once.
    m_state->changed.notify_all();
}

bool HttpStop::raised() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->raised;
}

bool HttpStop::sleep_for(std::chrono::milliseconds period) const {
    std::unique_lock lock(m_state->mutex);
    // The condition is tested before waiting, so a stop already raised returns true without
    // sleeping, and a chance wake-up goes on waiting for the rest of the period.
    return m_state->changed.wait_for(lock, period, [&] { return m_state->raised; });
}

// Handles at rest between calls. A handle is either in `idle` or owned by one call, so two threads
// never share one; the mutex guards only the list.
struct HttpClient::Pool {
    HttpClientOptions options;
    std::mutex mutex;
    std::vector<Handle> idle;

    std::expected<Handle, Error> take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // The handle given back last goes out first. When none is at rest, a new one is
                // made outside the lock, so the pool sets no bound on calls at once.
                Handle h = std::move(idle.back());
                idle.pop_back();
                return h;
            }
        }
        return make_handle();
    }
    void give_back(Handle h) {
        std::lock_guard lock(mutex);
        // Keeps 16 at most; one beyond that is freed with `h`, which closes its connections.
        if (idle.size() < 16) idle.push_back(std::move(h));
    }
};

HttpClient::HttpClient(std::unique_ptr<Pool> pool) : m_pool(std::move(pool)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

HttpClientOptions const& HttpClient::options() const { return m_pool->options; }

std::expected<HttpClient, Error> HttpClient::create(HttpClientOptions options) {
    global_init();
    auto pool = std::make_unique<Pool>();
    pool->options = std::move(options);
    // Made ahead so that a libcurl failure shows at creation; the first call then uses it.
    auto first = make_handle();
    if (!first) return std::unexpected(first.error());
    pool->idle.push_back(std::move(*first));
    return HttpClient(std::move(pool));
}

std::expected<HttpResponse, HttpError> HttpClient::send(HttpRequest const& request) const {
    // Looked at before a handle is taken, so a call that starts after the stop touches no
    // connection.
    if (request.stop && request.stop->raised())
        return std::unexpected(HttpError{HttpError::Kind::Stopped, "the call was stopped", false});
    auto const& opt = m_pool->options;
    auto handle = m_pool->take();
    if (!handle) return std::unexpected(HttpError{HttpError::Kind::Other, handle.error().text, false});
    CURL* easy = handle->easy;
    CURLM* multi = handle->multi;
    // Clears every option of the previous call, including pointers into its request, but keeps the
    // open connections.
    curl_easy_reset(easy);

    for (auto const& h : request.headers) {
        // A line break would start a second header, a colon in the name would move the split, and
        // a NUL would cut the text handed to libcurl.
        if (h.name.empty() || has_line_break_or_nul(h.name) || h.name.find(':') != std::string::npos ||
            has_line_break_or_nul(h.value))
            return std::unexpected(HttpError{HttpError::Kind::Other, "a request header is malformed", false});
    }

    Transfer t;
    t.request = &request;
    t.options = &opt;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Holds for the address given and for each redirect, so an answer cannot lead the call to a
    // "file:" address.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl must not use signals for its time limits, as calls may run on several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Otherwise the proxy's answer to CONNECT would reach on_header, and its 200 would pass for
    // the head of the real answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Keeps the credentials from going along to another host on a redirect.
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    if (opt.redirects == Redirects::Follow) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(opt.max_redirects));
    }
    if (!opt.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, opt.user_agent.c_str());
    // At least 1 ms, because libcurl reads 0 as its own default limit instead of no time at all.
    if (opt.connect_timeout)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, opt.connect_timeout->count())));

    std::string const& method = request.method;
    // POST, PUT and PATCH without a body still go out as requests with an empty one.
    bool const sends_body = request.body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
    // An answer to HEAD has no body, whether or not the request carried one: libcurl's HEAD sends
    // none, so a HEAD with a body goes out as a custom method and its transfer ends with the head.
    if (method == "HEAD" && !sends_body) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (sends_body) {
        // POSTFIELDS needs a real pointer even for an empty body; with null libcurl would ask a
        // read callback for the data.
        static char const empty[] = "";
        char const* data = request.body ? request.body->data() : empty;
        curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
        // An explicit size lets the body contain NUL bytes. libcurl does not copy the data, so the
        // request must stay unchanged until the transfer ends, which holds as send blocks.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
        // Setting POSTFIELDS has made this a POST; for PUT and others only the method word is
        // replaced.
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET" && method != "HEAD") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool headers_ok = true;
    curl_slist* header_list = nullptr;
    bool has_content_type = false, has_expect = false;
    for (auto const& h : request.headers) {
        if (equal_no_case(h.name, "content-type")) has_content_type = true;
        if (equal_no_case(h.name, "expect")) has_expect = true;
        // "Name;" is libcurl's way to send a header with an empty value.
        header_list = append_header(header_list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value, headers_ok);
    }
    // A name with a colon and nothing after it tells libcurl to leave out the header it would add
    // itself.
    if (!has_content_type) header_list = append_header(header_list, "Content-Type:", headers_ok);
    if (!has_expect) header_list = append_header(header_list, "Expect:", headers_ok);
    // libcurl keeps only a pointer to the list, so the guard must hold it until the transfer is
    // over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(header_list, &curl_slist_free_all);
    if (!headers_ok) return std::unexpected(HttpError{HttpError::Kind::Other, "out of memory", false});
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    if (request.receive_buffer) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(*request.receive_buffer));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

    // The call's stop, looked at before each step of the transfer, wakes its wait in curl_multi_poll.
    HttpStop::State* const stop = request.stop ? request.stop->m_state.get() : nullptr;
    auto raised = [&] {
        if (!stop) return false;
        std::lock_guard lock(stop->mutex);
        return stop->raised;
    };
    if (stop) {
        // A stop raised just before this is seen by the check at the top of the loop, so none
        // slips through in between.
        std::lock_guard lock(stop->mutex);
        stop->calls.insert(multi);   // a stop raised from here on wakes the wait below
    }
    // Out of the stop's set before the handle goes back to the pool (or is freed).
    struct LeaveStop {
        HttpStop::State* stop;
        CURLM* multi;
        void now() {
            // Clearing `stop` makes a second run do nothing, so the explicit call and the
            // destructor can both happen.
            if (!stop) return;
            std::lock_guard lock(stop->mutex);
            stop->calls.erase(multi);
            stop = nullptr;
        }
        // Covers the early returns: `leave` is declared after `handle`, so it is destroyed first,
        // while the multi handle still exists.
        ~LeaveStop() { now(); }
    } leave{stop, multi};

    // The head and total limits both count from here.
    Clock::time_point const start = Clock::now();
    std::string timeout_text;
    bool idle = false;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        return std::unexpected(HttpError{HttpError::Kind::Other, "libcurl could not start the transfer", false});

    int running = 1;
    // Each round looks at the stop, lets libcurl do what it can without blocking (the callbacks
    // run there), checks the time limits, and then sleeps until there is traffic, a wake-up or the
    // nearest deadline.
    while (running) {
        if (raised()) {
            t.stop = Stop::Raised;
            break;
        }
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        // Comes before the limits, so an answer that has just finished is returned even if a limit
        // passed meanwhile.
        if (!running) break;
        auto const now = Clock::now();
        std::optional<Clock::time_point> deadline;
        // Keeps the nearest of the deadlines in force; it bounds the sleep below.
        auto earliest = [&](Clock::time_point tp) { deadline = deadline ? std::min(*deadline, tp) : tp; };
        if (opt.total_timeout) {
            earliest(start + *opt.total_timeout);
            if (now >= start + *opt.total_timeout)
                timeout_text = t.head_done ? "timed out reading the answer" : "timed out waiting for the answer";
        }
        if (!t.head_done) {
            // Redirects do not restart this limit: it runs from the start of the call to the final
            // head.
            if (opt.head_timeout) {
                earliest(start + *opt.head_timeout);
                if (now >= start + *opt.head_timeout) timeout_text = "timed out waiting for the answer";
            }
        } else {
            if (opt.body_timeout) {
                earliest(t.head_at + *opt.body_timeout);
                if (now >= t.head_at + *opt.body_timeout) timeout_text = "timed out reading the answer";
            }
            if (opt.idle_timeout) {
                earliest(t.last_data + *opt.idle_timeout);
                // on_write moves last_data with every piece, so a slow but steady body never trips
                // this limit.
                if (now >= t.last_data + *opt.idle_timeout) {
                    timeout_text = "timed out waiting for more of the answer";
                    idle = true;
                }
            }
        }
        if (!timeout_text.empty()) {
            t.stop = Stop::Timeout;
            break;
        }
        auto wait = std::chrono::milliseconds(1000);
        // Every deadline still lies ahead here. 2500 ms left gives a wait of 1000, and 0.4 ms is
        // rounded up to 1, since a wait of 0 would make the loop spin.
        if (deadline)
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*deadline - now), std::chrono::milliseconds(1), wait);
        // curl_multi_wakeup ends this wait, and one sent just before it begins makes it return at
        // once.
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }

    CURLcode code = CURLE_OK;
    bool finished = false;
    int queued = 0;
    // Read before the handle is removed, because removal discards its messages.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            code = msg->data.result;
            finished = true;
        }
    }
    curl_multi_remove_handle(multi, easy);

    std::expected<HttpResponse, HttpError> result;
    // Our own reason comes before libcurl's code: a callback that returned 0 leaves a write error
    // there, although a truncated or stopped answer is a result and not a failure.
    if (t.stop == Stop::Raised) {
        result = std::unexpected(HttpError{HttpError::Kind::Stopped, "the call was stopped", t.head_done});
    } else if (t.stop == Stop::Timeout) {
        result = std::unexpected(HttpError{HttpError::Kind::Timeout, timeout_text, t.head_done, idle});
    } else if (t.stop == Stop::Truncated || t.stop == Stop::Caller || t.stop == Stop::Complete) {
        result = std::move(t.response);
    } else if (!finished) {
        result = std::unexpected(HttpError{HttpError::Kind::Other, "the transfer broke off", t.head_done});
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        result = std::unexpected(HttpError{HttpError::Kind::Timeout,
                                           t.head_done ? "timed out reading the answer" : "timed out while connecting",
                                           t.head_done});
    } else if (code != CURLE_OK) {
        // Once a head has arrived the connection had worked, so even a TLS error is then reported
        // as Other.
        auto kind = is_connect_failure(code) && !t.head_done ? HttpError::Kind::Connect : HttpError::Kind::Other;
        result = std::unexpected(HttpError{kind, curl_text(easy, code), t.head_done});
    } else {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status != 0) t.response.status = static_cast<int>(status);
        char* effective = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            t.response.effective_url = effective;
        result = std::move(t.response);
    }
    // Answers ended early skipped the branch above and get their address here. The text belongs to
    // the easy handle, so it is copied before the handle is given back.
    if (result && result->effective_url.empty()) {
        char* effective = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            result->effective_url = effective;
    }
    // The handle stays usable; its pointers into this call's request are replaced by the next reset.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    leave.now();
    m_pool->give_back(std::move(*handle));
    return result;
}

std::optional<std::string_view> http_reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Covers the gaps too, such as 306.
    default: return std::nullopt;
    }
}

std::string http_status_text(int status) {
    auto const phrase = http_reason_phrase(status);
    return fmt::format("{} {}", status, phrase ? *phrase : std::string_view("<unknown status code>"));
}

std::string byte_size_text(std::size_t bytes) {
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kMiB = kKiB * 1024;
    // The larger unit is tried first: 16777216 gives "16 MiB", 1572864 gives "1536 KiB" and 1536
    // stays "1536 bytes". Zero divides evenly by both units, so it is kept out and gives "0
    // bytes".
    if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
    return fmt::format("{} bytes", bytes);
}

std::string answer_too_large_text(std::string_view url, std::size_t cap) {
    return fmt::format("the answer from {} is larger than {}", url, byte_size_text(cap));
}

}  // namespace palvenor::platform
