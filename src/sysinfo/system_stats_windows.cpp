// clang-format off
#include "base/win/windows_include.h"
#include <lm.h>
#include <ntsecapi.h>
#include <tlhelp32.h>
// clang-format on

#include <optional>
#include <vector>

#include "base/timestamp.h"
#include "base/win/nt_status.h"
#include "base/win/util.h"
#include "sysinfo/system_info.h"
#include "sysinfo/system_stats.h"
#include "sysinfo/win_support_windows.h"
#include "sysinfo/windows_rules.h"

namespace corvel::sysinfo {

namespace {

using win::UniqueHandle;

uint64_t luidKey(const LUID& l) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(l.HighPart)) << 32) | l.LowPart;
}

std::wstring_view lsaText(const LSA_UNICODE_STRING& s) {
  if (s.Buffer == nullptr) return {};
  return std::wstring_view(s.Buffer, s.Length / sizeof(wchar_t));
}

// Whether the token, duplicated for identification, is a member of the Administrators group;
// none when the check cannot be made.
std::optional<bool> isAdminToken(HANDLE token, PSID admins) {
  HANDLE rawDup = nullptr;
  if (!DuplicateToken(token, SecurityIdentification, &rawDup)) return std::nullopt;
  const UniqueHandle dup(rawDup);
  BOOL member = FALSE;
  if (!CheckTokenMembership(dup.get(), admins, &member)) return std::nullopt;
  return member != FALSE;
}

struct ProcessSession {
  uint64_t logonId = 0;
  bool isAdmin = false;
};

// The logon session of a process and whether it runs as an administrator (the linked token's
// answer, where there is one, replaces the token's own); none when the token cannot be read.
std::optional<ProcessSession> processSession(DWORD pid, PSID admins) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  HANDLE rawToken = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &rawToken) &&
      !OpenProcessToken(process.get(), TOKEN_QUERY, &rawToken))
    return std::nullopt;
  const UniqueHandle token(rawToken);
  TOKEN_STATISTICS stats{};
  DWORD len = 0;
  if (!GetTokenInformation(token.get(), TokenStatistics, &stats, sizeof stats, &len)) return std::nullopt;
  ProcessSession s;
  s.logonId = luidKey(stats.AuthenticationId);
  if (admins == nullptr) return s;
  if (auto a = isAdminToken(token.get(), admins)) s.isAdmin = *a;
  TOKEN_LINKED_TOKEN linked{};
  if (GetTokenInformation(token.get(), TokenLinkedToken, &linked, sizeof linked, &len)) {
    const UniqueHandle linkedToken(linked.LinkedToken);
    if (auto a = isAdminToken(linkedToken.get(), admins)) s.isAdmin = *a;
  }
  return s;
}

// Logon session -> administrator flag of the first process found in it.
Result<SessionProcesses> mapProcessesToSessions() {
  if (auto st = enablePrivilege(L"SeDebugPrivilege"); !st) return fail(st.error());
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID rawSid = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &rawSid))
    rawSid = nullptr;  // administrator flags then read as false
  const UniqueSid admins(rawSid);

  const UniqueHandle snapshot(win::adopt(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)));
  if (!snapshot) return fail(win::lastError("CreateToolhelp32Snapshot"));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) return fail(win::lastError("Process32FirstW"));
  SessionProcesses out;
  do {
    if (auto s = processSession(entry.th32ProcessID, admins.get())) out.try_emplace(s->logonId, s->isAdmin);
    entry.dwSize = sizeof entry;
  } while (Process32NextW(snapshot.get(), &entry));
  return out;
}

Result<std::vector<LogonSessionData>> listLogonSessions() {
  ULONG count = 0;
  PLUID rawList = nullptr;
  const NTSTATUS st = LsaEnumerateLogonSessions(&count, &rawList);
  const LsaPtr<LUID> list(rawList);
  if (st != 0) return fail(win::errorFrom("LsaEnumerateLogonSessions", win::win32ErrorOf(st)));
  std::vector<LogonSessionData> out;
  for (ULONG i = 0; i < count && list; ++i) {
    PSECURITY_LOGON_SESSION_DATA rawData = nullptr;
    if (LsaGetLogonSessionData(&list.get()[i], &rawData) != 0) continue;
    const LsaPtr<SECURITY_LOGON_SESSION_DATA> data(rawData);
    if (!data || data->Sid == nullptr) continue;
    LogonSessionData s;
    s.logonId = luidKey(data->LogonId);
    s.logonType = data->LogonType;
    // Case-folded here by the full Unicode rules; the selection's ASCII folding then changes nothing.
    s.userName = lowerCase(lsaText(data->UserName));
    s.logonDomain = upperCase(lsaText(data->LogonDomain));
    s.dnsDomainName = win::toUtf8(lsaText(data->DnsDomainName));
    s.logonTime = data->LogonTime.QuadPart;
    s.hasSid = true;
    out.push_back(std::move(s));
  }
  return out;
}

// Whether the account's privilege level at the server (nullptr: this computer) is administrator.
bool isAdminAccountAt(const wchar_t* server, const std::wstring& user) {
  BYTE* raw = nullptr;
  const NET_API_STATUS st = NetUserGetInfo(server, user.c_str(), 1, &raw);
  const NetApiPtr<USER_INFO_1> info(reinterpret_cast<USER_INFO_1*>(raw));
  return st == NERR_Success && info && info->usri1_priv == USER_PRIV_ADMIN;
}

bool isDomainAdmin(const std::string& dnsDomain, const std::wstring& user) {
  // Without a DNS domain there is no controller to ask (and asking for the primary domain's
  // could find another account of the same name).
  if (dnsDomain.empty()) return false;
  BYTE* raw = nullptr;
  const NET_API_STATUS st = NetGetAnyDCName(nullptr, win::toWide(dnsDomain).c_str(), &raw);
  const NetApiPtr<wchar_t> dc(reinterpret_cast<wchar_t*>(raw));
  if (st != NERR_Success || !dc) return false;
  return isAdminAccountAt(dc.get(), user);
}

}  // namespace

Result<int64_t> computeBootTime() {
  const int64_t now = Timestamp::now().unixSeconds();
  return now - static_cast<int64_t>(GetTickCount64() / 1000);
}

Result<std::vector<UserSession>> getUserSessions() {
  auto processes = mapProcessesToSessions();
  if (!processes) return fail(processes.error());
  auto sessions = listLogonSessions();
  if (!sessions) return fail(sessions.error());
  auto host = getHostname();
  if (!host) return fail(host.error());
  // The same mapping as the sessions' domains, so that a host name with non-ASCII letters
  // still equals the domain of its local sessions.
  std::vector<UserSession> out = selectUserSessions(*sessions, *processes, upperCase(win::toWide(*host)));
  for (auto& s : out) {
    if (s.IsAdmin) continue;
    const std::wstring user = win::toWide(s.Username);
    s.IsAdmin = s.IsLocal ? isAdminAccountAt(nullptr, user) : isDomainAdmin(s.DNSDomainName, user);
  }
  return out;
}

}  // namespace corvel::sysinfo
