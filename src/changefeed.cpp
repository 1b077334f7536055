#include "changefeed.hpp"

namespace syncsrv {

std::shared_ptr<changeFeed> newChangeFeed() { return std::make_shared<changeFeed>(); }

}  // namespace syncsrv
