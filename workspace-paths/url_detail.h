#pragma once
// Pieces of the URL parser shared between its files: host parsing (domains through IDNA, IPv4 and
// IPv6 addresses, opaque hosts) and percent-encoding one byte at a time. Internal to workspace-paths.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "workspace-paths/url.h"

namespace palvenor::paths::url_detail {

// Appends `c`, percent-encoded when it is in `set`.
void append_encoded(std::string& out, char c, EncodeSet set);

// Parses a host and answers its serialization ("example.com", "192.0.2.1", "[::1]", an opaque
// host's percent-encoded text), or the reason it is not one. `opaque` for non-special schemes.
std::expected<std::string, std::string> parse_host(std::string_view input, bool opaque);

// Domain to ASCII with the URL Standard's UTS #46 options (not strict).
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

std::expected<std::uint32_t, std::string> parse_ipv4(std::string_view input);
std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(std::array<std::uint16_t, 8> const& address);  // without brackets

}  // namespace palvenor::paths::url_detail
