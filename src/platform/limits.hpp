// Process resource limits.
#pragma once

#include <cstdint>

namespace platform {

// Raises the soft limit on open descriptors to the hard limit (a server holds
// one per connection) and returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

}  // namespace platform
