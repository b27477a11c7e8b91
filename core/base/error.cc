#include "core/base/error.h"

#include <cerrno>
#include <cstring>

namespace vesk {

Error Error::from_errno(std::string message, int err) {
  Error e(std::move(message), err);
  e.chain_.push_back(std::strerror(err));
  return e;
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::full() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

bool Error::is_not_found() const { return os_error_ == ENOENT; }

}  // namespace vesk
