// The process-sandbox settings (`[sandbox]`, also the form of the VESK_LIMITS
// document) and the Python-sandbox settings (`[sandbox_python]`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::config {

// Whether and how the program re-executes itself inside nsjail or bwrap.
struct SandboxConfig {
  bool enabled = false;
  // "auto", "nsjail", "bwrap", or "off" (which turns the re-execution off).
  std::string backend = "auto";
  std::vector<std::string> read_dirs;
  std::vector<std::string> write_dirs;
  bool allow_network = true;
  uint64_t max_memory_mb = 1024;
  uint32_t max_pids = 64;
  uint64_t timeout_secs = 600;

  bool operator==(const SandboxConfig&) const = default;
};

// Settings of the PythonSandbox tool. This build has no WASI runtime: they are
// carried into the tool settings and nothing runs them.
struct SandboxPythonConfig {
  std::string wasm_path = "cpython-wasi/python.wasm";
  std::string stdlib_dir = "cpython-wasi";
  uint64_t timeout = 30;
  std::vector<std::string> read_dirs;
  std::vector<std::string> write_dirs;
  std::vector<std::string> package_dirs;

  bool operator==(const SandboxPythonConfig&) const = default;
};

SandboxConfig default_sandbox_config();
SandboxPythonConfig default_python_sandbox_config();

}  // namespace vesk::config
