// GET /file_chunks/:project/*filepath: the chunk list of a file's current
// content, for clients that fetch only the chunks they do not hold. Behind the
// same project selection and password gate as the download.
#pragma once

#include "delta.hpp"
#include "http/context.hpp"

#include <cstdint>
#include <memory>

namespace syncsrv {

struct ChunkRouteSettings {
  ChunkParams params;
  int64_t minFileSize = 1048576;  // smaller files answer 404 "no chunks for small files"
};

// The route's handler; lists are computed on the worker pool and kept in `cache`.
[[nodiscard]] http::Handler FileChunksHandler(ChunkRouteSettings settings, std::shared_ptr<ChunkListCache> cache);

}  // namespace syncsrv
