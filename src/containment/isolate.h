// Network isolation of the host and its release.
//
// Both run an embedded PowerShell script, written to a new temporary file in the firewall
// directory ("isolate.<n>.ps1", "releaseFromIsolation.<n>.ps1", created exclusively and
// deleted when the call ends). The isolation exports the firewall policy to
// "policy_bak.wfw" in that directory, replaces every rule with the allow rules for DNS,
// DHCP and the whitelisted hosts, turns every profile's firewall on and blocks everything
// else by default; the release imports the backup and deletes it. The backup file is the
// only record of the isolation: it exists exactly while the host is isolated.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "containment/cli.h"

namespace corvel::containment {

// Isolates the host with its policy backup and scripts in `firewallDir`, keeping the
// hosts of isolationWhitelist(hosts) reachable; `commandID` names the run. Already isolated:
// "Endpoint already isolated" and no error. A failure leaves the host's own policy in force
// (PowerShell's report is the text).
TextOutcome isolate(const std::filesystem::path& firewallDir, const std::vector<std::string>& hosts,
                    const std::string& commandID);

// The hosts an isolation keeps reachable: `hosts` as given (each "name", "name:port",
// "[v6]" or "[v6]:port"; the first is the endpoint service, whose default port is 443), and
// after them the HTTP proxy the agent reaches the endpoint service through (net::proxyFor,
// from the process environment), as "host:port", when there is one and it is not already
// listed. A proxy setting that cannot be read adds nothing (the agent cannot use it either).
std::vector<std::string> isolationWhitelist(const std::vector<std::string>& hosts);

// Puts back the firewall policy saved by isolate(). Not isolated: "Endpoint already
// released from isolation" and no error.
TextOutcome releaseFromIsolation(const std::filesystem::path& firewallDir);

// The PowerShell run of the isolation script at `script`:
//   powershell -ExecutionPolicy RemoteSigned -Command
//     "& '<script>' -backupDir '<dir>' -whitelist <h:p>,<h:p> -group <id> -description 'Ternyx: ISOLATE'"
// Paths and the description are single-quoted PowerShell strings. The whitelist keeps
// entries of the form host ":" port, the host made of letters, digits, ".", "-" and "_"
// (beginning with a letter or digit) and the port of digits, written bare; and IPv6
// literals in brackets with an optional port, written single-quoted with the port (443 when
// none: '[fd00::1]:443'). Others (no port, no host, any other character, an IPv6 address
// with a zone or out of brackets) are left out, and an empty whitelist is written "@()". The group is
// written bare when it is made of hexadecimal digits and hyphens (a command ID), else
// single-quoted.
PreparedCommand newIsolateCmd(const std::filesystem::path& script, const std::vector<std::string>& hosts,
                              const std::string& commandID, const std::filesystem::path& backupDir);

// powershell -ExecutionPolicy RemoteSigned -Command "& '<script>' -backupDir '<dir>'"
PreparedCommand newReleaseFromIsolationCmd(const std::filesystem::path& script,
                                           const std::filesystem::path& backupDir);


}  // namespace corvel::containment
