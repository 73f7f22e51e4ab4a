// The service host: installs, removes, starts and stops the agent as a system service and
// runs it, either under the service manager or in a console.
//
// Windows: the service control manager (own process, automatic start, LocalSystem, an
// event-log source of the same name, and failure actions: restart after 10 s, 30 s and
// 60 s, the count reset after a day). Linux: a systemd unit "<Name>.service" that runs this
// executable with the recorded arguments and restarts it 10 s after a crash or a kill.
// Neither restarts an agent that ended with an exit code.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvel::app::service {

struct Definition {
  std::string Name;         // "TernyxCorvel"
  std::string DisplayName;  // "Ternyx Corvel"
  std::string Description;  // "Monitors endpoint for threats"
  std::vector<std::string> Arguments;  // recorded command-line arguments of the service
};

// What the host calls: Start when the service starts (must return at once), Stop on a
// stop or shutdown request or on Ctrl-C in the console.
class Callbacks {
 public:
  virtual ~Callbacks() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

class Service {
 public:
  virtual ~Service() = default;

  // Fails only on an empty name or when no service system is found.
  static Result<std::unique_ptr<Service>> create(const Definition& def, Callbacks& callbacks);

  // "install", "uninstall", "start", "stop" (waits until stopped) or "restart".
  // Failure of a known action: "Failed to %s %v: %v" (action, display name, reason), the
  // reasons including "service %s already exists" and "service %s is not installed".
  // Any other action: "Unknown action %s".
  virtual Status control(std::string_view action) = 0;

  // Under the service manager: registers, reports start-pending, calls Start, reports
  // running (accepting stop and shutdown); on stop or shutdown reports stop-pending, calls
  // Stop and returns. In a console: calls Start, waits for Ctrl-C (SIGINT or SIGTERM on
  // Linux), calls Stop and returns its result.
  virtual Status run() = 0;
};

// ---- the platform side ---------------------------------------------------------------

// What a platform's service system does for the host. The host (portable) dispatches the
// control actions to it and wraps every failure as "Failed to %s %v: %v"; the reasons come
// from here. Stop and start are idempotent: stopping a stopped service and starting a
// running one succeed.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status install() = 0;
  virtual Status uninstall() = 0;
  virtual Status start() = 0;
  virtual Status stop() = 0;  // returns once the service has stopped
  virtual Status run() = 0;   // Service::run
};

// The host over a given manager (Service::create uses the platform's; tests a stand-in).
std::unique_ptr<Service> newService(const Definition& def, std::unique_ptr<Manager> manager);

// The platform's manager for a definition whose name is not empty (service_windows.cpp,
// service_linux.cpp).
Result<std::unique_ptr<Manager>> newPlatformManager(const Definition& def, Callbacks& callbacks);

// The reasons for a taken name and a missing service: "service %s already exists" (kind
// kAlreadyExists) and "service %s is not installed" (kind kNotFound).
Error alreadyExistsError(std::string_view name);
Error notInstalledError(std::string_view name);

// The five control actions, in the order of the usage text.
inline constexpr std::string_view kControlActions[] = {"install", "uninstall", "start", "stop", "restart"};

}  // namespace corvel::app::service
