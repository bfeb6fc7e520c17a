/*
 * Starts a program with null standard streams through spawn, and lets a detached thread wait for
 * its end.
 */
#include "platform/launch.h"

#include <thread>

namespace palvenor::platform {

std::string system_search_path() { return "/usr/local/bin:/usr/bin:/bin"; }

std::expected<Child, Error> launch_detached(std::vector<std::string> const& argv, std::vector<std::string> const& env,
                                            std::filesystem::path const& cwd) {
    if (argv.empty()) return fail("no command was given");
    ProcessOptions options;
    options.argv = argv;
    // Resolved here because spawn would search the PATH inside `env`, not ours.
    if (argv[0].find('/') == std::string::npos) {
        auto found = find_program(argv[0]);
        if (!found) return fail("No such file or directory (os error 2)");
        options.argv[0] = found->string();
    }
    options.env = env;
    options.cwd = cwd;
    options.in = Stdio::Null;
    options.out = Stdio::Null;
    options.err = Stdio::Null;
    auto child = spawn(options);
    if (!child) {
        // spawn says "could not start {program}: {os error}"; callers want the system's text alone.
        auto const& text = child.error().text;
        // "could not start app: Permission denied" becomes "Permission denied".
        auto colon = text.find(": ");
        return fail(colon == std::string::npos ? text : text.substr(colon + 2));
    }
    return std::move(*child);
}

void reap_in_background(Child child) {
    std::thread([c = std::move(child)]() mutable {
        // Destroying a Child that still runs kills its group, so the thread keeps it until
        // wait_for has reaped it; each empty answer just starts another second.
        while (!c.wait_for(std::chrono::milliseconds(1000))) {
        }
    }).detach();
}

}  // namespace palvenor::platform
