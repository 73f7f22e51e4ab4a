/*
 * Turns the text of Linux system files into inventory records without touching the disk:
 * os-release, DMI firmware fields, the SecureBoot variable, the account files and login records.
 * Small helpers split text into lines and separator-delimited fields, trim ASCII white space and
 * parse whole-field numbers, and the parsers build on them. humanUsersFromAccountFiles joins the
 * passwd, shadow, group and shells parsers by user name. sessionsFromLoginRecords takes process
 * liveness and the admin check as callbacks, so it needs no system calls of its own.
 */
#include "sysinfo/linux_rules.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "sysinfo/windows_rules.h"

namespace corvel::sysinfo {

namespace {

// Splits on '\n' and drops one trailing '\r' per line, so CRLF text gives the same lines; the
// views point into text, which must outlive them. A final newline adds no empty line: "a\nb\n"
// gives {"a","b"}, while "a\n\nb" keeps its empty middle line, and empty text gives no lines.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Unlike splitLines, this always yields at least one field and keeps empty ones: "a::b" gives
// {"a","","b"} and "" gives {""}, so the field count is the separator count plus one.
std::vector<std::string_view> splitFields(std::string_view line, char sep) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t end = line.find(sep, start);
    if (end == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
}

// Only the six ASCII white-space characters count, whatever the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimView(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Succeeds only when the whole view is a number: from_chars must consume every character, so " 5",
// "5x" and "" give nullopt, and a value out of range for T fails through ec; for an unsigned T a
// leading '-' is rejected as well.
template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A record line of an account file, or false for a comment, a blank or a NIS line.
bool isRecordLine(std::string_view line) {
  // Only the raw first character is tested, with no trimming, so an indented "#" line is not
  // treated as a comment here.
  return !line.empty() && line.front() != '#' && line.front() != '+' && line.front() != '-';
}

std::string unquoteOsReleaseValue(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash as the last character has nothing after it and is kept literally.
      if (v[i] == '\\' && i + 1 < v.size() && std::string_view("\\\"$`").find(v[i + 1]) != std::string_view::npos) {
        out += v[++i];
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

// Copies the trimmed view into an owned string, so the result outlives the input text.
std::string trimText(std::string_view s) { return std::string(trimView(s)); }

// Lines are trimmed before the '#' test, so indented comments are skipped too. A line starting
// with '=' has an empty key and is dropped. Key and value are trimmed separately, so "NAME = x"
// gives key "NAME" and value "x".
std::map<std::string, std::string> parseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : splitLines(text)) {
    line = trimView(line);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out[std::string(trimView(line.substr(0, eq)))] = unquoteOsReleaseValue(trimView(line.substr(eq + 1)));
  }
  return out;
}

EditionInfo editionFromOsRelease(const std::map<std::string, std::string>& osRelease, std::string_view machineId,
                                 const Timestamp& installTime) {
  // A missing key reads as the empty string rather than an error, so an os-release without
  // VERSION_CODENAME still yields an edition.
  auto value = [&](const char* key) {
    const auto it = osRelease.find(key);
    return it == osRelease.end() ? std::string() : it->second;
  };
  EditionInfo e;
  e.Name = value("PRETTY_NAME");
  e.Version = value("VERSION_ID");
  e.DisplayVersion = value("VERSION_CODENAME");
  e.InstallationTime = installTime;
  e.ProductID = std::string(machineId);
  return e;
}

// The check runs on the trimmed text, but the error message quotes the original text. Example:
// "02/29/2024" passes as a leap day, "02/29/1900" fails because 1900 is divisible by 100 but not
// 400, and "13/01/2020" fails on the month. Digit counts are checked before parsing, so "2/3/2020"
// fails as not MM/DD/YYYY.
Result<Timestamp> parseDmiDate(std::string_view text) {
  const std::string_view s = trimView(text);
  if (s.empty()) return Timestamp::zero();
  auto bad = [&](const char* why) { return fail(format("parsing BIOS date %q: %s", text, why)); };
  const auto parts = splitFields(s, '/');
  if (parts.size() != 3 || parts[0].size() != 2 || parts[1].size() != 2 ||
      (parts[2].size() != 4 && parts[2].size() != 2))
    return bad("not MM/DD/YYYY");
  const auto month = parseNumber<int>(parts[0]);
  const auto day = parseNumber<int>(parts[1]);
  auto year = parseNumber<int>(parts[2]);
  if (!month || !day || !year) return bad("not MM/DD/YYYY");
  // Any two-digit year gets 1900 added, so "05" becomes 1905.
  if (parts[2].size() == 2) *year += 1900;
  if (*month < 1 || *month > 12) return bad("month out of range");
  // February holds 29 so leap years need no extra case; maxDay lowers it to 28 for other years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int maxDay = *month == 2 && !leap ? 28 : kDays[*month - 1];
  if (*day < 1 || *day > maxDay) return bad("day out of range");
  // The day count from daysFromCivil times 86400 gives the Unix second of midnight UTC on that
  // date.
  return Timestamp::fromUnix(daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400);
}

// The trimmed text must be a whole decimal number: "3\n" gives 3, while "0x3" or "3a" fails. The
// error quotes the untrimmed text.
Result<int64_t> parseChassisCode(std::string_view text) {
  const std::string_view s = trimView(text);
  if (s.empty()) return int64_t{0};
  const auto code = parseNumber<int64_t>(s);
  if (!code) return fail(format("parsing chassis type %q: not a number", text));
  return *code;
}

// Any non-zero data byte counts as on, not only 1.
bool secureBootFromEfivar(std::string_view content) { return content.size() >= 5 && content[4] != 0; }

// Fields past the seventh are ignored, and only name, uid, gid, GECOS (field 5) and shell (field
// 7) are kept. A uid or gid with a sign, a non-digit or a value above the uint32 range drops the
// line.
std::vector<PasswdEntry> parsePasswd(std::string_view text) {
  std::vector<PasswdEntry> out;
  for (const std::string_view line : splitLines(text)) {
    if (!isRecordLine(line)) continue;
    const auto f = splitFields(line, ':');
    if (f.size() < 7 || f[0].empty()) continue;
    const auto uid = parseNumber<uint32_t>(f[2]);
    const auto gid = parseNumber<uint32_t>(f[3]);
    if (!uid || !gid) continue;
    out.push_back(PasswdEntry{std::string(f[0]), *uid, *gid, std::string(f[4]), std::string(f[6])});
  }
  return out;
}

// Unlike parsePasswd, no number is required: an empty or non-numeric minimum, maximum or expiry
// field becomes nullopt instead of dropping the line. That is how an empty field comes to mean
// "not set" downstream.
std::vector<ShadowEntry> parseShadow(std::string_view text) {
  std::vector<ShadowEntry> out;
  for (const std::string_view line : splitLines(text)) {
    if (!isRecordLine(line)) continue;
    const auto f = splitFields(line, ':');
    if (f.size() < 8 || f[0].empty()) continue;
    ShadowEntry e;
    e.name = std::string(f[0]);
    e.password = std::string(f[1]);
    e.minDays = parseNumber<int64_t>(f[3]);
    e.maxDays = parseNumber<int64_t>(f[4]);
    e.expireDay = parseNumber<int64_t>(f[7]);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<GroupEntry> parseGroup(std::string_view text) {
  std::vector<GroupEntry> out;
  for (const std::string_view line : splitLines(text)) {
    if (!isRecordLine(line)) continue;
    const auto f = splitFields(line, ':');
    if (f.size() < 4 || f[0].empty()) continue;
    const auto gid = parseNumber<uint32_t>(f[2]);
    if (!gid) continue;
    GroupEntry g{std::string(f[0]), *gid, {}};
    // Members are trimmed, and empty names, as from "a,,b" or a trailing comma, are skipped.
    if (!f[3].empty())
      for (const std::string_view m : splitFields(f[3], ','))
        if (!trimView(m).empty()) g.members.emplace_back(trimView(m));
    out.push_back(std::move(g));
  }
  return out;
}

// Each line is kept after trimming, so a passwd shell must match a listed path exactly.
std::vector<std::string> parseShells(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : splitLines(text)) {
    line = trimView(line);
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(line);
  }
  return out;
}

// The checks run in this order: uid 0, then each group named sudo, wheel or admin, matched by the
// entry's primary gid or by exact, case-sensitive name in its member list. A null entry skips both
// the uid and the gid tests.
bool isAdminAccount(std::string_view name, const PasswdEntry* entry, const std::vector<GroupEntry>& groups) {
  if (entry != nullptr && entry->uid == 0) return true;
  for (const auto& g : groups) {
    if (g.name != "sudo" && g.name != "wheel" && g.name != "admin") continue;
    if (entry != nullptr && entry->gid == g.gid) return true;
    if (std::find(g.members.begin(), g.members.end(), name) != g.members.end()) return true;
  }
  return false;
}

namespace {

// The basename test runs before the list lookup, so "/usr/sbin/nologin" is refused even when
// /etc/shells lists it. Otherwise the full path must be listed, so an empty shells list rejects
// every account.
bool isLoginShell(std::string_view shell, const std::vector<std::string>& shells) {
  if (shell.empty()) return false;
  const size_t slash = shell.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
  if (base == "nologin" || base == "false") return false;
  return std::find(shells.begin(), shells.end(), shell) != shells.end();
}

}  // namespace

std::vector<UserInfo> humanUsersFromAccountFiles(const AccountFiles& files, int64_t today) {
  const auto passwd = parsePasswd(files.passwd);
  const auto groups = parseGroup(files.group);
  const auto shells = parseShells(files.shells);
  // The transparent comparator allows lookups without building a key. try_emplace keeps the first
  // shadow line for a repeated name and drops later ones.
  std::map<std::string, ShadowEntry, std::less<>> shadow;
  if (files.shadow)
    for (auto& e : parseShadow(*files.shadow)) shadow.try_emplace(e.name, std::move(e));

  std::vector<UserInfo> users;
  for (const auto& p : passwd) {
    if (!isLoginShell(p.shell, shells)) continue;
    const auto sit = shadow.find(p.name);
    const ShadowEntry* s = sit == shadow.end() ? nullptr : &sit->second;
    // Example: with expireDay 19000, the account is dropped from day 19000 on. An expiry of 0, a
    // negative one or an empty one never drops it.
    if (s != nullptr && s->expireDay && *s->expireDay > 0 && today >= *s->expireDay) continue;
    UserInfo u;
    u.Username = p.name;
    // "Full Name,Room 1" gives "Full Name"; with no comma, find returns npos and substr takes the
    // whole field.
    u.FullName = p.gecos.substr(0, p.gecos.find(','));
    u.IsEnabled = true;
    u.IsAdmin = isAdminAccount(p.name, &p, groups);
    if (s != nullptr) {
      // Both a bare "!" and "!" before a hash count as locked; "*" does not.
      u.IsLocked = s->password.starts_with('!');
      // A negative maximum age is no maximum, as an empty one is.
      const bool hasMax = s->maxDays && *s->maxDays >= 0;
      // Example: a maxDays of 90 gives false, while 99999, -1 or an empty field gives true.
      u.PasswordNeverExpires = !hasMax || *s->maxDays >= 99999;
      // Example: a minDays of 10 with a maxDays of 5 gives true; a minDays of 10 with an empty
      // maxDays gives false.
      u.NoChangePassword = hasMax && s->minDays && *s->minDays > *s->maxDays;
    }
    users.push_back(std::move(u));
  }
  return users;
}

std::vector<UserSession> sessionsFromLoginRecords(const std::vector<LoginRecord>& records,
                                                  const std::function<bool(int32_t pid)>& alive,
                                                  const std::function<bool(std::string_view user)>& isAdmin,
                                                  std::string_view hostname) {
  std::vector<UserSession> out;
  std::set<std::string> listed;
  // The upper-cased host name is computed once and shared by every session.
  const std::string domain = toUpperAscii(hostname);
  for (const auto& r : records) {
    if (!r.userProcess || r.user.empty() || r.pid <= 0) continue;
    std::string user = toLowerAscii(r.user);
    // A user is marked as listed only after the liveness check passes, so a stale record with a
    // dead pid does not hide a later live record for the same user.
    if (listed.contains(user)) continue;
    if (!alive(r.pid)) continue;
    listed.insert(user);
    UserSession s;
    s.Username = std::move(user);
    s.Domain = domain;
    s.IsLocal = true;
    // isAdmin receives the name as recorded, not the lower-cased Username.
    s.IsAdmin = isAdmin(r.user);
    // An X display (":0") in the host field is this machine's own screen, not a remote host.
    const bool remote = !r.host.empty() && r.host.front() != ':';
    s.LogonType = remote ? "REMOTE_INTERACTIVE_LOGON" : "INTERACTIVE_LOGON";
    // Whole seconds inside micros carry into seconds, and the remainder becomes nanoseconds.
    // Example: seconds 100 and micros 2500000 give 102 s and 500000000 ns.
    s.StartTime = Timestamp(r.seconds + r.micros / 1'000'000, (r.micros % 1'000'000) * 1000, 0).local();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvel::sysinfo
