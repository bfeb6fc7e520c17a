#include "platform/module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/files.h"

namespace palvenor::platform {

namespace {

// Newer kernels ask whether an in-memory file may be mapped for execution; older ones refuse the flag.
#ifndef MFD_EXEC
constexpr unsigned kMfdExec = 0x0010U;
#else
constexpr unsigned kMfdExec = MFD_EXEC;
#endif

std::expected<int, Error> memory_file(std::string const& name) {
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | kMfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) return fail(fmt::format("cannot make the in-memory file {}: {}", name, os_error_text(errno)));
    return fd;
}

std::expected<void, Error> write_all(int fd, std::string const& name, std::span<std::byte const> bytes) {
    while (!bytes.empty()) {
        auto const n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("cannot write the in-memory file {}: {}", name, os_error_text(errno)));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::string loader_error() {
    char const* why = ::dlerror();
    return why != nullptr ? why : "unknown error";
}

}  // namespace

std::expected<Module, Error> load_module(std::string const& name, std::span<std::byte const> bytes) {
    int const fd = TRY(memory_file(name));
    if (auto written = write_all(fd, name, bytes); !written) {
        ::close(fd);
        return std::unexpected(written.error());
    }
    // The loader maps the file; the descriptor is not needed after that. The toolkits the module
    // links load modules of their own that expect the toolkits' symbols in the global scope, as when a
    // program links them.
    void* handle = ::dlopen(fmt::format("/proc/self/fd/{}", fd).c_str(), RTLD_NOW | RTLD_GLOBAL);
    std::string const why = handle == nullptr ? loader_error() : "";
    ::close(fd);
    if (handle == nullptr) return fail(why);
    return Module{handle};
}

std::expected<Module, Error> load_library(char const* soname) {
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail(loader_error());
    return Module{handle};
}

std::expected<void*, Error> module_symbol(Module module, char const* symbol) {
    ::dlerror();
    void* address = ::dlsym(module.handle, symbol);
    if (address == nullptr) return fail(loader_error());
    return address;
}

}  // namespace palvenor::platform
