// A new, uniquely named file for a script that the agent writes and then runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs/file.h"
#include "base/result.h"

namespace corvel::containment {

// Creates `dir`/<prefix><random decimal number><suffix> exclusively (see ExclusiveFile; readers
// such as PowerShell may open it while it is held, nobody else may write it): an existing
// file is never opened, another name is tried instead. The number comes from the secure
// random source. Errors are "open <path>: <reason>" or the random source's.
Result<ExclusiveFile> createScriptFile(const std::filesystem::path& dir, std::string_view prefix,
                                       std::string_view suffix);

// The random decimal number of a new name.
Result<std::string> randomNameNumber();

}  // namespace corvel::containment
