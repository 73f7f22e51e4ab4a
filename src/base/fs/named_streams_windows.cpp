/*
 * Stream helpers over raw handles. namedStreams lists a file's streams with
 * NtQueryInformationFile. copyStream opens one stream relative to each of two open files with
 * ntOpen and copies it through a fixed buffer using ReadFile and writeAll. readAll and writeAll
 * loop until a handle is drained or a buffer is fully written.
 */
#include "base/fs/named_streams_windows.h"

#include <algorithm>

#include "base/format.h"
#include "base/fs/file.h"
#include "base/fs/held_folder_windows.h"
#include "base/fs/path_grammar.h"
#include "base/win/nt_status.h"

#include <winternl.h>

namespace corvel::win {

namespace fs = std::filesystem;

namespace {

// Streams are copied through a buffer of this size.
constexpr size_t kCopyChunk = 64 * 1024;

}  // namespace

Result<std::vector<StreamEntry>> namedStreams(HANDLE h, const fs::path& p) {
  std::vector<BYTE> buf(16 * 1024);
  for (;;) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = NtQueryInformationFile(h, &io, buf.data(), static_cast<ULONG>(buf.size()), FileStreamInformation);
    // When the list does not fit, the buffer grows fourfold: 16 KiB, 64 KiB, 256 KiB, 1 MiB, 4
    // MiB. A query that still overflows at 4 MiB fails.
    if (st == kStatusBufferOverflow || st == kStatusBufferTooSmall || st == kStatusInfoLengthMismatch) {
      if (buf.size() >= (size_t{4} << 20)) return fail(ntStatusError("NtQueryInformationFile", p, st));
      buf.resize(buf.size() * 4);
      continue;
    }
    // File systems without streams (FAT) say so in one of these ways.
    if (st == kStatusInvalidParameter || st == kStatusNotImplemented || st == kStatusInvalidInfoClass ||
        st == kStatusNotSupported || st == kStatusInvalidDeviceRequest)
      return std::vector<StreamEntry>{};
    if (!NT_SUCCESS(st)) return fail(ntStatusError("NtQueryInformationFile", p, st));
    std::vector<StreamEntry> out;
    // A call that filled no bytes gives an empty list.
    if (io.Information == 0) return out;
    size_t at = 0;
    for (;;) {
      // Each entry's header and name are checked to lie within the bytes the call filled before
      // they are read; an entry cut short ends the walk.
      if (at + offsetof(FILE_STREAM_INFORMATION, StreamName) > io.Information) break;
      const auto* e = reinterpret_cast<const FILE_STREAM_INFORMATION*>(buf.data() + at);
      if (at + offsetof(FILE_STREAM_INFORMATION, StreamName) + e->StreamNameLength > io.Information) break;
      std::wstring name(e->StreamName, e->StreamNameLength / sizeof(wchar_t));
      // Keeps only names of the form ":name:$DATA" and skips the unnamed "::$DATA". Requiring more
      // than 7 characters ensures at least one character between the leading colon and the
      // ":$DATA" suffix.
      if (!winpath::equalsIgnoreCase(name, L"::$DATA") && name.size() > 7 &&
          winpath::equalsIgnoreCase(std::wstring_view(name).substr(name.size() - 6), L":$DATA"))
        out.push_back({std::move(name), static_cast<uint64_t>(e->StreamSize.QuadPart)});
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
    return out;
  }
}

Status copyStream(HANDLE source, const std::wstring& name, const fs::path& from, HANDLE target, const fs::path& dest) {
  UniqueHandle in;
  NTSTATUS st = ntOpen(source, name, GENERIC_READ | SYNCHRONIZE, FILE_SHARE_READ, FILE_OPEN,
                       FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, nullptr, in);
  if (!NT_SUCCESS(st)) return fail(ntStatusError("NtCreateFile", from, st));
  UniqueHandle out;
  // FILE_CREATE fails when the target already has the stream, and share 0 keeps others out of it
  // while it is written.
  st = ntOpen(target, name, GENERIC_WRITE | SYNCHRONIZE, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY,
              nullptr, out);
  if (!NT_SUCCESS(st)) return fail(ntStatusError("NtCreateFile", dest, st));
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
      return fail(pathError("ReadFile", from, GetLastError()));
    // A successful read of zero bytes is the end of the stream.
    if (n == 0) return ok();
    if (auto s = writeAll(out.get(), dest, buf.data(), n); !s) return s;
  }
}

Status readAll(HANDLE h, const fs::path& p, std::vector<uint8_t>& out, uint64_t limit) {
  uint8_t buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return fail(pathError("ReadFile", p, GetLastError()));
    if (n == 0) return ok();
    // The limit is checked before appending, so out never passes it; bytes appended by earlier
    // reads stay.
    if (out.size() + n > limit) return fail(Error(format("ReadFile %s: more than %d bytes", pathToUtf8(p), limit)));
    out.insert(out.end(), buf, buf + n);
  }
}

Status writeAll(HANDLE h, const fs::path& p, const uint8_t* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a DWORD count, hence pieces of at most 1 GiB; after a partial write, data
    // and size move by what was written and the loop continues.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, size_t{1} << 30));
    DWORD n = 0;
    if (!WriteFile(h, data, want, &n, nullptr)) return fail(pathError("WriteFile", p, GetLastError()));
    data += n;
    size -= n;
  }
  return ok();
}

}  // namespace corvel::win
