#pragma once
// A shared module that the program carries as bytes, loaded into this process without a file of its
// own on disk: an anonymous in-memory file, handed to the dynamic loader. A loaded module stays for the
// process's life.
#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "platform/error.h"

namespace palvenor::platform {

struct Module {
    void* handle = nullptr;
};

// Loads the module made of `bytes` (`name` names its in-memory file), binding every symbol now and
// making its libraries' symbols visible to the libraries they load. Errors: the system's or the
// loader's text (a missing library names it).
std::expected<Module, Error> load_module(std::string const& name, std::span<std::byte const> bytes);
// Loads a library of the system by its file name (`soname`, as the loader finds it), its symbols kept
// to itself. Errors: the loader's text.
std::expected<Module, Error> load_library(char const* soname);
// The address of a symbol the module exports; the loader's text when it has none.
std::expected<void*, Error> module_symbol(Module module, char const* symbol);

}  // namespace palvenor::platform
