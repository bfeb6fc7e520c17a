/*
 * Makes one HTTP call on behalf of a job and hands the answer back as JSON. relay_call checks
 * address, scheme, host, method, body and headers in turn and returns an error at the first that
 * fails, so nothing is sent until all have passed. relay_settings narrows the limits to what the
 * inputs may ask for, relay_headers reduces the answer's headers to one value per name, and
 * relay_error_text words a failed call. Bodies travel as base64 in both directions, and no state
 * is kept between calls.
 */
#include "helper/src/actions/relay.h"

#include <sodium.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/text.h"
#include "workspace-paths/unicode.h"
#include "workspace-paths/url.h"

namespace palvenor::helper {

namespace {

std::string string_input(json::Value const& inputs, char const* key) {
    auto m = json::member(inputs, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Tells an absent text from an empty one, which string_input cannot. A call without a method
// becomes GET, while an empty method is refused.
bool has_string(json::Value const& inputs, char const* key) {
    auto m = json::member(inputs, key);
    return m && m->is_string();
}

// A non-negative whole number, or nullopt (negative, fractional, text, absent).
std::optional<std::uint64_t> whole_input(json::Value const& inputs, char const* key) {
    auto m = json::member(inputs, key);
    if (!m) return std::nullopt;
    // Unsigned is tested first so that values above the signed 64-bit range are kept. A number
    // written as 5.0 is neither kind and counts as absent.
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer()) {
        auto v = m->get<std::int64_t>();
        return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
    }
    return std::nullopt;
}

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
    if (name.empty() || name.size() > 65535) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // The cast makes bytes from 0x80 up compare as large numbers, so they pass. Carriage
        // return and line feed are refused: either could end the header and start another.
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool is_hop_by_hop(std::string_view lower) {
    // The names are in lower case, so the caller must lower its name first. These headers belong
    // to a single connection; host is listed too, so one given in the inputs is not passed on.
    static constexpr std::string_view skipped[] = {"connection", "keep-alive", "proxy-authenticate",
                                                   "proxy-authorization", "te", "trailer",
                                                   "transfer-encoding", "upgrade", "host"};
    return std::find(std::begin(skipped), std::end(skipped), lower) != std::end(skipped);
}

// Standard base64 with padding, strictly: nothing outside the alphabet, the length a multiple of
// four, padding only at the end and no stray bits in the last character.
std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Four characters hold at most three bytes; padding makes it fewer. "QUI=" reserves 3 and
    // decodes to the 2 bytes "AB", hence the resize to len.
    std::string out(text.size() / 4 * 3, '\0');
    std::size_t len = 0;
    char const* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // When given an end pointer, libsodium stops at a character it cannot read and still reports
    // success, so the whole text must be shown to be used up.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(len);
    return out;
}

std::string encode_base64(std::string_view bytes) {
    if (bytes.empty()) return {};
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// The host and port part of the call's address as written, for failure texts.
std::string shown_name(std::string_view url) {
    std::string const plain = without_userinfo(url);
    std::string_view rest(plain);
    auto scheme = rest.find("://");
    if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    if (auto second = rest.find("://"); second != std::string_view::npos) rest = rest.substr(0, second);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    return std::string(rest);
}

}  // namespace

std::string without_userinfo(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    std::size_t const start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// The inputs can lower the size limit but not raise it, and 0 becomes 1. A timeout is moved into
// the range from min_timeout to max_timeout. clamp needs its lower bound not to exceed the upper,
// so default_max_bytes must be at least 1.
RelaySettings relay_settings(json::Value const& inputs, RelayLimits const& limits) {
    RelaySettings s{limits.default_max_bytes, limits.default_timeout};
    if (auto max = whole_input(inputs, "max_bytes"))
        s.max_bytes = static_cast<std::size_t>(std::clamp<std::uint64_t>(*max, 1, limits.default_max_bytes));
    if (auto ms = whole_input(inputs, "timeout_ms")) {
        auto const lo = static_cast<std::uint64_t>(limits.min_timeout.count());
        auto const hi = static_cast<std::uint64_t>(limits.max_timeout.count());
        s.timeout = std::chrono::milliseconds(static_cast<long long>(std::clamp<std::uint64_t>(*ms, lo, hi)));
    }
    return s;
}

json::Value relay_headers(std::vector<platform::HttpHeader> const& headers, std::size_t cap) {
    // Grouped by name, names in the order each first appeared, each name's values in order.
    std::vector<std::string> names;
    std::map<std::string, std::vector<std::string const*>> values;
    for (auto const& h : headers) {
        auto& list = values[h.name];
        if (list.empty()) names.push_back(h.name);
        list.push_back(&h.value);
    }
    // The last printable value of a name wins, yet replaced ones still count towards the cap: "a"
    // with "12345" and then "xy" keeps "xy" and adds 6 + 3 = 9.
    std::map<std::string, std::string> kept;
    std::size_t total = 0;
    bool full = false;
    for (auto const& name : names) {
        for (auto const* value : values[name]) {
            bool const printable = std::all_of(value->begin(), value->end(), [](char ch) {
                auto c = static_cast<unsigned char>(ch);
                return c == '\t' || (c >= 0x20 && c <= 0x7E);
            });
            if (!printable) continue;
            // The first value that does not fit ends the whole listing, even if a later, shorter
            // one would fit.
            if (total + name.size() + value->size() > cap) {
                full = true;
                break;
            }
            total += name.size() + value->size();
            kept[name] = *value;
        }
        if (full) break;
    }
    json::Value out = json::Value::object();
    for (auto const& [name, value] : kept) out[name] = value;
    return out;
}

std::string relay_error_text(platform::HttpError const& error, std::string_view url) {
    std::string const name = shown_name(url);
    switch (error.kind) {
    case platform::HttpError::Kind::Timeout: return fmt::format("{} did not answer in time from this computer.", name);
    case platform::HttpError::Kind::Connect: return fmt::format("{} refused the connection from this computer.", name);
    case platform::HttpError::Kind::Other:
    case platform::HttpError::Kind::Stopped: break;
    }
    return fmt::format("{} could not be called from this computer: {}", name, error.text);
}

// Redirects are switched off, so a redirect comes back as the answer with its own status.
// Following it could lead to a host that was not checked.
std::expected<json::Value, Error> relay_call(json::Value const& inputs, RelayLimits const& limits) {
    // 1. Address present.
    std::string const url(paths::trim_white_space(string_input(inputs, "url")));
    if (url.empty()) return fail("The call named no address.");
    std::string const shown = without_userinfo(url);

    // 2. Scheme.
    auto const sep = url.find("://");
    std::string const scheme = sep == std::string::npos ? std::string() : text::ascii_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return fail(fmt::format("{} is not an http or https address.", shown));

    // 3. Parse.
    auto parsed = paths::parse_url(url);
    if (!parsed) return fail(fmt::format("{} is not an address: {}", shown, parsed.error().text));

    // 4. The host the call names must be the one it would connect to.
    std::string const url_host = text::ascii_lower(parsed->hostname());
    std::string const named = text::ascii_lower(paths::trim_white_space(string_input(inputs, "host")));
    // A call that names no host skips this comparison.
    if (!named.empty() && named != url_host)
        return fail(fmt::format("This call says {} and would connect to {}, so it was not made.", named, url_host));

    // 5. Method.
    std::string const method = has_string(inputs, "method")
                                   ? text::ascii_upper(paths::trim_white_space(string_input(inputs, "method")))
                                   : std::string("GET");
    static constexpr std::string_view methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
    if (std::find(std::begin(methods), std::end(methods), method) == std::end(methods))
        return fail(fmt::format("{} is not a method this computer relays.", method));

    // 6. Limits and body.
    RelaySettings const settings = relay_settings(inputs, limits);
    std::optional<std::string> body;
    if (auto text = string_input(inputs, "body_b64"); !text.empty()) {
        body = decode_base64(text);
        if (!body) return fail("The call's body did not arrive readable.");
        if (body->empty()) body.reset();
    }

    // 7. A client for this one call.
    auto client = platform::HttpClient::create({.user_agent = {},
                                                .connect_timeout = limits.connect,
                                                .head_timeout = settings.timeout,
                                                .body_timeout = std::nullopt,
                                                .idle_timeout = settings.timeout,
                                                .total_timeout = limits.exchange,
                                                .redirects = platform::Redirects::None,
                                                .max_redirects = 0});
    if (!client) return fail(fmt::format("This computer could not start the call: {}", client.error().text));

    // 8. Outgoing headers: later members replace earlier ones of the same name.
    std::vector<platform::HttpHeader> headers;
    if (auto h = json::member(inputs, "headers"); h && h->is_object()) {
        for (auto const& [name, value] : h->items()) {
            std::string const lower = text::ascii_lower(name);
            if (is_hop_by_hop(lower)) continue;
            if (!is_header_name(lower)) return fail(fmt::format("{} is not a header name.", name));
            // A value that is not text is sent as its JSON form, so 5 becomes "5" and true becomes
            // "true". Invalid UTF-8 is replaced, where the default would throw.
            std::string const text = value.is_string() ? value.get<std::string>()
                                                       : value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
            if (!is_header_value(text)) return fail(fmt::format("The value of {} is not one a header carries.", name));
            auto same = std::find_if(headers.begin(), headers.end(), [&](auto const& e) { return e.name == lower; });
            if (same != headers.end()) {
                same->value = text;
            } else {
                // The limit counts distinct names: a repeat replaces a value above, and skipped
                // names never get here.
                if (headers.size() >= limits.header_names)
                    return fail("The call names more headers than this computer relays.");
                headers.push_back({lower, text});
            }
        }
    }

    // 9. Send and wait. The parsed address is what goes out, so the host checked above is the host
    // connected to.
    platform::HttpRequest request{.method = method,
                                  .url = parsed->href(),
                                  .headers = std::move(headers),
                                  .body = std::move(body),
                                  .max_body = settings.max_bytes,
                                  .on_body = {}};
    auto answer = client->send(request);
    if (!answer) {
        // Once the head has arrived the host did answer, so the message must not say that it could
        // not be reached.
        if (answer.error().after_head)
            return fail(fmt::format("The answer from {} stopped part way: {}", shown, answer.error().text));
        return fail(relay_error_text(answer.error(), url));
    }

    // 11-13. The answer.
    json::Value out = json::Value::object();
    out["status"] = answer->status;
    out["headers"] = relay_headers(answer->headers, limits.header_bytes);
    // A cut-off body is dropped completely, so nobody takes a part for the whole; status and
    // headers are still given.
    out["body_b64"] = answer->truncated ? std::string() : encode_base64(answer->body);
    out["truncated"] = answer->truncated;
    return out;
}

}  // namespace palvenor::helper
