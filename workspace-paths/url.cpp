// The URL parser state machine, the URL serializer and the URL API getters.
#include "workspace-paths/url.h"

#include <cstddef>

#include "platform/text.h"
#include "workspace-paths/url_detail.h"

namespace palvenor::paths {
namespace {

// Takes an int so that the -1 which at() returns for the end of input can be passed in and matches
// nothing. Callers holding a char cast it to unsigned char first.
bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
char ascii_lower(int c) {
    return char((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
}

// Only `text` is folded, so `lower` must already be in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    }
    return true;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" is a special scheme but has no default port, so it gets nullopt like the schemes that are
// not special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Accepts "C|" as well as "C:"; the Path state rewrites the bar to a colon when it stores the
// segment.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return is_windows_drive_letter(s) && s[1] == ':';
}

// The two characters must be a whole segment: "C:/x" and "C|" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char const c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// A dot spelled "%2e" or "%2E" counts too, so the Path state treats an escaped dot segment like a
// plain one.
bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// Drops leading and trailing C0 controls and spaces, and every tab and newline.
std::string clean_input(std::string_view input) {
    std::size_t start = 0;
    std::size_t end = input.size();
    while (start < end && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
    while (end > start && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
        char const c = input[i];
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

}  // namespace

// A state machine over the bytes of a cleaned input. run() moves m_pointer and hands one byte to
// step(), which acts on m_state, gathers text in m_buffer and writes finished pieces to m_url.
// Since run() advances after each step, a state that wants its byte read again by the next state
// decrements m_pointer, and one that wants to skip a byte increments it. An object serves for one
// run: the flags are not reset and the result is moved out.
class UrlParser {
public:
    UrlParser(std::string input, Url const* base) : m_input(std::move(input)), m_base(base) {}

    std::expected<Url, std::string> run();

private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // The byte at `i`, or -1 (end of input) outside the input.
    int at(std::ptrdiff_t i) const {
        return (i >= 0 && std::size_t(i) < m_input.size())
                   ? static_cast<unsigned char>(m_input[std::size_t(i)])
                   : -1;
    }
    // The input after the current byte, for looking ahead without moving.
    std::string_view remaining() const {
        auto const next = std::size_t(m_pointer + 1);
        return next < m_input.size() ? std::string_view(m_input).substr(next) : std::string_view();
    }
    // Unlike remaining(), this includes the current byte.
    std::string_view from_pointer() const {
        auto const here = std::size_t(m_pointer);
        return here < m_input.size() ? std::string_view(m_input).substr(here) : std::string_view();
    }
    // Depends on the scheme stored so far, so a state reached without one must set it before
    // asking this or is_separator().
    bool special() const { return is_special_scheme(m_url.m_scheme); }
    // A path separator of this URL: "/" always, "\" in special URLs.
    bool is_separator(int c) const { return c == '/' || (c == '\\' && special()); }

    void shorten_path() {
        auto& path = m_url.m_path;
        if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty()) path.pop_back();
    }

    void copy_base_authority() {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }

    std::expected<void, std::string> step(int c);

    std::string m_input;
    // Borrowed and possibly null; it must outlive the run. States that read it without a test are
    // entered only after Scheme or NoScheme has checked it.
    Url const* m_base;
    Url m_url;
    State m_state = State::SchemeStart;
    // The token being gathered. States empty it before handing over, with one exception: FileHost
    // passes a drive letter on to Path in it.
    std::string m_buffer;
    // Set at the first "@" of the authority; a further "@" shows that the earlier one belonged to
    // the user info.
    bool m_at_sign_seen = false;
    // While set, a ":" is part of a bracketed host such as "[::1]" and does not start the port.
    bool m_inside_brackets = false;
    bool m_password_token_seen = false;
    // Signed because a step at the first byte may move it to -1, from where the loop brings it
    // back to 0.
    std::ptrdiff_t m_pointer = 0;
};

std::expected<Url, std::string> UrlParser::run() {
    for (m_pointer = 0;; ++m_pointer) {
        int const c = at(m_pointer);
        TRY(step(c));
        // The end of input is stepped as well, with c as -1, so that states can store what they
        // have gathered. The test comes after the step: a state that rewinds at the end keeps the
        // loop going, and the next state sees -1 too. The size is cast because a pointer of -1
        // compared as unsigned would look past the end and stop the loop.
        if (m_pointer >= std::ptrdiff_t(m_input.size())) break;
    }
    return std::move(m_url);
}

std::expected<void, std::string> UrlParser::step(int c) {
    switch (m_state) {
        case State::SchemeStart:
            if (is_ascii_alpha(c)) {
                m_buffer += ascii_lower(c);
                m_state = State::Scheme;
            } else {
                // An empty input also comes this way, as -1 is not a letter.
                m_state = State::NoScheme;
                --m_pointer;
            }
            return {};

        case State::Scheme:
            if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
                m_buffer += ascii_lower(c);
            } else if (c == ':') {
                m_url.m_scheme = std::move(m_buffer);
                m_buffer.clear();
                // Tested before the special schemes, since "file" is one of them but has states of
                // its own.
                if (m_url.m_scheme == "file") {
                    m_state = State::File;
                } else if (special() && m_base != nullptr && m_base->m_scheme == m_url.m_scheme) {
                    m_state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    m_state = State::SpecialAuthoritySlashes;
                } else if (remaining().starts_with('/')) {
                    m_state = State::PathOrAuthority;
                    // Passes the "/" that was only looked at, so PathOrAuthority starts on the
                    // byte after it.
                    ++m_pointer;
                } else {
                    m_url.m_opaque_path = true;
                    // The path is a single string here, as in "mailto:x". The OpaquePath state
                    // relies on this one element being there.
                    m_url.m_path.assign(1, std::string());
                    m_state = State::OpaquePath;
                }
            } else {
                m_buffer.clear();
                m_state = State::NoScheme;
                // What looked like a scheme was not one, as in "images/x.png", where the "/" comes
                // before a colon. Reading starts again at the first byte, since the loop raises -1
                // to 0.
                m_pointer = -1;
            }
            return {};

        case State::NoScheme:
            // A base with an opaque path has no segments to resolve against, so only a fragment
            // such as "#x" can be applied to it.
            if (m_base == nullptr || (m_base->m_opaque_path && c != '#')) {
                return std::unexpected(m_base == nullptr ? "relative URL without a base"
                                                         : "relative URL against a base with an opaque path");
            }
            if (m_base->m_opaque_path) {
                m_url.m_scheme = m_base->m_scheme;
                m_url.m_path = m_base->m_path;
                m_url.m_opaque_path = true;
                m_url.m_query = m_base->m_query;
                m_url.m_fragment = std::string();
                m_state = State::Fragment;
            } else {
                m_state = m_base->m_scheme != "file" ? State::Relative : State::File;
                --m_pointer;
            }
            return {};

        case State::SpecialRelativeOrAuthority:
            // Both slashes are consumed here: this one by the step and the next by the extra
            // increment.
            if (c == '/' && remaining().starts_with('/')) {
                m_state = State::SpecialAuthorityIgnoreSlashes;
                ++m_pointer;
            } else {
                m_state = State::Relative;
                --m_pointer;
            }
            return {};

        case State::PathOrAuthority:
            // One slash has already been passed, so a second one means an authority. For
            // "foo:/bar" reading goes on at "b", and pathname() supplies the slash in front of
            // "bar".
            if (c == '/') {
                m_state = State::Authority;
            } else {
                m_state = State::Path;
                --m_pointer;
            }
            return {};

        case State::Relative:
            // Must come first, because is_separator() accepts a backslash only once the scheme is
            // known to be special.
            m_url.m_scheme = m_base->m_scheme;
            if (is_separator(c)) {
                m_state = State::RelativeSlash;
            } else {
                // Starts from the base's authority, path and query and replaces what the reference
                // gives. An empty reference keeps them, "?" replaces the query and "#" keeps it.
                copy_base_authority();
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    m_url.m_query = std::string();
                    m_state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string();
                    m_state = State::Fragment;
                } else if (c != -1) {
                    // A new path drops the base's query and last segment: "/a/b?q" with "c"
                    // becomes "/a/c".
                    m_url.m_query.reset();
                    shorten_path();
                    m_state = State::Path;
                    --m_pointer;
                }
            }
            return {};

        case State::RelativeSlash:
            // "//host" takes only the scheme from the base, while "/x" keeps the base's authority
            // and starts with an empty path.
            if (special() && (c == '/' || c == '\\')) {
                m_state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                m_state = State::Authority;
            } else {
                copy_base_authority();
                m_state = State::Path;
                --m_pointer;
            }
            return {};

        case State::SpecialAuthoritySlashes:
            m_state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining().starts_with('/')) {
                ++m_pointer;
            } else {
                --m_pointer;
            }
            return {};

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                m_state = State::Authority;
                --m_pointer;
            }
            return {};

