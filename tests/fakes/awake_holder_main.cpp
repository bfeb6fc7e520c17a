// palvenor-awake-holder: takes one keep-awake hold through the system's provider, prints "held" (or
// "not held") and waits to be killed; for the keep-awake tests of a holder that dies.
#include <unistd.h>

#include <cstdio>

#include "helper/agent-host/src/base/awake.h"

int main() {
    auto const status = palvenor::agent::awake_acquire(palvenor::agent::keep_awake());
    std::printf("%s\n", status.guard_held ? "held" : "not held");
    std::fflush(stdout);
    for (;;) ::pause();
}
