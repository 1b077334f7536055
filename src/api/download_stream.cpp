/*
 * Sends a file's bytes by alternating positioned reads on the worker pool with flushed writes,
 * holding one chunk in memory.
 */
#include "api/download_stream.hpp"

#include "http/static_file.hpp"
#include "platform/file.hpp"

#include <span>

namespace syncsrv {

http::asio::awaitable<void> StreamFile(http::Context& ctx, const platform::Root& root, const std::string& rel,
                                       int64_t chunkSize) {
  auto file = co_await ctx.runBlocking([&] { return root.openRead(rel); });
  if (!file) {
    ctx.writer->header().erase("Content-Length");
    co_await http::PlainTextError(ctx, 500, "file open error");
    co_return;
  }
  ctx.writer->header().set("Content-Type", "application/octet-stream");
  ctx.writer->header().erase("Content-Length");
  std::string buf(static_cast<size_t>(chunkSize > 0 ? chunkSize : 65536), '\0');
  uint64_t offset = 0;
  for (;;) {
    const platform::FileHandle fd = file->file.handle();
    auto n = co_await ctx.runBlocking([&] { return platform::PRead(fd, std::span<char>(buf.data(), buf.size()), offset); });
    if (!n || *n == 0) co_return;
    // Advances by the bytes read, not the buffer size, so short reads lose nothing: with
    // 65536-byte chunks, 100000 bytes can go out as 65536 and 34464, and the read at 100000
    // returns 0 and ends the loop.
    offset += *n;
    if (co_await ctx.writer->write(std::string_view(buf.data(), *n))) co_return;
    if (co_await ctx.writer->flush()) co_return;
  }
}

}  // namespace syncsrv
