// The fallback download stream, for a file whose metadata cannot be read.
#pragma once

#include "http/context.hpp"
#include "platform/root.hpp"

#include <cstdint>
#include <string>

namespace syncsrv {

// Streams the file `rel` below `root` in chunks of `chunkSize` bytes as
// application/octet-stream without a length, flushing after every chunk. A read
// or write error ends the body early; an open failure answers plain-text 500.
http::asio::awaitable<void> StreamFile(http::Context& ctx, const platform::Root& root, const std::string& rel,
                                       int64_t chunkSize);

}  // namespace syncsrv
