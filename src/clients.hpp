// Per-instance registry of the sync clients that contacted the server, kept in
// the instance's logs directory.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace syncsrv {

class ClientStore {
 public:
  explicit ClientStore(std::string logsDir) : logsDir_(std::move(logsDir)) {}
  const std::string& logsDir() const { return logsDir_; }

 private:
  std::string logsDir_;
};

// Creates the logs directory (with parents, 0755) and opens the registry there.
[[nodiscard]] std::expected<std::shared_ptr<ClientStore>, std::string> NewClientStore(const std::string& logsDir);

}  // namespace syncsrv
