#include "helper/agent-host/src/lane/landed.h"

namespace palvenor::agent {

void clean_landed(std::filesystem::path const&, bool) {}

}  // namespace palvenor::agent
