/*
 * Keeps held names, one per path, and looks them up by file identity.
 */
#include "core/sandbox/held_set.h"

#include <utility>

namespace vesk::sandbox {

void HeldSet::add(HeldName name) {
  if (!paths_.insert(name.path).second) return;
  // Before the push, size() is this name's index; an identity already known keeps its first name.
  by_id_.try_emplace(name.id, names_.size());
  names_.push_back(std::move(name));
}

const HeldName* HeldSet::find(FileId id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &names_[it->second];
}

}  // namespace vesk::sandbox
