// Entry point: a service-control action, or the agent itself under the service host.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/args.h"
#include "core/log.h"
#include "app/options.h"
#include "app/program.h"
#include "app/service.h"

int main(int argc, char** argv) {
  using namespace corvel;
  using namespace corvel::app;
  std::vector<std::string> all = processArguments(argc, argv);
  // With no arguments at all, the usage text names the program "corvel".
  const std::string programName = all.empty() ? std::string("corvel") : all[0];
  // Everything after the program name, or empty when there is none.
  std::vector<std::string> args(all.size() > 1 ? all.begin() + 1 : all.end(), all.end());

  const std::vector<OptionSpec> specs = {{"service", "Control the system service."}, {"conf", "Path to config file"}};
  const OptionParse parsed = parseOptions(programName, specs, args);
  // Help exits with 0 and a parse error with 2, each after printing its message to stderr.
  if (parsed.outcome == OptionParse::Outcome::kHelp) {
    std::fputs(parsed.message.c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == OptionParse::Outcome::kError) {
    std::fputs(parsed.message.c_str(), stderr);
    return 2;
  }
  // parseOptions gives every spec an entry, empty when the flag is absent, so at() finds both
  // names here.
  const std::string& action = parsed.values.at("service");
  const std::string& conf = parsed.values.at("conf");

  service::Definition def{"TernyxCorvel", "Ternyx Corvel", "Monitors endpoint for threats", {}};
  // Only an install passes the config path on, as the service definition's arguments.
  if (action == "install" && !conf.empty()) def.Arguments = {conf};

  // The program gets every argument after the program name, options included, not only the
  // leftover ones.
  Program program(args);
  auto svc = service::Service::create(def, program);
  if (!svc) {
    logger.error("Fatal error when creating service", "err", svc.error());
    return 1;
  }
  // With -service given, the action is carried out and the process ends; without it, the agent
  // runs.
  if (!action.empty()) {
    if (auto s = (*svc)->control(action); !s) {
      logger.error("Fatal error when handling service control", "err", s.error());
      return 1;
    }
    return 0;
  }
  if (auto s = (*svc)->run(); !s) {
    logger.error("Fatal error when running service", "err", s.error());
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers and need not flush streams, so stderr is
    // flushed first.
    std::_Exit(1);
  }
  // Running tasks are not waited for: end the process without tearing down what they use.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
