#pragma once
// libarchive, loaded when an archive is first unpacked rather than at every start of the program: it
// brings half a dozen libraries of its own (XML, ACLs, four compressors) that nothing else uses.
#include <expected>

#include "platform/error.h"

namespace palvenor::agent {

// Loads libarchive once; later calls answer the first outcome. Errors: "cannot load libarchive:
// {loader's text}". Call it before any archive_* function: those that archive.cpp uses are defined in
// libarchive.cpp under libarchive's own names and forward to the loaded library.
std::expected<void, Error> load_libarchive();

}  // namespace palvenor::agent
