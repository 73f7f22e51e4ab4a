// The identity of an open file (see file_identity.h). Windows build only.
#pragma once

#include <filesystem>

#include "base/fs/file_identity.h"
#include "base/result.h"
#include "base/win/windows_include.h"

namespace corvel::win {

// From a handle with FILE_READ_ATTRIBUTES (GENERIC_READ has it): GetFileInformationByHandle
// and GetFileInformationByHandleEx FileBasicInfo. `attributes` gets the file's attributes
// when given. Fails with "GetFileInformationByHandle <p>: ..." or
// "GetFileInformationByHandleEx <p>: ...".
Result<FileFacts> fileFacts(HANDLE h, const std::filesystem::path& p, DWORD* attributes = nullptr);

// The same from what those two calls gave.
FileFacts factsFrom(const BY_HANDLE_FILE_INFORMATION& info, const FILE_BASIC_INFO& basic);

}  // namespace corvel::win
