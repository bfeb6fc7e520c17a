#pragma once
// Starting programs that outlive the job that started them (apps a job launches), and the search
// path of the platform itself.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace palvenor::platform {

// The search path the system gives a fresh session ("/usr/local/bin:/usr/bin:/bin" here).
std::string system_search_path();

// Starts `argv` in a process group of its own with the standard streams on the null device, the
// environment exactly `env` and the working folder `cwd` (empty: ours). argv[0] is a path or a name
// looked up on our own PATH. Errors: the system's text for the failed start.
std::expected<Child, Error> launch_detached(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                                            std::filesystem::path const& cwd);

// Hands a launched child to a background thread that waits for its end and reaps it; the child's
// group is never signalled.
void reap_in_background(Child child);

}  // namespace palvenor::platform
