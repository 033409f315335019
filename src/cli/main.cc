// mwkctl: the command-line front end of mwk-service.
#include <signal.h>

#include <string>
#include <vector>

#include "cli/mwkctl.h"
#include "platform/environment.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return mwk::cli::runMwkctl(arguments, mwk::platform::processEnvironment, 0, 1, 2);
}
