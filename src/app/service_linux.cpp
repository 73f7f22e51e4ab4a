#include "app/service_linux.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/fs/file.h"
#include "base/format.h"
#include "base/posix/util.h"
#include "base/process/process.h"

namespace corvel::app::service {

namespace {

using posix::Fd;

using posix::osError;

std::string trimOutput(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  size_t start = 0;
  while (start < s.size() && (s[start] == '\n' || s[start] == ' ')) ++start;
  return s.substr(start);
}

// Runs `program` with `args` (without a shell), standard input from /dev/null, standard
// output and error collected for the error text.
Status runProgram(const std::string& program, const std::vector<std::string>& args) {
  std::string shown = program;
  for (const auto& a : args) {
    shown += ' ';
    shown += a;
  }

  auto child = spawnProcess(ProcessLaunch{program, "", args, true});
  if (!child) return fail(child.error());
  std::string output;
  (void)drainOutput(*child, output);  // what was read is enough for the error text
  if (output.size() > 16384) output.resize(16384);
  auto status = waitForExit(*child);
  if (status && *status == 0) return ok();
  std::string reason = status ? format("exit status %d", *status) : status.error().message();
  output = trimOutput(std::move(output));
  if (!output.empty()) reason += ": " + output;
  return fail(format("%s: %s", shown, reason));
}

// A value on one line of a unit file: no line breaks, "%" doubled, no trailing backslash
// (which would continue the line).
std::string unitValue(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

class SystemdManager final : public Manager {
 public:
  SystemdManager(Definition def, Callbacks& callbacks, SystemdSettings settings)
      : def_(std::move(def)), callbacks_(callbacks), settings_(std::move(settings)) {}

  Status install() override {
    const auto path = unitPath();
    if (pathExists(path)) return fail(alreadyExistsError(def_.Name));
    auto exe = executable();
    if (!exe) return fail(exe.error());
    if (auto s = writeFileAtomic(path, systemdUnitText(def_, *exe), 0644); !s) return s;
    Status s = systemctl({"daemon-reload"});
    if (s) s = systemctl({"enable", unitName()});
    if (!s) {
      // Leave nothing half-installed.
      (void)removeFile(path);
      (void)systemctl({"daemon-reload"});
      return s;
    }
    return ok();
  }

  Status uninstall() override {
    const auto path = unitPath();
    if (!pathExists(path)) return fail(notInstalledError(def_.Name));
    if (auto s = systemctl({"disable", unitName()}); !s) return s;
    if (auto s = removeFile(path); !s) return s;
    return systemctl({"daemon-reload"});
  }

  Status start() override {
    if (!pathExists(unitPath())) return fail(notInstalledError(def_.Name));
    return systemctl({"start", unitName()});
  }

  // systemctl stop waits for the unit to stop, and succeeds for a stopped one.
  Status stop() override {
    if (!pathExists(unitPath())) return fail(notInstalledError(def_.Name));
    return systemctl({"stop", unitName()});
  }

  Status run() override {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Blocked before Start, so that every thread it creates inherits the mask and the
    // signals stay pending for sigwait below instead of ending the process.
    sigset_t previous;
    if (const int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, &previous); rc != 0)
      return fail(osError("pthread_sigmask", rc));

    Status result = callbacks_.Start();
    if (result) {
      int sig = 0;
      int rc;
      do {
        rc = sigwait(&stopSignals, &sig);
      } while (rc == EINTR);
      if (rc != 0) {
        result = fail(osError("sigwait", rc));
      } else {
        result = callbacks_.Stop();
      }
    }

    // A second Ctrl-C during Stop must not end the process once the mask is restored.
    const timespec zero{};
    while (sigtimedwait(&stopSignals, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
  }

 private:
  std::string unitName() const { return def_.Name + ".service"; }
  std::filesystem::path unitPath() const { return settings_.unitDirectory / unitName(); }

  Result<std::filesystem::path> executable() const {
    if (!settings_.executable.empty()) return settings_.executable;
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(format("readlink /proc/self/exe: %s", ec.message()));
    return p;
  }

  Status systemctl(std::vector<std::string> args) const { return runProgram(settings_.systemctl, args); }

  Definition def_;
  Callbacks& callbacks_;
  SystemdSettings settings_;
};

}  // namespace

std::string quoteSystemdArg(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  for (const char ch : arg) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string systemdUnitText(const Definition& def, const std::filesystem::path& executable) {
  std::string exec = quoteSystemdArg(executable.native());
  for (const auto& a : def.Arguments) {
    exec += ' ';
    exec += quoteSystemdArg(a);
  }
  const std::string& description = def.Description.empty() ? def.DisplayName : def.Description;
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + unitValue(description) + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + exec + "\n";
  // Back after a crash or a kill, not after an exit with a code: a configuration that
  // fails to load (exit code 1) is not retried in a loop.
  text += "Restart=on-abnormal\n";
  text += "RestartSec=10\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::unique_ptr<Manager> newSystemdManager(const Definition& def, Callbacks& callbacks, SystemdSettings settings) {
  return std::make_unique<SystemdManager>(def, callbacks, std::move(settings));
}

Result<std::unique_ptr<Manager>> newPlatformManager(const Definition& def, Callbacks& callbacks) {
  return newSystemdManager(def, callbacks, SystemdSettings{});
}

}  // namespace corvel::app::service
