#include "core/base/error.h"

#include <cerrno>
#include <cstring>

namespace vesk {

namespace {

ErrorKind kind_of_errno(int err) {
  if (err == 0) return ErrorKind::Other;
  return err == ENOENT ? ErrorKind::NotFound : ErrorKind::IO;
}

}  // namespace

Error::Error(std::string message, int os_error)
    : chain_{std::move(message)}, os_error_(os_error), kind_(kind_of_errno(os_error)) {}

Error Error::from_errno(std::string message, int err) {
  // The reason belongs to the message itself: "Error: {}" and the usage journal show
  // only the outermost message, and "failed to write x" alone says nothing useful.
  message += ": ";
  message += std::strerror(err);
  return Error(std::move(message), err);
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

}  // namespace vesk
