/*
 * Maps control action names onto Manager calls and wraps any failure with the action and the
 * display name. The wrapped error keeps the kind of the reason, so callers can still tell a taken
 * name from a missing service. create checks the name before asking the platform for its manager.
 */
#include "app/service.h"

#include "base/format.h"

namespace corvel::app::service {

namespace {

class HostedService final : public Service {
 public:
  HostedService(Definition def, std::unique_ptr<Manager> manager)
      : def_(std::move(def)), manager_(std::move(manager)) {}

  Status control(std::string_view action) override {
    Status s;
    if (action == "install") {
      s = manager_->install();
    } else if (action == "uninstall") {
      s = manager_->uninstall();
    } else if (action == "start") {
      s = manager_->start();
    } else if (action == "stop") {
      s = manager_->stop();
    } else if (action == "restart") {
      // A restart is a stop followed by a start, and the start is skipped when the stop fails.
      s = manager_->stop();
      if (s) s = manager_->start();
    } else {
      return fail(format("Unknown action %s", action));
    }
    // The original error kind is carried over, for example kAlreadyExists from an install.
    if (!s) return fail(Error(format("Failed to %s %v: %v", action, def_.DisplayName, s.error()), s.error().kind()));
    return ok();
  }

  Status run() override { return manager_->run(); }

 private:
  Definition def_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace

std::unique_ptr<Service> newService(const Definition& def, std::unique_ptr<Manager> manager) {
  return std::make_unique<HostedService>(def, std::move(manager));
}

Result<std::unique_ptr<Service>> Service::create(const Definition& def, Callbacks& callbacks) {
  // Checked here so that newPlatformManager is only ever given a non-empty name.
  if (def.Name.empty()) return fail("service name is empty");
  auto manager = newPlatformManager(def, callbacks);
  if (!manager) return fail(manager.error());
  return newService(def, std::move(*manager));
}

Error alreadyExistsError(std::string_view name) {
  return Error(format("service %s already exists", name), ErrorKind::kAlreadyExists);
}

Error notInstalledError(std::string_view name) {
  return Error(format("service %s is not installed", name), ErrorKind::kNotFound);
}

}  // namespace corvel::app::service