        case State::Authority:
            if (c == '@') {
                // The earlier "@" was part of the user info, so it goes back in escaped, ahead of
                // the text gathered since. In "a@b@h" the buffer at the second "@" is "%40b".
                if (m_at_sign_seen) m_buffer.insert(0, "%40");
                m_at_sign_seen = true;
                for (char ch : m_buffer) {
                    // Only the first colon separates user name and password; later ones belong to
                    // the password. The flag outlives this loop, so text before a second "@"
                    // continues the password.
                    if (ch == ':' && !m_password_token_seen) {
                        m_password_token_seen = true;
                        continue;
                    }
                    url_detail::append_encoded(m_password_token_seen ? m_url.m_password : m_url.m_username,
                                               ch, EncodeSet::Userinfo);
                }
                m_buffer.clear();
            } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (m_at_sign_seen && m_buffer.empty()) return std::unexpected("user info without a host");
                m_pointer -= std::ptrdiff_t(m_buffer.size()) + 1;
                m_buffer.clear();
                m_state = State::Host;
            } else {
                m_buffer += char(c);
            }
            return {};

        case State::Host:
            if (c == ':' && !m_inside_brackets) {
                if (m_buffer.empty()) return std::unexpected("missing host");
                m_url.m_host = TRY(url_detail::parse_host(m_buffer, !special()));
                m_buffer.clear();
                m_state = State::Port;
            } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // The delimiter is left for PathStart, which needs to tell "/" from "?", "#" and
                // the end.
                --m_pointer;
                // Only special URLs are refused here for an empty host; for the others the empty
                // text goes on to parse_host.
                if (special() && m_buffer.empty()) return std::unexpected("missing host");
                m_url.m_host = TRY(url_detail::parse_host(m_buffer, !special()));
                m_buffer.clear();
                m_state = State::PathStart;
            } else {
                if (c == '[') m_inside_brackets = true;
                if (c == ']') m_inside_brackets = false;
                m_buffer += char(c);
            }
            return {};

        case State::Port:
            if (is_ascii_digit(c)) {
                m_buffer += char(c);
            } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!m_buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : m_buffer) {
                        port = port * 10 + std::uint32_t(d - '0');
                        // Checked after each digit, so a long run of digits cannot overflow: the
                        // largest value reached is 65535 * 10 + 9 = 655359. Leading zeros do no
                        // harm, and "0080" is 80.
                        if (port > 65535) return std::unexpected("port out of range");
                    }
                    auto const standard = default_port(m_url.m_scheme);
                    if (standard && *standard == port) {
                        m_url.m_port.reset();
                    } else {
                        m_url.m_port = std::uint16_t(port);
                    }
                    m_buffer.clear();
                }
                m_state = State::PathStart;
                --m_pointer;
            } else {
                return std::unexpected("invalid port");
            }
            return {};

        case State::File:
            // Needed when the state is entered from NoScheme, where the input had no scheme of its
            // own.
            m_url.m_scheme = "file";
            m_url.m_host = std::string();
            if (c == '/' || c == '\\') {
                m_state = State::FileSlash;
            } else if (m_base != nullptr && m_base->m_scheme == "file") {
                m_url.m_host = m_base->m_host;
                m_url.m_path = m_base->m_path;
                m_url.m_query = m_base->m_query;
                if (c == '?') {
                    m_url.m_query = std::string();
                    m_state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string();
                    m_state = State::Fragment;
                } else if (c != -1) {
                    m_url.m_query.reset();
                    // A reference that starts with a drive letter, such as "C|/x", replaces the
                    // base path as a whole. Otherwise only the last segment of the base gives way.
                    if (!starts_with_windows_drive_letter(from_pointer())) {
                        shorten_path();
                    } else {
                        m_url.m_path.clear();
                    }
                    m_state = State::Path;
                    --m_pointer;
                }
            } else {
                m_state = State::Path;
                --m_pointer;
            }
            return {};

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                m_state = State::FileHost;
            } else {
                if (m_base != nullptr && m_base->m_scheme == "file") {
                    m_url.m_host = m_base->m_host;
                    if (!starts_with_windows_drive_letter(from_pointer()) && !m_base->m_path.empty() &&
                        is_normalized_windows_drive_letter(m_base->m_path[0])) {
                        m_url.m_path.push_back(m_base->m_path[0]);
                    }
                }
                m_state = State::Path;
                --m_pointer;
            }
            return {};

        case State::FileHost:
            if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                --m_pointer;
                // The host remains the empty string set by the File state.
                if (is_windows_drive_letter(m_buffer)) {
                    // "file://C:/x": the drive letter stays in the buffer as the first path segment.
                    m_state = State::Path;
                } else if (m_buffer.empty()) {
                    m_url.m_host = std::string();
                    m_state = State::PathStart;
                } else {
                    // The flag is what !special() would give, as "file" is a special scheme.
                    auto host = TRY(url_detail::parse_host(m_buffer, false));
                    if (host == "localhost") host.clear();
                    m_url.m_host = std::move(host);
                    m_buffer.clear();
                    m_state = State::PathStart;
                }
            } else {
                m_buffer += char(c);
            }
            return {};

        case State::PathStart:
            if (special()) {
                m_state = State::Path;
                // A leading slash is consumed, since it only opens the first segment; another byte
                // already belongs to that segment and is read again.
                if (c != '/' && c != '\\') --m_pointer;
            } else if (c == '?') {
                m_url.m_query = std::string();
                m_state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = std::string();
                m_state = State::Fragment;
            } else if (c != -1) {
                m_state = State::Path;
                if (c != '/') --m_pointer;
            }
            return {};

        case State::Path:
            if (c == -1 || is_separator(c) || c == '?' || c == '#') {
                bool const slash = is_separator(c);
                if (is_double_dot_segment(m_buffer)) {
                    // After a dot segment at the end of the path an empty segment is added to keep
                    // the closing slash: "/a/b/.." gives "/a/", while "/a/b/../c" gives "/a/c".
                    shorten_path();
                    if (!slash) m_url.m_path.emplace_back();
                } else if (is_single_dot_segment(m_buffer)) {
                    if (!slash) m_url.m_path.emplace_back();
                } else {
                    if (m_url.m_scheme == "file" && m_url.m_path.empty() &&
                        is_windows_drive_letter(m_buffer)) {
                        m_buffer[1] = ':';
                    }
                    m_url.m_path.push_back(std::move(m_buffer));
                }
                // Needed after the move above, which leaves the buffer unspecified, and to discard
                // a dot segment.
                m_buffer.clear();
                if (c == '?') {
                    m_url.m_query = std::string();
                    m_state = State::Query;
                } else if (c == '#') {
                    m_url.m_fragment = std::string();
                    m_state = State::Fragment;
                }
            } else {
                url_detail::append_encoded(m_buffer, char(c), EncodeSet::Path);
            }
            return {};

        case State::OpaquePath: {
            auto& path = m_url.m_path[0];
            if (c == '?') {
                m_url.m_query = std::string();
                m_state = State::Query;
            } else if (c == '#') {
                m_url.m_fragment = std::string();
                m_state = State::Fragment;
            } else if (c == ' ') {
                // A space before the query or fragment is escaped so that the path never ends in one.
                auto const rest = remaining();
                path += (rest.starts_with('?') || rest.starts_with('#')) ? "%20" : " ";
            } else if (c != -1) {
                url_detail::append_encoded(path, char(c), EncodeSet::C0Control);
            }
            return {};
        }

        case State::Query:
            if (c == '#' || c == -1) {
                // The query is gathered raw and encoded in one go when it ends. The states that
                // switch to Query set m_query to an empty string first; without that this would
                // dereference an empty optional. Fragment relies on m_fragment in the same way.
                m_url.m_query->append(
                    percent_encode(m_buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query));
                m_buffer.clear();
                if (c == '#') {
                    m_url.m_fragment = std::string();
                    m_state = State::Fragment;
                }
            } else {
                m_buffer += char(c);
            }
            return {};

        case State::Fragment:
            // No byte leads out of this state, so a further "#" or "?" is part of the fragment.
            if (c != -1) {
                url_detail::append_encoded(*m_url.m_fragment, char(c), EncodeSet::Fragment);
            }
            return {};
    }
    return {};
}

