// Chain-wide middleware that knows nothing of the application: recovery from
// failures that escape a handler.
#pragma once

#include "http/context.hpp"

#include <ostream>

namespace http {

// Catches any exception from the rest of the chain, reports it on `log` and
// answers 500 with an empty body if nothing was sent yet. A peer that went away
// (broken pipe, connection reset) is reported with the request head instead of a
// stack trace, with credentials masked, and nothing is sent.
Handler Recovery(std::ostream& log);

// The report texts, exposed for tests. `now` is seconds since the epoch.
[[nodiscard]] std::string RecoveryReport(std::string_view what, std::string_view stack, long long now);
[[nodiscard]] std::string BrokenPipeReport(std::string_view what, const Request& req, long long now);

}  // namespace http
