#pragma once
// A URL parser that follows the WHATWG URL Standard: special schemes with host parsing (IDNA,
// IPv4 in all its forms, IPv6), opaque hosts for other schemes, percent-encode sets, and the
// serializations of the standard (href, origin and the component getters of the URL API).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace palvenor::paths {

class Url {
public:
    // The getters of the URL API, as a browser's `URL` object answers them.
    std::string href() const;
    std::string origin() const;    // "null" for schemes without a tuple origin
    std::string protocol() const;  // "https:"
    std::string const& username() const { return m_username; }
    std::string const& password() const { return m_password; }
    std::string host() const;      // hostname, then ":" and the port when there is one
    std::string hostname() const;  // "" when the URL has no host
    std::string port() const;      // "" for none or the scheme's default
    std::string pathname() const;
    std::string search() const;  // "" or "?..."
    std::string hash() const;    // "" or "#..."

    std::string const& scheme() const { return m_scheme; }  // without ":"
    bool is_special() const;
    bool has_host() const { return m_host.has_value(); }
    std::optional<std::uint16_t> port_number() const { return m_port; }
    std::optional<std::string> const& query() const { return m_query; }        // without "?"
    std::optional<std::string> const& fragment() const { return m_fragment; }  // without "#"
    std::vector<std::string> const& path_segments() const { return m_path; }
    bool has_opaque_path() const { return m_opaque_path; }
    // The URL serializer; without the fragment when `exclude_fragment`.
    std::string serialize(bool exclude_fragment = false) const;

private:
    friend class UrlParser;
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;  // serialized host
    std::optional<std::uint16_t> m_port;
    bool m_opaque_path = false;
    std::vector<std::string> m_path;  // one entry holding the whole path when opaque
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// Parses `input` (against `base` when given). Error text: "invalid URL: {reason}". Input that is not
// valid UTF-8 is read with U+FFFD in place of each invalid sequence.
std::expected<Url, Error> parse_url(std::string_view input, Url const* base = nullptr);

// application/x-www-form-urlencoded parsing, as URLSearchParams reads a query: pairs split at "&",
// empty pairs skipped, name and value split at the first "=", "+" read as a space, percent escapes
// decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The application/x-www-form-urlencoded serialization of `pairs` ("a=b&c=d", spaces as "+").
std::string serialize_form_urlencoded(std::vector<std::pair<std::string, std::string>> const& pairs);

// Decodes every "%" followed by two hex digits into its byte; everything else is kept. The result is
// bytes: it need not be valid UTF-8.
std::string percent_decode(std::string_view text);

// The percent-encode sets of the URL Standard, each a superset of C0Control.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded };

// Percent-encodes every byte of `text` in `set` (every byte above 0x7E is in every set), with
// uppercase hex digits. With `space_as_plus`, a space becomes "+" (form encoding).
std::string percent_encode(std::string_view text, EncodeSet set, bool space_as_plus = false);
bool in_encode_set(unsigned char byte, EncodeSet set);

}  // namespace palvenor::paths
