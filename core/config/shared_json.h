// A JSON value carried through the settings (the provider's tool choice and extra
// body members): immutable and shared on copy, so the settings can be copied into
// every session cheaply and this header stays free of the JSON library.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace vesk::config {

using SharedJson = std::shared_ptr<const nlohmann::json>;

}  // namespace vesk::config
