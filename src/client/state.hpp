// What the client remembers between runs, in DIR/.syncsrv-client:
//   state.json  the client id and the change-feed revision (a few bytes);
//   list        the file list last applied, its entity tag on the first line,
//               so that a 304 still lets local files be checked;
//   files       per file present the size, modification time and digest seen
//               last, so unchanged files are not hashed again.
// Each is replaced atomically and read in pieces; a missing or damaged one is
// rebuilt (a full list, or a re-hash), since everything in them can be.
#pragma once

#include "client/file_list.hpp"
#include "platform/root.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace client {

// Size, time and digest by path, in one arena: about 60 bytes a file besides its path.
class DigestCache {
 public:
  // The digest recorded for `path` while its size and time are as recorded; null otherwise.
  [[nodiscard]] const Digest* find(std::string_view path, int64_t size, int64_t mtimeNanos) const;
  // Records a file; a later record of the same path wins. Call seal() before find().
  void add(std::string_view path, int64_t size, int64_t mtimeNanos, const Digest& digest);
  // Sorts by path and drops all but the last record of each path.
  void seal();
  [[nodiscard]] size_t size() const { return records_.size(); }
  // Calls visit(path, size, mtimeNanos, digest) for each record, in path order once sealed.
  template <class Visit>
  void forEach(Visit visit) const {
    for (const auto& r : records_) visit(pathOf(r), r.size, r.mtimeNanos, r.digest);
  }

 private:
  struct Record {
    uint64_t pathOffset = 0;
    uint32_t pathLength = 0;
    uint32_t order = 0;  // of addition, so that the last record of a path wins
    int64_t size = 0;
    int64_t mtimeNanos = 0;
    Digest digest{};
  };
  [[nodiscard]] std::string_view pathOf(const Record& r) const { return {arena_.data() + r.pathOffset, r.pathLength}; }
  std::string arena_;
  platform::BigVector<Record> records_;
};

struct State {
  uint64_t revision = 0;  // change-feed revision seen last
  std::string clientId;
  DigestCache files;      // files verified by the last sync
};

// The state kept in `stateDir` (a Root on DIR/.syncsrv-client). State written
// by older clients (one state.json with the list inside) is read for its
// client id, revision and digests; its list is fetched again.
[[nodiscard]] State LoadState(const platform::Root& stateDir);

// Writes state.json and the digests, each atomically.
[[nodiscard]] std::expected<void, std::string> SaveState(const platform::Root& stateDir, const State& state);

// The entity tag of the list kept from last time; empty when there is none.
[[nodiscard]] std::string KeptListTag(const platform::Root& stateDir);
// The text of the list kept from last time, when its tag is `etag`; at most `maxBytes`.
[[nodiscard]] std::expected<std::string, std::string> LoadKeptList(const platform::Root& stateDir,
                                                                   std::string_view etag, uint64_t maxBytes);
// Forgets the kept list, so that the next run asks for the list itself.
void DropKeptList(const platform::Root& stateDir);
// Keeps `text` with its tag for the next run, atomically.
[[nodiscard]] std::expected<void, std::string> SaveKeptList(const platform::Root& stateDir, std::string_view etag,
                                                            std::string_view text);

// A fresh random client id (32 hex digits).
[[nodiscard]] std::string NewClientId();

}  // namespace client
