/*
 * Turns the module's bytes into a shell: loads them, finds the factory by its exported name and
 * calls it. A failure in either of the first two steps comes back under one common prefix.
 */
#include "tray/app/desktop.h"

#include <fmt/format.h>

#include "platform/module.h"

namespace palvenor::tray {

namespace {

std::unexpected<Error> cannot_load(Error const& why) {
    return fail(fmt::format("its desktop part cannot load: {}", why.text));
}

}  // namespace

std::expected<std::unique_ptr<DesktopShell>, Error> load_desktop_shell(std::span<std::byte const> module,
                                                                       DesktopShellArgs const& args) {
    auto const loaded = platform::load_module("palvenor-desktop", module);
    if (!loaded) return cannot_load(loaded.error());
    auto const address = platform::module_symbol(*loaded, kDesktopShellSymbol);
    if (!address) return cannot_load(address.error());
    // The symbol is a bare address, so the exported function must have exactly this type.
    auto* const make = reinterpret_cast<DesktopShellFactory*>(*address);
    return std::unique_ptr<DesktopShell>(make(args));
}

}  // namespace palvenor::tray
