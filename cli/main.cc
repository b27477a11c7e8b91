#include <cstdio>
#include <cstring>

#include "cli/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", vesk::cli::version_line().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "Error: not built yet\n");
  return 1;
}
