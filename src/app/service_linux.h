// The Linux service host: a systemd unit "<Name>.service" managed through systemctl, and
// the console run (SIGINT or SIGTERM stops it). Linux build only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/service.h"

namespace corvel::app::service {

// Where the unit goes and what manages it; tests replace both.
struct SystemdSettings {
  std::filesystem::path unitDirectory = "/etc/systemd/system";
  // Looked up on PATH when it holds no "/". Run with an argument vector, never a shell.
  std::string systemctl = "systemctl";
  // The program the unit runs; empty means this executable (/proc/self/exe).
  std::filesystem::path executable;
};

// install: writes "<unitDirectory>/<Name>.service" (refused with "service %s already
// exists" when the file is there), then "systemctl daemon-reload" and "systemctl enable";
// if either fails the file is removed again. uninstall: "systemctl disable", removes the
// file, "systemctl daemon-reload". start, stop: "systemctl start|stop <Name>.service".
// uninstall, start and stop of a missing unit file: "service %s is not installed".
// A failed systemctl: "systemctl <args>: exit status N: <its output>".
std::unique_ptr<Manager> newSystemdManager(const Definition& def, Callbacks& callbacks, SystemdSettings settings);

// One word of an ExecStart= line: in double quotes with C escapes for backslash, quote and
// control characters, "%" doubled (specifiers) and "$" doubled (variable expansion).
std::string quoteSystemdArg(std::string_view arg);

// The unit file: Description= (the description, or the display name when it is empty),
// ExecStart= the executable and the recorded arguments, Restart=on-abnormal with RestartSec=10 (a crash or a kill, not an exit code),
// WantedBy=multi-user.target.
std::string systemdUnitText(const Definition& def, const std::filesystem::path& executable);

}  // namespace corvel::app::service
