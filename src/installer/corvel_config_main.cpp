// corvel-config: the installer's companion program. The package runs it once per install,
// upgrade or repair, as the system account, to leave the agent its first configuration
// (see installer/install_config.h for the command line). Exit code 0 when a configuration is
// in place, 1 (the package then rolls back) when none could be written.
#include <cstdio>
#include <string>

#include "installer/install_config.h"

int main(int argc, char** argv) {
  using namespace corvel::installer;
  const std::string tail = commandTail(argc, argv);
  auto request = parseCommandTail(tail);
  if (!request) {
    std::fprintf(stderr, "corvel-config: %s\n", request.error().message().c_str());
    return 1;
  }
  auto done = applyInstallRequest(*request);
  if (!done) {
    std::fprintf(stderr, "corvel-config: %s\n", done.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", done->c_str());
  return 0;
}
