// A new, uniquely named file for a script that the agent writes and then runs.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace corvel::containment {

class ScriptFile {
 public:
  // Creates `dir`/<prefix><random decimal number><suffix> exclusively: an existing file is
  // never opened (another name is tried instead). Errors are "open <path>: <reason>".
  static Result<std::unique_ptr<ScriptFile>> create(const std::filesystem::path& dir, std::string_view prefix,
                                                    std::string_view suffix);
  // Closes the file if close() was not called; the file itself stays.
  virtual ~ScriptFile() = default;

  virtual const std::filesystem::path& path() const = 0;
  // Writes all of `data`. "write <path>: <reason>".
  virtual Status write(std::string_view data) = 0;
  // Closes the file; later calls do nothing. "close <path>: <reason>".
  virtual Status close() = 0;
};

// The random decimal number of a new name.
std::string randomNameNumber();

}  // namespace corvel::containment
