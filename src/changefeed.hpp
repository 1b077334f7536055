// Per-instance revisioned change log that long-polling clients read.
#pragma once

#include <memory>

namespace syncsrv {

class changeFeed {
 public:
  changeFeed() = default;
};

[[nodiscard]] std::shared_ptr<changeFeed> newChangeFeed();

}  // namespace syncsrv
