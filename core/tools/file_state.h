// What the file tools know about the session's files: the snapshot history, the lines
// and tags the model has seen per file, and the Hashline register store. In memory
// only; one mutex around the whole, held briefly by each file tool call.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::tools {

class SnapshotHistory;  // the file snapshots of the file tools and rollbacks
struct SeenFileRecord;  // the lines and tags of one file the model has seen

struct FileState {
  std::mutex mu;                            // guards every member below
  std::shared_ptr<SnapshotHistory> snapshots;  // null until the first snapshot
  std::unordered_map<std::string, std::shared_ptr<SeenFileRecord>> seen;
  std::unordered_map<std::string, std::vector<std::string>> hashline_registers;
};

}  // namespace vesk::tools
