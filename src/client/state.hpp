// What the client remembers between runs, in DIR/.syncsrv-client: the file
// list's entity tag and text (so that a 304 still lets local files be
// checked), the change-feed revision, the client id, and per file the size,
// modification time and digest seen last, so unchanged files are not hashed again.
#pragma once

#include "platform/root.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>

namespace client {

struct CachedFile {
  int64_t size = 0;
  int64_t mtimeNanos = 0;
  std::string hash;
};

struct State {
  std::string etag;       // of the file list last applied completely
  std::string indexText;  // that file list's body
  uint64_t revision = 0;  // change-feed revision seen last
  std::string clientId;
  std::map<std::string, CachedFile, std::less<>> files;  // by index path
};

// The state kept in `stateDir` (a Root on DIR/.syncsrv-client); a missing or
// damaged file gives a fresh state, since everything in it can be rebuilt.
[[nodiscard]] State LoadState(const platform::Root& stateDir);

// Writes the state atomically (the old or the new file survives a crash).
[[nodiscard]] std::expected<void, std::string> SaveState(const platform::Root& stateDir, const State& state);

// A fresh random client id (32 hex digits).
[[nodiscard]] std::string NewClientId();

}  // namespace client
