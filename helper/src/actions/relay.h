#pragma once
// The built-in action `relay.fetch`: one HTTP or HTTPS call made from this computer on the
// workspace's behalf, answered with its status, headers and (up to a size limit) body. One attempt,
// no redirect followed, nothing added (no identity, no user agent), nothing kept afterwards.
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/json.h"

namespace palvenor::helper {

// The longest a whole exchange may take, however steadily the other side trickles its answer.
inline constexpr std::chrono::milliseconds kRelayExchangeLimit{600'000};

struct RelayLimits {
    std::chrono::milliseconds connect{10'000};
    std::size_t default_max_bytes = 1'048'576;     // also the most a call may ask for
    std::chrono::milliseconds default_timeout{30'000};
    std::chrono::milliseconds min_timeout{1'000};
    std::chrono::milliseconds max_timeout{120'000};
    std::size_t header_bytes = 32'768;             // answer headers kept, names and values counted
    std::size_t header_names = 32'768;             // distinct outgoing header names
    std::chrono::milliseconds exchange = kRelayExchangeLimit;   // the call from start to the body's end
};

// The body cap and time limit a call's inputs ask for, after the defaults and clamps.
struct RelaySettings {
    std::size_t max_bytes;
    std::chrono::milliseconds timeout;
};
RelaySettings relay_settings(json::Value const& inputs, RelayLimits const& limits = {});

// Makes the call the job's `inputs` describe. The answer object holds `status`, `headers`,
// `body_b64` and `truncated`; an error is a whole sentence for people that never shows the URL's
// user name or password.
std::expected<json::Value, Error> relay_call(json::Value const& inputs, RelayLimits const& limits = {});

// The answer's headers as the relay reports them: names in byte order, the last value of each name,
// values of printable ASCII and tabs only, and no more than `cap` bytes of names and values.
json::Value relay_headers(std::vector<platform::HttpHeader> const& headers, std::size_t cap = 32'768);

// The sentence for a failure to send the call or to receive the answer's head; `url` is the call's
// trimmed address as written.
std::string relay_error_text(platform::HttpError const& error, std::string_view url);

// `url` without the user information between "://" and the host.
std::string without_userinfo(std::string_view url);

}  // namespace palvenor::helper