std::expected<Url, Error> parse_url(std::string_view input, Url const* base) {
    // Invalid UTF-8 is replaced before parsing. In valid UTF-8 the bytes of a longer character are
    // 0x80 and up, so the byte-wise parser cannot mistake one for an ASCII delimiter.
    auto cleaned =
        text::is_valid_utf8(input) ? clean_input(input) : clean_input(text::decode_utf8_lossy(input));
    UrlParser parser(std::move(cleaned), base);
    auto url = parser.run();
    if (!url) return fail("invalid URL: " + url.error());
    return std::move(*url);
}

bool Url::is_special() const {
    return is_special_scheme(m_scheme);
}

// Writes the stored pieces as they are, without encoding them again. An absent part and an empty
// one differ: an empty host still writes "//" and an empty query still writes "?".
std::string Url::serialize(bool exclude_fragment) const {
    std::string out = m_scheme;
    out += ':';
    if (m_host) {
        out += "//";
        // A password without a user name is written as ":p@".
        if (!m_username.empty() || !m_password.empty()) {
            out += m_username;
            if (!m_password.empty()) {
                out += ':';
                out += m_password;
            }
            out += '@';
        }
        out += *m_host;
        if (m_port) {
            out += ':';
            out += std::to_string(*m_port);
        }
    } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
        out += "/.";  // keeps "//" at the start of the path from reading as a host
    }
    out += pathname();
    if (m_query) {
        out += '?';
        out += *m_query;
    }
    if (m_fragment && !exclude_fragment) {
        out += '#';
        out += *m_fragment;
    }
    return out;
}

