/*
 * Hosts the agent as a Windows service or, when the process was not started by the service control
 * manager, as a console program, and installs, removes, starts and stops that service.
 * WindowsManager::run hands a service table to the dispatcher, whose serviceMain finds the manager
 * through gHosted and runs serve. serve calls Callbacks::Start, waits on stopEvent_ (set by
 * controlHandler), then calls Callbacks::Stop, reporting each state. The console path does the
 * same with an event that consoleHandler sets through gConsoleStop. install also writes the
 * description, the restart actions and an event-log registry source, and deletes the service if
 * any of those fails.
 */
#include <atomic>
#include <iterator>
#include <chrono>
#include <vector>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/format.h"
#include "base/win/util.h"
#include "base/process/cmdline.h"
#include "app/service.h"
#include "base/process/thread_name.h"

namespace corvel::app::service {

namespace {

using ScHandle = win::UniqueServiceHandle;
using UniqueKey = win::UniqueRegKey;

// stop() polls the service's state every kPollInterval and gives up after kStopTimeout, which is
// at most about 240 polls of 250 ms.
constexpr auto kStopTimeout = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(250);
// The registry key under HKEY_LOCAL_MACHINE that holds the Application log's event sources;
// eventSourceKey appends the service name to it.
constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// Stored as REG_EXPAND_SZ, so the environment reference is expanded by whoever reads the value.
constexpr wchar_t kEventMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";

// A truncated result returns n equal to the buffer size, so the buffer doubles from MAX_PATH: 260,
// 520, … 16640, 33280. If 33280 characters still truncate, the call fails with
// ERROR_INSUFFICIENT_BUFFER.
Result<std::wstring> modulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::lastError("GetModuleFileNameW"));
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() >= 32768) return fail(win::errorFrom("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

Result<ScHandle> openManager(DWORD access) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, access));
  if (!scm) return fail(win::lastError("OpenSCManagerW"));
  return scm;
}

class WindowsManager;

// The dispatcher's service-main and control handler have no context argument of their own
// for the main function: the one host that runs at a time is found here.
std::atomic<WindowsManager*> gHosted{nullptr};

// The console's stop request and the end of Stop (for the close and shutdown events,
// whose handler must not return before the agent has stopped).
std::atomic<HANDLE> gConsoleStop{nullptr};
std::atomic<HANDLE> gConsoleDone{nullptr};

