/*
 * Tests the service control layer through a fake Manager that logs each call into a vector the
 * test owns and fails the calls named in its failure map. Each case builds a fresh fake, moves it
 * into a service made by newService with kDef, runs control with one action, then compares the
 * call log and the error text. On failure that text wraps the manager's error with the action and
 * the display name. The other tests check that the wrapping keeps the error kind, and that
 * Service::create refuses a definition whose name is empty.
 */
#include "app/service.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::app::service {
namespace {

const Definition kDef{"TernyxCorvel", "Ternyx Corvel", "Monitors endpoint for threats", {}};

// Records the calls and answers with the failures it was given.
class FakeManager final : public Manager {
 public:
  // Not owned: it points at a vector that the test keeps alive, because the fake itself is moved
  // into the service and can no longer be reached.
  std::vector<std::string>* calls;
  // Keyed by call name; a call that is not in the map succeeds.
  std::map<std::string, Error> failures;

  explicit FakeManager(std::vector<std::string>* c) : calls(c) {}
  Status install() override { return call("install"); }
  Status uninstall() override { return call("uninstall"); }
  Status start() override { return call("start"); }
  Status stop() override { return call("stop"); }
  Status run() override { return call("run"); }

 private:
  // The call is logged before its failure is looked up, so a failing call still shows in the log,
  // as the restart cases expect.
  Status call(const std::string& name) {
    calls->push_back(name);
    if (auto it = failures.find(name); it != failures.end()) return fail(it->second);
    return ok();
  }
};

struct ControlCase {
  std::string action;
  std::map<std::string, Error> failures;
  std::vector<std::string> calls;
  std::string error;  // empty: success
};

TEST(ServiceControl, DispatchesActionsAndWrapsFailures) {
  const ControlCase cases[] = {
      {"install", {}, {"install"}, ""},
      {"uninstall", {}, {"uninstall"}, ""},
      {"start", {}, {"start"}, ""},
      {"stop", {}, {"stop"}, ""},
      {"restart", {}, {"stop", "start"}, ""},
      {"install",
       {{"install", alreadyExistsError("TernyxCorvel")}},
       {"install"},
       "Failed to install Ternyx Corvel: service TernyxCorvel already exists"},
      {"start",
       {{"start", notInstalledError("TernyxCorvel")}},
       {"start"},
       "Failed to start Ternyx Corvel: service TernyxCorvel is not installed"},
      {"uninstall",
       {{"uninstall", Error("DeleteService: Access is denied")}},
       {"uninstall"},
       "Failed to uninstall Ternyx Corvel: DeleteService: Access is denied"},
      // A failed stop ends the restart before anything is started.
      {"restart",
       {{"stop", Error("service TernyxCorvel did not stop within 60 seconds")}},
       {"stop"},
       "Failed to restart Ternyx Corvel: service TernyxCorvel did not stop within 60 seconds"},
      {"restart", {{"start", Error("boom")}}, {"stop", "start"}, "Failed to restart Ternyx Corvel: boom"},
      // Anything else is refused as it is, unwrapped, and touches nothing.
      {"pause", {}, {}, "Unknown action pause"},
      {"Install", {}, {}, "Unknown action Install"},
      {"", {}, {}, "Unknown action "},
  };
  // Each case gets its own log and its own fake, so no call or failure carries over from an
  // earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    std::vector<std::string> calls;
    auto manager = std::make_unique<FakeManager>(&calls);
    manager->failures = c.failures;
    // Failures are set before the move, because afterwards the fake is reachable only inside the
    // service; the log stays readable through the raw pointer.
    auto svc = newService(kDef, std::move(manager));
    const Status s = svc->control(c.action);
    EXPECT_EQ(calls, c.calls);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      // ASSERT leaves the test body, so a case that wrongly succeeds never reaches error() on a
      // success.
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(ServiceControl, KeepsTheKindOfTheReason) {
  std::vector<std::string> calls;
  auto manager = std::make_unique<FakeManager>(&calls);
  // Stop fails with a not-installed error, and the wrapped error that control returns must still
  // answer isNotFound, not only carry the text.
  manager->failures = {{"stop", notInstalledError("TernyxCorvel")}};
  auto s = newService(kDef, std::move(manager))->control("stop");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().isNotFound());
  EXPECT_EQ(alreadyExistsError("X").kind(), ErrorKind::kAlreadyExists);
}

TEST(ServiceCreate, RefusesAnEmptyName) {
  // These callbacks do nothing; create needs an object to take, and this test checks only
  // validation.
  struct NoCallbacks : Callbacks {
    Status Start() override { return ok(); }
    Status Stop() override { return ok(); }
  } callbacks;
  Definition def = kDef;
  // Only the name is cleared, so the refusal comes from the empty name alone; the last line
  // confirms this with the untouched kDef.
  def.Name.clear();
  auto svc = Service::create(def, callbacks);
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(), "service name is empty");
  EXPECT_TRUE(Service::create(kDef, callbacks).has_value());
}

}  // namespace
}  // namespace corvel::app::service
