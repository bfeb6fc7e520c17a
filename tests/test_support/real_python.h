#pragma once
// The machine's Python 3 itself: a launcher script on PATH (pyenv's shims) would add variables of
// its own to the environment a test checks, and costs a second start.
#include <string>

#include "platform/process.h"

namespace palvenor::test {

inline std::string real_python() {
    static std::string const path = [] {
        platform::ProcessOptions options;
        options.argv = {"python3", "-c", "import sys; sys.stdout.write(sys.executable)"};
        auto ran = platform::run(options, "", std::chrono::milliseconds(30'000));
        return ran && ran->status.success() && !ran->out.empty() ? ran->out : std::string("python3");
    }();
    return path;
}

}  // namespace palvenor::test
