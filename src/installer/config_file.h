// The configuration file the installer leaves for the agent: created once, exclusively, and
// readable by the service's account and administrators only. It sits in a folder that
// ordinary users may write to (Windows lets them create folders and files under ProgramData),
// so whatever is found there is trusted only when the system owns it.
//
//   Windows: owner SYSTEM, Administrators or the account the program runs as; the new file
//   gets a protected access list granting SYSTEM and Administrators full control and nobody
//   else anything.
//   Linux: owner root or the program's user, no symbolic link; the new file gets mode 0600
//   (O_CREAT | O_EXCL | O_NOFOLLOW).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace corvel::installer {

enum class ConfigState { kMissing, kPresent };

// kMissing when nothing is at `path`; kPresent for a regular file with a trusted owner.
// Errors: "configuration %s is not a regular file" (a folder, a link or a device),
// "configuration %s is owned by %s, not by the system" and the file system's own errors.
Result<ConfigState> inspectConfig(const std::filesystem::path& path);

// Creates the missing parent folders, checks that the file's folder has a trusted owner
// ("folder %s is owned by %s, not by the system"), then creates the file exclusively with
// the protection above, writes `text` and flushes it. An existing file or link at `path` is
// never opened: the error then has kind kAlreadyExists. A failed write removes the
// half-written file.
Status createConfig(const std::filesystem::path& path, std::string_view text);

}  // namespace corvel::installer
