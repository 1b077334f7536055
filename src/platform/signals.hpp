// Delivery of the interrupt that stops the process (Ctrl+C's SIGINT, and
// SIGTERM as service managers send it), and stack traces for failure reports.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <system_error>

namespace platform {

// Blocks the stop signals in the calling thread and in every thread it starts
// afterwards, so that only WaitForStopSignal receives them. Call before any thread exists.
void BlockStopSignals();

// Waits until a stop signal arrives; returns its number. A hang-up signal
// (SIGHUP, as log rotation sends it) calls `onHangup`, when given, and the wait
// goes on: it never stops the process.
int WaitForStopSignal(const std::function<void()>& onHangup = {});

// The calling thread's stack, one frame per line, for failure reports.
[[nodiscard]] std::string CurrentStackTrace();

}  // namespace platform
