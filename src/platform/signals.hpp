// Delivery of the interrupt that stops the process (Ctrl+C's SIGINT, and
// SIGTERM as service managers send it), and the kernel's zero-copy file send.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace platform {

// Blocks the stop signals in the calling thread and in every thread it starts
// afterwards, so that only WaitForStopSignal receives them. Call before any thread exists.
void BlockStopSignals();

// Waits until a stop signal arrives; returns its number.
int WaitForStopSignal();

// One non-blocking zero-copy step from `fileFd` at `offset` to the socket
// `sockFd`: the number of bytes sent, or the errno (EAGAIN when the socket is full).
[[nodiscard]] std::expected<uint64_t, int> SendFileSome(int sockFd, int fileFd, uint64_t offset, uint64_t length);

// The calling thread's stack, one frame per line, for failure reports.
[[nodiscard]] std::string CurrentStackTrace();

}  // namespace platform
