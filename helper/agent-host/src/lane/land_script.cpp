/*
 * Hands out the compiled-in script without the array's terminating byte.
 */
#include "helper/agent-host/src/lane/land_script.h"

#include "land_sh.h"

namespace palvenor::agent {

std::string_view land_script_text() { return {kLandScript, sizeof(kLandScript) - 1}; }

}  // namespace palvenor::agent
