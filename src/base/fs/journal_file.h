// A record log that the agent alone writes in its own data directory: records go at its
// end, are flushed to disk on request, and the file can be cut back to a length (a record
// whose write failed half-way, or the whole log once its records are kept elsewhere).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace corvel {

class JournalFile {
 public:
  // Opens the file for reading and writing, creating it with the permission bits `perms`
  // (Linux; Windows files take the directory's access list) when it does not exist. A link
  // at the name is never followed (Linux: O_NOFOLLOW; Windows: a reparse point is refused).
  // While it is open others may read it, nobody else may write, rename or delete it
  // (Windows). Errors: "open <path>: <reason>", "stat <path>: <reason>".
  static Result<std::unique_ptr<JournalFile>> open(const std::filesystem::path& path, unsigned perms);
  virtual ~JournalFile() = default;

  // Writes all of `data` at the end (size()). Error: "write <path>: <reason>"; part of the
  // data may then be in the file (cut it back with truncate).
  virtual Status append(std::string_view data) = 0;
  // Flushes what was written to disk. Error: "sync <path>: <reason>".
  virtual Status sync() = 0;
  // Cuts the file to `size` bytes (at most its size) and flushes that to disk. Error:
  // "truncate <path>: <reason>".
  virtual Status truncate(uint64_t size) = 0;
  // The file's length as this object wrote it.
  virtual uint64_t size() const = 0;
};

}  // namespace corvel
