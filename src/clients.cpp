#include "clients.hpp"

#include "platform/fs.hpp"

namespace syncsrv {

std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir) {
  if (auto r = platform::MkdirAll(logsDir); !r) return std::unexpected(r.error());
  return std::make_shared<ClientStore>(logsDir);
}

}  // namespace syncsrv
