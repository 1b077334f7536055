// FileBytes' ownership of its block, the same on every system.
#include "platform/fs.hpp"

#include "platform/limits.hpp"

#include <utility>

namespace platform {

FileBytes::FileBytes(FileBytes&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), room_(std::exchange(o.room_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  std::swap(data_, o.data_);
  std::swap(size_, o.size_);
  std::swap(room_, o.room_);
  return *this;
}

FileBytes::~FileBytes() {
  if (data_ != nullptr) FreeBig(data_, room_);
}

}  // namespace platform
