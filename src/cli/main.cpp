// Program entry. Until the command tree exists this only answers --version.
#include <cstdio>
#include <cstring>

#include "cli/linked_build.hpp"
#include "core/version.hpp"
#include "store/secret_store.hpp"

int main(int argc, char** argv) {
  // Before any thread or child process: VORN_MASTER_KEY is read once and
  // leaves the environment, so nothing we start inherits it.
  vorn::take_master_passphrase();
  vorn::set_build_identity(vorn::linked_build().stamp, vorn::linked_build().protocol);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("vorn %s\n", vorn::build_version().c_str());
      return 0;
    }
  }
  std::printf("vorn %s\nthe command line is not built yet; only --version works\n",
              vorn::build_version().c_str());
  return argc > 1 ? 64 : 0;
}
