#pragma once
// Handing over to a successor process: this process's own arguments, and a program started once this
// process has ended.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"

namespace palvenor::platform {

// The words of this process's command line after the program name.
std::vector<std::string> own_arguments();

// Starts argv (argv[0] a path) in a session of its own, with this process's environment and standard
// streams, as soon as this process has ended, or once `wait` has passed, whichever comes first. Does
// not wait. Errors: "{program}: {os error}" when it is not a program that can be run, or the
// system's text when no process can be made.
std::expected<void, Error> start_after_exit(std::vector<std::string> const& argv, std::chrono::milliseconds wait);

}  // namespace palvenor::platform
