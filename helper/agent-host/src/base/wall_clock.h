#pragma once
// The wall clock as the workspace's records read it.
#include <cstdint>

namespace palvenor::agent {

// Milliseconds since the Unix epoch (whole seconds x 1000 + nanoseconds / 1000000); 0 before it. A
// time source installed on the calling thread (base/async.h) gives it instead.
std::int64_t now_ms();

}  // namespace palvenor::agent
