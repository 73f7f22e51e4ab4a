#include "containment/isolate.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/fs/file.h"
#include "base/format.h"
#include "containment/powershell_quote.h"
#include "containment/script_file.h"
#include "core/log.h"
#include "embedded/isolate_ps1.h"
#include "embedded/release_ps1.h"
#include "net/host_port.h"
#include "net/proxy.h"

namespace corvel::containment {

namespace {


constexpr std::string_view kIsolateCommandCode = "ISOLATE";
// What netsh reports when the export finds the backup in place, and when the import finds
// none: the host is isolated already, or not isolated.
constexpr std::string_view kBackupExists = "Cannot create a file when that file already exists";
constexpr std::string_view kBackupMissing = "The system cannot find the file specified";

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The whitelist goes into the command text as bare words: only an entry that PowerShell
// reads as exactly one text, and that the script can split into a host and a port, is kept.
bool isWhitelistEntry(std::string_view entry) {
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size()) return false;
  const std::string_view host = entry.substr(0, colon);
  const std::string_view port = entry.substr(colon + 1);
  if (!isAsciiAlnum(host.front())) return false;
  for (const char c : host)
    if (!isAsciiAlnum(c) && c != '.' && c != '-' && c != '_') return false;
  for (const char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

// Ports the agent uses when a host names none: the endpoint service is reached over HTTPS.
constexpr uint16_t kDefaultPort = 443;

// An IPv6 literal in brackets, with its port or the default one, as "[addr]:port"; nullopt
// for anything else.
std::optional<std::string> ipv6Entry(std::string_view entry) {
  if (!entry.starts_with('[')) return std::nullopt;
  auto split = net::splitHostPort(entry);
  if (!split || !net::parseIpv6(split->host)) return std::nullopt;
  return net::joinHostPort(split->host, split->port.value_or(kDefaultPort));
}

// How an entry goes into the command text, or nullopt when it is left out. An IPv6 literal
// holds only hex digits, ":" and "." between its brackets, so the quotes are all PowerShell
// needs to read it as one text.
std::optional<std::string> whitelistWord(std::string_view entry) {
  if (isWhitelistEntry(entry)) return std::string(entry);
  if (auto v6 = ipv6Entry(entry)) return quotePowerShell(*v6);
  return std::nullopt;
}

bool isBareGroup(std::string_view group) {
  if (group.empty()) return false;
  for (const char c : group)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  return true;
}

// Out of memory or a path that cannot be converted.
TextOutcome unexpected(const std::exception& e) {
  Error err(e.what());
  return TextOutcome{err.message(), err};
}

PreparedCommand scriptRun(std::string commandText) {
  return PreparedCommand{"powershell", {"-ExecutionPolicy", "RemoteSigned", "-Command", std::move(commandText)}};
}

struct ScriptRun {
  std::string_view pattern;  // "isolate." ... ".ps1"
  std::string_view script;
  std::string_view closeFailed;
  std::string_view removeFailed;
  std::string_view stateText;    // in the captured text: nothing to do
  std::string_view stateAnswer;  // the answer then
};

// Writes the script to a new file in `dir`, runs the command built for it and deletes the
// file again, on every path.
template <class BuildCommand>
TextOutcome runScript(const std::filesystem::path& dir, const ScriptRun& run, BuildCommand build) {
  auto created = containment::createScriptFile(dir, run.pattern, ".ps1");
  if (!created) return TextOutcome{created.error().message(), created.error()};
  ExclusiveFile& file = *created;
  const std::filesystem::path path = file.path();

  struct Cleanup {
    ExclusiveFile& file;
    const std::filesystem::path& path;
    std::string_view message;
    ~Cleanup() {
      (void)file.close();  // a file still held open cannot be deleted on Windows
      if (Status s = removeFile(path); !s) logger.warn(message, "err", s.error());
    }
  } cleanup{file, path, run.removeFailed};

  if (Status s = file.write(run.script); !s) return TextOutcome{s.error().message(), s.error()};
  if (Status s = file.close(); !s) logger.warn(run.closeFailed, "err", s.error());
  // Held from here until PowerShell is done: nobody can change the script it runs. Gone
  // before the cleanup removes the file.
  auto held = HeldFile::open(path, run.script);
  if (!held) return TextOutcome{held.error().message(), held.error()};

  TextOutcome out = executeCLICommand(build(path));
  if (out.failed() && out.text.find(run.stateText) != std::string::npos)
    return TextOutcome{std::string(run.stateAnswer), std::nullopt};
  return out;
}

}  // namespace

PreparedCommand newIsolateCmd(const std::filesystem::path& script, const std::vector<std::string>& hosts,
                              const std::string& commandID, const std::filesystem::path& backupDir) {
  std::string whitelist;
  for (const std::string& h : hosts) {
    const auto word = whitelistWord(h);
    if (!word) continue;
    if (!whitelist.empty()) whitelist += ',';
    whitelist += *word;
  }
  if (whitelist.empty()) whitelist = "@()";
  const std::string group = isBareGroup(commandID) ? commandID : quotePowerShell(commandID);
  return scriptRun(format("& %s -backupDir %s -whitelist %s -group %s -description %s",
                          quotePowerShell(pathToUtf8(script)), quotePowerShell(pathToUtf8(backupDir)), whitelist, group,
                          quotePowerShell(format("%s: %s", "Ternyx", kIsolateCommandCode))));
}

PreparedCommand newReleaseFromIsolationCmd(const std::filesystem::path& script,
                                           const std::filesystem::path& backupDir) {
  return scriptRun(
      format("& %s -backupDir %s", quotePowerShell(pathToUtf8(script)), quotePowerShell(pathToUtf8(backupDir))));
}

std::vector<std::string> isolationWhitelist(const std::vector<std::string>& hosts) {
  std::vector<std::string> out = hosts;
  if (hosts.empty()) return out;
  auto endpoint = net::splitHostPort(hosts.front());
  if (!endpoint) return out;
  auto proxy = net::proxyFor(endpoint->host, endpoint->port.value_or(kDefaultPort));
  if (!proxy || !*proxy) return out;
  std::string entry = net::joinHostPort((*proxy)->host, (*proxy)->port);
  if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  return out;
}

TextOutcome isolate(const std::filesystem::path& dir, const std::vector<std::string>& requested,
                      const std::string& commandID) {
  try {
    const std::vector<std::string> hosts = isolationWhitelist(requested);
    for (const std::string& h : hosts)
      if (!whitelistWord(h)) logger.warn("Host left out of the isolation whitelist", "host", h);
    const ScriptRun kRun{"isolate.",
                         embedded::isolate_ps1,
                         "Failed to close script to isolate endpoint",
                         "Failed to remove script to isolate endpoint",
                         kBackupExists,
                         "Endpoint already isolated"};
    return runScript(dir, kRun,
                     [&](const std::filesystem::path& script) { return newIsolateCmd(script, hosts, commandID, dir); });
  } catch (const std::exception& e) {
    return unexpected(e);
  }
}

TextOutcome releaseFromIsolation(const std::filesystem::path& dir) {
  try {
    const ScriptRun kRun{"releaseFromIsolation.",
                         embedded::release_ps1,
                         "Failed to close script to release endpoint from isolation",
                         "Failed to remove script to release endpoint from isolation",
                         kBackupMissing,
                         "Endpoint already released from isolation"};
    return runScript(dir, kRun,
                     [&](const std::filesystem::path& script) { return newReleaseFromIsolationCmd(script, dir); });
  } catch (const std::exception& e) {
    return unexpected(e);
  }
}


}  // namespace corvel::containment
