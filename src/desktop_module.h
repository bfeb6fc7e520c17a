#pragma once
// The desktop module this program carries: tray/gtk/ built as a shared module, its bytes put into the
// program when it is built (cmake/EmbedModule.cmake). tray/app/desktop.h loads it.
#include <cstddef>
#include <span>

namespace palvenor {

std::span<std::byte const> desktop_module();

}  // namespace palvenor
