#pragma once
// What the wire says about this kind of computer.
#include <string_view>

namespace palvenor::platform {

// The key of this system in the workspace's per-system values (root items' folders and the like).
inline std::string_view system_key() { return "linux"; }

}  // namespace palvenor::platform
