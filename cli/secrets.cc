#include "cli/secrets.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>


extern char** environ;

namespace vesk::cli {
namespace {

// More than a key and a --config text (itself at most one argument long) ever take.
constexpr size_t kMaxSecretsBytes = 1 << 20;

bool is_secret_option(std::string_view arg) {
  for (std::string_view option : kSecretOptions) {
    if (arg == option) return true;
  }
  return false;
}

// Erases the value of `name` in every entry of the environment block that sets it,
// then sets it again from a copy of the first value, which setenv keeps elsewhere.
void hide_variable(std::string_view name) {
  std::optional<std::string> value;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=') {
      continue;
    }
    char* bytes = *e + name.size() + 1;
    if (!value) value.emplace(bytes);
    ::explicit_bzero(bytes, std::strlen(bytes));
  }
  if (value) (void)::setenv(std::string(name).c_str(), value->c_str(), 1);
}

}  // namespace

void hide_process_secrets(int argc, char** argv) {
  // Also keeps /proc/<pid>/mem, environ and the descriptors under /proc/<pid>/fd from
  // processes of the same user that lack CAP_SYS_PTRACE.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Which arguments to erase is decided before any is erased: a value that looks like
  // an option name still counts as a value.
  std::vector<int> values;
  for (int i = 1; i + 1 < argc; ++i) {
    if (is_secret_option(argv[i])) values.push_back(i + 1);
  }
  for (int i : values) ::explicit_bzero(argv[i], std::strlen(argv[i]));
  for (std::string_view name : kSecretVariables) hide_variable(name);
}

Result<int> secrets_descriptor(const InheritedSecrets& secrets) {
  nlohmann::json doc = nlohmann::json::object();
  if (secrets.api_key) doc["api_key"] = *secrets.api_key;
  if (secrets.config_text) doc["config"] = *secrets.config_text;
  nlohmann::json env = nlohmann::json::object();
  for (const auto& [name, value] : secrets.env) env[name] = value;
  doc["env"] = std::move(env);
  if (!secrets.files.empty()) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& [path, text] : secrets.files) files.push_back({path, text});
    doc["files"] = std::move(files);
  }
  const std::string text = doc.dump();
  // Not closed on exec: the backend and the program it starts inherit it.
  const int fd = ::memfd_create("vesk-secrets", 0);
  if (fd < 0) return fail(Error::from_errno("failed to create the secrets descriptor", errno));
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno("failed to write the secrets descriptor", err));
    }
    written += static_cast<size_t>(n);
  }
  return fd;
}

Result<std::optional<InheritedSecrets>> take_inherited_secrets() {
  const char* named = std::getenv(kSecretsFdVar);
  if (!named) return std::optional<InheritedSecrets>();
  const std::string number(named);
  ::unsetenv(kSecretsFdVar);
  int fd = -1;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), fd);
  if (ec != std::errc() || end != number.data() + number.size() || fd < 0) {
    return failf("invalid {}: {}", kSecretsFdVar, number);
  }
  std::string text;
  char buf[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno("failed to read the inherited secrets", err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
    if (text.size() > kMaxSecretsBytes) break;
  }
  // Wiped for every holder of the descriptor (the launcher still has it), then closed.
  (void)::ftruncate(fd, 0);
  ::close(fd);
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (text.size() > kMaxSecretsBytes || !doc.is_object()) {
    return fail("invalid inherited secrets");
  }
  InheritedSecrets out;
  try {
    if (doc.contains("api_key")) out.api_key = doc.at("api_key").get<std::string>();
    if (doc.contains("config")) out.config_text = doc.at("config").get<std::string>();
    if (doc.contains("env")) {
      for (const auto& [name, value] : doc.at("env").items()) {
        out.env.emplace_back(name, value.get<std::string>());
      }
    }
    if (doc.contains("files")) {
      for (const nlohmann::json& file : doc.at("files")) {
        out.files.emplace_back(file.at(0).get<std::string>(), file.at(1).get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
    return fail("invalid inherited secrets");
  }
  return std::optional<InheritedSecrets>(std::move(out));
}

}  // namespace vesk::cli
