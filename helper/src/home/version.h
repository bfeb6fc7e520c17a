#pragma once
// This helper's version, as its status, its requests and `--version` give it.
#include <string_view>

namespace palvenor::helper {

inline constexpr std::string_view kHelperVersion = "0.2.27";
inline constexpr std::string_view kUserAgent = "PalvenorHelper/0.2.27";

}  // namespace palvenor::helper
