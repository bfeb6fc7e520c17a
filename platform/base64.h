#pragma once
// Decoding base64url, as JSON Web Tokens carry their parts.
#include <optional>
#include <string>
#include <string_view>

namespace palvenor::text {

// Strict base64url without padding (RFC 4648's URL-safe alphabet, unused bits zero); none on any
// fault, a padding character included.
std::optional<std::string> decode_base64url(std::string_view s);

}  // namespace palvenor::text
