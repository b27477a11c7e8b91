// Files the sandbox launcher makes on the host only so that it can bind them read-only
// (a missing settings file, a git directory's missing "commondir"), and their removal
// when the sandboxed run ends. A bind needs a file to cover on the host; without one
// the sandboxed program could create the file, and the next run outside would read it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vesk::tools {

// A file the launcher made on the host, with what it holds and which file it is.
// Removed when the sandboxed run ends, when it is still that file and holds just that.
// It owns a descriptor of the file (close-on-exec), which keeps the file open until
// then, so that its number cannot pass to another file in its place: moved, never
// copied; closed when the object goes.
class Placeholder {
 public:
  // `held`, a descriptor of the file, is owned from here on.
  Placeholder(std::string path, std::string content, dev_t device, ino_t inode, int held);
  Placeholder(Placeholder&& other) noexcept;
  Placeholder& operator=(Placeholder&& other) noexcept;
  Placeholder(const Placeholder&) = delete;
  Placeholder& operator=(const Placeholder&) = delete;
  // Closes the descriptor; the file stays (remove_placeholder removes it).
  ~Placeholder();

  const std::string& path() const { return path_; }
  const std::string& content() const { return content_; }

 private:
  friend void remove_placeholder(Placeholder file);

  std::string path_;
  std::string content_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  int held_ = -1;
};

// Makes the file `path` holding `content`, when nothing is there yet (not even a
// dangling link), and returns it as a placeholder. Nothing when it cannot (errno says
// why): where this process cannot make it, the sandboxed one (the same user, with
// less) cannot either.
std::optional<Placeholder> make_placeholder(const std::string& path, std::string_view content);

// Removes the placeholder when it is still the file that was made and holds just what
// was put in it: not a link, nor a file of the same content put in its place (the
// user's own). Its descriptor is closed either way.
void remove_placeholder(Placeholder file);

}  // namespace vesk::tools