// Returning FALSE passes the event on to the next handler, as happens when no console run is
// active (gConsoleStop is null). Ctrl+C and Ctrl+Break only signal the stop; returning TRUE keeps
// the process alive, so runConsole can stop the agent.
BOOL WINAPI consoleHandler(DWORD type) {
  const HANDLE stop = gConsoleStop.load();
  if (stop == nullptr) return FALSE;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(stop);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The process ends once this returns: give Stop its time first.
      SetEvent(stop);
      // Waits at most 10 s for runConsole's clear to set the done event, then returns regardless.
      if (const HANDLE done = gConsoleDone.load(); done != nullptr) WaitForSingleObject(done, 10'000);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class WindowsManager final : public Manager {
 public:
  // def is copied, but callbacks is kept by reference, so the Callbacks object must outlive the
  // manager.
  WindowsManager(Definition def, Callbacks& callbacks) : def_(std::move(def)), callbacks_(callbacks) {}

  Status install() override {
    auto scm = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!scm) return fail(scm.error());
    auto exe = modulePath();
    if (!exe) return fail(exe.error());

    // The service's command line is this executable followed by def_.Arguments, joined into one
    // string by buildWindowsCommandLine.
    std::vector<std::string> words{win::toUtf8(*exe)};
    words.insert(words.end(), def_.Arguments.begin(), def_.Arguments.end());
    const std::string command = buildWindowsCommandLine(words);

    const std::wstring name = win::toWide(def_.Name);
    const std::wstring display = win::toWide(def_.DisplayName);
    const std::wstring binary = win::toWide(command);
    // A null account means LocalSystem, and SERVICE_AUTO_START starts the service at boot. An
    // existing name yields the shared already-exists error instead of the raw Win32 code.
    ScHandle svc(CreateServiceW(scm->get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(),
                                nullptr, nullptr, nullptr, nullptr /* LocalSystem */, nullptr));
    if (!svc) {
      const DWORD err = GetLastError();
      if (err == ERROR_SERVICE_EXISTS) return fail(alreadyExistsError(def_.Name));
      return fail(win::errorFrom("CreateServiceW", err));
    }

    // Each step runs only if the previous one succeeded. The first failure is returned after the
    // service is deleted.
    Status s = setDescription(svc.get());
    if (s) s = setFailureActions(svc.get());
    if (s) s = installEventSource();
    if (!s) {
      // Leave nothing half-installed.
      DeleteService(svc.get());
      return s;
    }
    return ok();
  }

  Status uninstall() override {
    auto scm = openManager(SC_MANAGER_CONNECT);
    if (!scm) return fail(scm.error());
    auto svc = openService(scm->get(), DELETE);
    if (!svc) return fail(svc.error());
    if (!DeleteService(svc->get())) return fail(win::lastError("DeleteService"));
    // Runs only after the deletion succeeded. A failure here is reported even though the service
    // is already gone.
    return removeEventSource();
  }

  Status start() override {
    auto scm = openManager(SC_MANAGER_CONNECT);
    if (!scm) return fail(scm.error());
    auto svc = openService(scm->get(), SERVICE_START);
    if (!svc) return fail(svc.error());
    // A service that is already running counts as started, so start() may be repeated.
    if (!StartServiceW(svc->get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
      return fail(win::lastError("StartServiceW"));
    return ok();
  }

  Status stop() override {
    auto scm = openManager(SC_MANAGER_CONNECT);
    if (!scm) return fail(scm.error());
    auto svc = openService(scm->get(), SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!svc) return fail(svc.error());

    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    bool sent = false;
    // Sends the stop control until it is accepted, then polls until SERVICE_STOPPED or the
    // deadline. A service seen in STOP_PENDING counts as already asked, so no further control is
    // sent.
    for (;;) {
      if (!sent) {
        SERVICE_STATUS st{};
        if (ControlService(svc->get(), SERVICE_CONTROL_STOP, &st)) {
          sent = true;
        } else {
          const DWORD err = GetLastError();
          // The service is not running at all, so there is nothing to stop and the call succeeds.
          if (err == ERROR_SERVICE_NOT_ACTIVE) return ok();
          // Still starting (or already stopping): ask again while polling.
          if (err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return fail(win::errorFrom("ControlService", err));
        }
      }
      SERVICE_STATUS st{};
      if (!QueryServiceStatus(svc->get(), &st)) return fail(win::lastError("QueryServiceStatus"));
      if (st.dwCurrentState == SERVICE_STOPPED) return ok();
      if (st.dwCurrentState == SERVICE_STOP_PENDING) sent = true;
      // The deadline is checked after the state, so a stop seen on the last poll still succeeds.
      if (std::chrono::steady_clock::now() >= deadline)
        return fail(format("service %s did not stop within %d seconds", def_.Name,
                           std::chrono::duration_cast<std::chrono::seconds>(kStopTimeout).count()));
      std::this_thread::sleep_for(kPollInterval);
    }
  }

  Status run() override {
    WindowsManager* expected = nullptr;
    // Only one manager may host at a time, because serviceMain finds it through gHosted; a second
    // concurrent run fails at once.
    if (!gHosted.compare_exchange_strong(expected, this)) return fail("the service host is already running");
    std::wstring name = win::toWide(def_.Name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &WindowsManager::serviceMain}, {nullptr, nullptr}};
    // Blocks until the service has stopped. Meanwhile serve runs on a dispatcher thread and leaves
    // its outcome in serviceResult_.
    const BOOL dispatched = StartServiceCtrlDispatcherW(table);
    const DWORD err = dispatched ? ERROR_SUCCESS : GetLastError();
    gHosted.store(nullptr);
    if (dispatched) return serviceResult_;
    // This error means the process was not started by the service control manager, so the agent
    // runs in the console instead.
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return runConsole();
    return fail(win::errorFrom("StartServiceCtrlDispatcherW", err));
  }

 private:
  // Maps a missing service to notInstalledError, so uninstall, start and stop report it in the
  // shared wording.
  Result<ScHandle> openService(SC_HANDLE scm, DWORD access) const {
    ScHandle svc(OpenServiceW(scm, win::toWide(def_.Name).c_str(), access));
    if (!svc) {
      const DWORD err = GetLastError();
      if (err == ERROR_SERVICE_DOES_NOT_EXIST) return fail(notInstalledError(def_.Name));
      return fail(win::errorFrom("OpenServiceW", err));
    }
    return svc;
  }

  Status setDescription(SC_HANDLE svc) const {
    std::wstring text = win::toWide(def_.Description);
    SERVICE_DESCRIPTIONW desc{text.data()};
    if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &desc))
      return fail(win::lastError("ChangeServiceConfig2W"));
    return ok();
  }

  // Recovery: the service manager starts the agent again 10 s, 30 s and 60 s after it ended
  // without reporting a stop (a crash, a kill), and forgets the count after a day. A stop
  // with an exit code (a configuration that fails to load) is no failure to it.
  static Status setFailureActions(SC_HANDLE svc) {
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 10'000}, {SC_ACTION_RESTART, 30'000}, {SC_ACTION_RESTART, 60'000}};
    SERVICE_FAILURE_ACTIONSW fa{};
    // dwResetPeriod is in seconds (86400, one day); the SC_ACTION delays above are in
    // milliseconds.
    fa.dwResetPeriod = 24 * 60 * 60;
    fa.cActions = static_cast<DWORD>(std::size(actions));
    fa.lpsaActions = actions;
    if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
      return fail(win::lastError("ChangeServiceConfig2W"));
    return ok();
  }

  std::wstring eventSourceKey() const { return std::wstring(kEventLogKey) + win::toWide(def_.Name); }

  // An event-log source of the service's name, with the generic message file that lets any
  // text be logged.
  Status installEventSource() const {
    HKEY raw = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &raw, nullptr);
    if (rc != ERROR_SUCCESS) return fail(win::errorFrom("RegCreateKeyExW", static_cast<DWORD>(rc)));
    UniqueKey key(raw);
    rc = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(kEventMessageFile),
                        sizeof kEventMessageFile);
    if (rc != ERROR_SUCCESS) return fail(win::errorFrom("RegSetValueExW EventMessageFile", static_cast<DWORD>(rc)));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    if (rc != ERROR_SUCCESS) return fail(win::errorFrom("RegSetValueExW TypesSupported", static_cast<DWORD>(rc)));
    return ok();
  }

  Status removeEventSource() const {
    // A missing key counts as removed, so uninstalling a service that has no event source still
    // succeeds.
    const LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey().c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      return fail(win::errorFrom("RegDeleteKeyW", static_cast<DWORD>(rc)));
    return ok();
  }

  // ---- under the service control manager ----

  // On a thread the service control manager's dispatcher starts.
  static void WINAPI serviceMain(DWORD, LPWSTR*) {
    setCurrentThreadName("corvel-service");
    if (WindowsManager* self = gHosted.load()) self->serve();
  }

  static DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
    // context is the this pointer passed to RegisterServiceCtrlHandlerExW in serve. Stop and
    // shutdown both set the manual-reset event that serve waits on.
    auto* self = static_cast<WindowsManager*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        SetEvent(self->stopEvent_.get());
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // The checkpoint rises by one on each pending report and is 0 otherwise: START_PENDING gives 1,
  // the later STOP_PENDING gives 2. A failure is reported as a service-specific error with code 1.
  void report(DWORD state, DWORD accepted, DWORD waitHintMs, bool failed = false) {
    std::lock_guard lock(statusMutex_);
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = accepted;
    st.dwWin32ExitCode = failed ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    st.dwServiceSpecificExitCode = failed ? 1 : 0;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    st.dwCheckPoint = pending ? ++checkpoint_ : 0;
    st.dwWaitHint = waitHintMs;
    SetServiceStatus(statusHandle_, &st);
  }

  // The service's main function, on the dispatcher's thread: runs the agent until the
  // manager asks it to stop.
  void serve() {
    stopEvent_ = win::adopt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopEvent_) {
      serviceResult_ = fail(win::lastError("CreateEventW"));
      // Without a status handle the manager cannot be told; it times the start out.
      return;
    }
    statusHandle_ = RegisterServiceCtrlHandlerExW(win::toWide(def_.Name).c_str(), &controlHandler, this);
    if (statusHandle_ == nullptr) {
      serviceResult_ = fail(win::lastError("RegisterServiceCtrlHandlerExW"));
      return;
    }
    // No controls are accepted while starting; the 10 s hint is how long the manager should wait
    // for the next report.
    report(SERVICE_START_PENDING, 0, 10'000);
    if (auto s = callbacks_.Start(); !s) {
      serviceResult_ = s;
      report(SERVICE_STOPPED, 0, 0, true);
      return;
    }
    // From here on, stop and shutdown controls reach controlHandler.
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
    if (WaitForSingleObject(stopEvent_.get(), INFINITE) != WAIT_OBJECT_0)
      serviceResult_ = fail(win::lastError("WaitForSingleObject"));
    report(SERVICE_STOP_PENDING, 0, 30'000);
    Status stopped = callbacks_.Stop();
    // The first error wins: a failed wait is kept, and Stop's result replaces only a success.
    if (serviceResult_) serviceResult_ = stopped;
    report(SERVICE_STOPPED, 0, 0, !serviceResult_);
  }

  // ---- in a console ----

  Status runConsole() {
    // Both events are manual-reset. stop stays set once signalled, and done lets a close or
    // shutdown event in consoleHandler wait for Stop to finish.
    win::UniqueHandle stop = win::adopt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop) return fail(win::lastError("CreateEventW"));
    win::UniqueHandle done = win::adopt(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) return fail(win::lastError("CreateEventW"));
    // The events are published before the handler is installed, so a registered handler never sees
    // a null stop event.
    gConsoleStop.store(stop.get());
    gConsoleDone.store(done.get());
    // done is set first so that a consoleHandler waiting on it can return; then the handler is
    // removed and the globals are cleared.
    auto clear = [&] {
      SetEvent(done.get());
      SetConsoleCtrlHandler(&consoleHandler, FALSE);
      gConsoleStop.store(nullptr);
      gConsoleDone.store(nullptr);
    };
    if (!SetConsoleCtrlHandler(&consoleHandler, TRUE)) {
      Error e = win::lastError("SetConsoleCtrlHandler");
      gConsoleStop.store(nullptr);
      gConsoleDone.store(nullptr);
      return fail(std::move(e));
    }
    if (auto s = callbacks_.Start(); !s) {
      clear();
      return s;
    }
    Status result;
    // An error from the wait is kept in preference to Stop's result.
    if (WaitForSingleObject(stop.get(), INFINITE) != WAIT_OBJECT_0) result = fail(win::lastError("WaitForSingleObject"));
    Status stopped = callbacks_.Stop();
    if (result) result = stopped;
    clear();
    return result;
  }

  Definition def_;
  Callbacks& callbacks_;

  std::mutex statusMutex_;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  DWORD checkpoint_ = 0;
  win::UniqueHandle stopEvent_;
  Status serviceResult_;
};

}  // namespace

Result<std::unique_ptr<Manager>> newPlatformManager(const Definition& def, Callbacks& callbacks) {
  return std::unique_ptr<Manager>(std::make_unique<WindowsManager>(def, callbacks));
}

}  // namespace corvel::app::service