std::string Url::href() const {
    return serialize();
}

std::string Url::origin() const {
    if (m_scheme == "blob") {
        auto inner = parse_url(pathname());
        if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) return inner->origin();
        return "null";
    }
    if (m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss" ||
        m_scheme == "ftp") {
        std::string out = m_scheme + "://" + m_host.value_or(std::string());
        if (m_port) out += ":" + std::to_string(*m_port);
        return out;
    }
    // File URLs end up here as well, although their scheme is special.
    return "null";
}

std::string Url::protocol() const {
    return m_scheme + ":";
}

std::string Url::host() const {
    if (!m_host) return {};
    if (!m_port) return *m_host;
    return *m_host + ":" + std::to_string(*m_port);
}

std::string Url::hostname() const {
    return m_host.value_or(std::string());
}

std::string Url::port() const {
    return m_port ? std::to_string(*m_port) : std::string();
}

std::string Url::pathname() const {
    if (m_opaque_path) return m_path.empty() ? std::string() : m_path[0];
    std::string out;
    // The slash comes before the segment, so an empty list gives "" and a single empty segment
    // gives "/".
    for (auto const& segment : m_path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::search() const {
    // An empty query gives "" here, although serialize() still writes its "?"; hash() treats an
    // empty fragment the same way.
    return (m_query && !m_query->empty()) ? "?" + *m_query : std::string();
}

std::string Url::hash() const {
    return (m_fragment && !m_fragment->empty()) ? "#" + *m_fragment : std::string();
}

}  // namespace palvenor::paths
