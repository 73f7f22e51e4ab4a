// The named data streams of a file ("Zone.Identifier" and the like): listing them, copying
// one whole from one open file to another, and reading or writing a whole open handle.
// Windows build only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/win/windows_include.h"

namespace corvel::win {

// A named data stream of a file, with its size.
struct StreamEntry {
  std::wstring name;  // ":Zone.Identifier:$DATA"
  uint64_t size;
};

// The named data streams of the file open at `h`, the unnamed one ("::$DATA") left out.
// Empty on a file system without streams (FAT). Fails with
// "NtQueryInformationFile <p>: <system description>", also when the list would take more
// than 4 MiB.
Result<std::vector<StreamEntry>> namedStreams(HANDLE h, const std::filesystem::path& p);

// Copies the stream `name` (":x:$DATA") of the file open at `source` whole into a new stream
// of that name of the file open at `target`, through a buffer of a fixed size, so a stream
// of any size is carried. `from` and `dest` name the two streams in errors:
// "NtCreateFile <from or dest>: ..." (kAlreadyExists when the target has the stream
// already), "ReadFile <from>: ...", "WriteFile <dest>: ...".
Status copyStream(HANDLE source, const std::wstring& name, const std::filesystem::path& from, HANDLE target,
                  const std::filesystem::path& dest);

// Reads the handle to its end, appending to `out`. Fails with "ReadFile <p>: ...", and
// with "ReadFile <p>: more than <limit> bytes" once the content would pass `limit` (what
// was appended until then stays in `out`).
Status readAll(HANDLE h, const std::filesystem::path& p, std::vector<uint8_t>& out, uint64_t limit);

// Writes all `size` bytes to the handle, in pieces of at most 1 GiB. Fails with
// "WriteFile <p>: ...".
Status writeAll(HANDLE h, const std::filesystem::path& p, const uint8_t* data, size_t size);

}  // namespace corvel::win
