// Quarantine file opens on Windows: what is refused before anything is opened or read, the
// access list of a new file while it is written, renames that never replace, and removal
// of read-only files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs/file.h"
#include "base/fs/guarded_file.h"
#include "base/win/util.h"
#include "support/test_util.h"
#include "support/win_test_util.h"


namespace corvel {
namespace {

namespace fs = std::filesystem;

// Gives the access-list part of p's security descriptor as SDDL text, so that lists are compared
// as plain strings.
std::string daclSddl(const fs::path& p) { return testing::securityText(p, DACL_SECURITY_INFORMATION); }

// Whether files in `dir` keep the access list they are given (Wine derives it from the
// Unix permission bits instead).
bool keepsAccessLists(const fs::path& dir) {
  const fs::path probe = dir / "acl-probe";
  testing::writeText(probe, "p");
  // setSecurityText reports success by returning empty text. The list only counts as kept if it
  // was set and reads back unchanged, so a file system that rewrites it on its own gives false.
  const bool set = testing::setSecurityText(probe, "D:P(A;;FA;;;SY)(A;;FR;;;WD)", DACL_SECURITY_INFORMATION).empty();
  const bool kept = set && daclSddl(probe) == "D:P(A;;FA;;;SY)(A;;FR;;;WD)";
  // The probe is deleted before returning, so none of the callers' folders holds it afterwards.
  DeleteFileW(win::longPath(probe).c_str());
  return kept;
}

TEST(WindowsSourceFileTest, DevicesPipesAndFoldersAreRefusedWithoutBeingOpened) {
  testing::TempDir tmp;
  // A pipe server that would learn of any client that reached it.
  const std::wstring pipeName = L"\\\\.\\pipe\\corvel-source-test-" + std::to_wstring(GetCurrentProcessId());
  // PIPE_NOWAIT with a single instance makes ConnectNamedPipe below return at once, and its error
  // code then shows whether any client ever opened the pipe.
  win::UniqueHandle server = win::adopt(CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_DUPLEX,
                                                         PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server) << win::lastError("CreateNamedPipeW").message();
  const std::string pipe = win::toUtf8(pipeName);
  const std::string folder = pathToUtf8(tmp.path());
  // Each case pairs a path with the exact refusal text: the pipe, NUL and CON devices, NUL under a
  // real folder, the object-namespace null device, a volume name whose braces hold a path, one too
  // short for a GUID, a folder and a drive root. All of them share the same message.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {pipe, "open " + pipe + ": not a regular file"},
      {"\\\\.\\NUL", "open \\\\.\\NUL: not a regular file"},
      {"CON", "open CON: not a regular file"},
      {folder + "\\NUL", "open " + folder + "\\NUL: not a regular file"},
      {"\\\\?\\GLOBALROOT\\Device\\Null", "open \\\\?\\GLOBALROOT\\Device\\Null: not a regular file"},
      {"\\\\?\\Volume{..\\pipe\\x}\\a", "open \\\\?\\Volume{..\\pipe\\x}\\a: not a regular file"},
      {"\\\\?\\Volume{12345678-1234-1234-1234-12345678}\\a",
       "open \\\\?\\Volume{12345678-1234-1234-1234-12345678}\\a: not a regular file"},
      {folder, "open " + folder + ": not a regular file"},
      {"C:\\", "open C:\\: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // SourceFile::open must refuse these without opening them. Had the pipe been opened, the
    // server would have seen a client.
    auto f = SourceFile::open(pathFromUtf8(c.path));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.error);
    // Nor is anything there removed.
    EXPECT_FALSE(removeExistingFile(pathFromUtf8(c.path)));
  }
  // Still listening: nobody connected.
  EXPECT_FALSE(ConnectNamedPipe(server.get(), nullptr));
  // A non-blocking server that no client has reached reports ERROR_PIPE_LISTENING; a client that
  // had connected, even briefly, would give a different code.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
}

TEST(WindowsSourceFileTest, DotsAreResolvedAsWindowsDoesAndAMissingFileIsNotFound) {
  testing::TempDir tmp;
  ASSERT_TRUE(createDirectories(tmp / "a", 0750));
  testing::writeText(tmp / "b.txt", "bee");
  for (const fs::path& p : {tmp.path() / L"a" / L".." / L"b.txt", tmp.path() / L"." / L"a" / L".." / L"." / L"b.txt",
                            fs::path(L"\\\\?\\" + (tmp.path() / L"a" / L".." / L"b.txt").native())}) {
    SCOPED_TRACE(pathToUtf8(p));
    auto f = SourceFile::open(p);
    ASSERT_TRUE(f) << f.error().message();
    // An 8-byte buffer over a 3-byte file: read returns 3, and only those bytes are compared with
    // "bee".
    uint8_t buf[8];
    auto n = (*f)->read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "bee");
  }
  // A missing file and a path through a missing folder both come back as kNotFound, so callers can
  // treat them the same way.
  auto missing = SourceFile::open(tmp / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound) << missing.error().message();
  auto missingFolder = SourceFile::open(tmp.path() / L"none" / L"x.txt");
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(missingFolder.error().kind(), ErrorKind::kNotFound) << missingFolder.error().message();
}

// A stream could be put away but never given back: its name is refused, and nothing is
// read from or made at it.
TEST(WindowsSourceFileTest, AStreamOfAFileIsRefusedAsASourceAndATarget) {
  testing::TempDir tmp;
  testing::writeText(tmp / "a.txt", "main");
  // The first three name a stream of an existing file in each colon form, including the one naming
  // its default data stream. b.txt does not exist, so creating it there would make a new file.
  for (const char* name : {"a.txt:ads", "a.txt::$DATA", "a.txt:ads:$DATA", "b.txt:ads"}) {
    SCOPED_TRACE(name);
    const fs::path p = tmp / name;
    auto in = SourceFile::open(p);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().message(), "open " + pathToUtf8(p) + ": not a regular file");
    auto out = TargetFile::create(p, 0600);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "open " + pathToUtf8(p) + ": not a regular file");
  }
  // The main stream is unchanged and the folder lists only a.txt: no b.txt or stream-bearing file
  // was made by either call.
  EXPECT_EQ(*readFile(tmp / "a.txt"), "main");
  std::vector<std::wstring> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().native());
  EXPECT_EQ(left, std::vector<std::wstring>{L"a.txt"});
}

// Giving a file another owner needs the restore privilege; it is had on the copying
// thread's own token for that call only, never on the process's.
TEST(WindowsSourceFileTest, CopyingTheIdentityLeavesTheProcessTokenAndTheThreadAsTheyWere) {
  testing::TempDir tmp;
  testing::writeText(tmp / "a.txt", "a");
  // Which privileges of the process token are enabled, as LUID:attributes texts.
  const auto privileges = [] {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::string("<no token>");
    win::UniqueHandle token(raw);
    DWORD size = 0;
    // The first call, made without a buffer, only reports the size needed. A size of 0 means there
    // is nothing to read.
    GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenPrivileges, buf.data(), size, &size))
      return std::string("<no privileges>");
    const auto* tp = reinterpret_cast<const TOKEN_PRIVILEGES*>(buf.data());
    std::string out;
    // Each privilege becomes its LUID low part and its attribute bits, so a privilege left enabled
    // after the copy changes the text.
    for (DWORD i = 0; i < tp->PrivilegeCount; ++i)
      out += std::to_string(tp->Privileges[i].Luid.LowPart) + ":" + std::to_string(tp->Privileges[i].Attributes) + " ";
    return out;
  };
  const std::string before = privileges();
  auto in = SourceFile::open(tmp / "a.txt");
  ASSERT_TRUE(in) << in.error().message();
  auto out = TargetFile::create(tmp / "b.txt", 0600);
  ASSERT_TRUE(out) << out.error().message();
  // kApply carries the access list across too; this is the call the restore privilege is needed
  // for.
  auto copied = (*in)->copyIdentityTo(**out, SourceFile::AccessCarry::kApply);
  EXPECT_TRUE(copied.streams) << copied.streams.error().message();
  ASSERT_TRUE((*out)->commit());
  // The enabled set of the process token is the same as before the copy.
  EXPECT_EQ(privileges(), before);
  HANDLE thread = nullptr;
  // With OpenAsSelf TRUE the query uses the process's own rights. Failing with ERROR_NO_TOKEN
  // shows the thread is no longer impersonating.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
  // Closed only if a token was handed out after all, so no handle leaks either way.
  if (thread != nullptr) CloseHandle(thread);
}

TEST(WindowsTargetFileTest, ANewFileIsForSystemAndAdministratorsOnlyWhileItIsWritten) {
  testing::TempDir tmp;
  // Where the list is derived from Unix permission bits, the exact text below cannot be checked.
  if (!keepsAccessLists(tmp.path())) GTEST_SKIP() << "this file system keeps no access lists (Wine derives them from Unix permissions)";
  const fs::path p = tmp / "plain.tmp";
  auto out = TargetFile::create(p, 0644);
  ASSERT_TRUE(out) << out.error().message();
  // Mode 0644 is asked for, yet both while writing and after commit the list holds only full
  // access for System and Administrators.
  EXPECT_EQ(daclSddl(p), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_TRUE((*out)->commit());
  EXPECT_EQ(daclSddl(p), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST(WindowsTargetFileTest, ANewFileGoesUnlessCommittedAndItsFolderIsHeldMeanwhile) {
  testing::TempDir tmp;
  const fs::path p = tmp / "plain.tmp";
  {
    // The file is written but never committed. While it is open, MoveFileExW with no flags cannot
    // move its folder, because the folder is held.
    auto out = TargetFile::create(p, 0600);
    ASSERT_TRUE(out) << out.error().message();
    const std::string data = "plain text";
    ASSERT_TRUE((*out)->write(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    // The folder is held: it cannot be renamed away and replaced meanwhile.
    EXPECT_FALSE(MoveFileExW(win::longPath(tmp.path()).c_str(), win::longPath(tmp.path().native() + L"-moved").c_str(), 0));
  }
  // Leaving the scope destroys the uncommitted TargetFile, which takes the file with it.
  EXPECT_FALSE(pathExists(p));

  auto again = TargetFile::create(p, 0600);
  ASSERT_TRUE(again);
  ASSERT_TRUE((*again)->commit());
  EXPECT_TRUE(pathExists(p));
  // create never opens an existing file: once one is committed, a second create fails with
  // kAlreadyExists.
  auto taken = TargetFile::create(p, 0600);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), ErrorKind::kAlreadyExists) << taken.error().message();
}

TEST(WindowsTargetFileTest, CommitAsNeverReplacesAndAFailedOneLeavesNothing) {
  testing::TempDir tmp;
  testing::writeText(tmp / "report.docx", "theirs");
  const fs::path temp = tmp / ".restore.tmp";
  {
    auto out = TargetFile::create(temp, 0600);
    ASSERT_TRUE(out);
    const std::string data = "ours";
    ASSERT_TRUE((*out)->write(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    // commitAs renames the temporary file to a name in the same folder. An existing name is not
    // replaced, and the error names the NT call and both paths.
    auto s = (*out)->commitAs(L"report.docx");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::kAlreadyExists) << s.error().message();
    EXPECT_TRUE(s.error().message().starts_with("NtSetInformationFile " + pathToUtf8(temp) + " to " +
                                                pathToUtf8(tmp / "report.docx") + ": "))
        << s.error().message();
  }
  // Destroying the TargetFile whose commitAs failed removes the temporary file and leaves
  // report.docx with its old content.
  EXPECT_FALSE(pathExists(temp));
  EXPECT_EQ(*readFile(tmp / "report.docx"), "theirs");

  {
    auto out = TargetFile::create(temp, 0600);
    ASSERT_TRUE(out);
    const std::string data = "ours";
    ASSERT_TRUE((*out)->write(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    // With a free name the rename succeeds, and afterwards the temporary name no longer exists.
    ASSERT_TRUE((*out)->commitAs(L"new.docx"));
  }
  EXPECT_FALSE(pathExists(temp));
  EXPECT_EQ(*readFile(tmp / "new.docx"), "ours");
}

TEST(WindowsRemoveExistingFileTest, AReadOnlyFileIsRemovedAndAMissingOneIsNotFound) {
  testing::TempDir tmp;
  ASSERT_TRUE(createDirectories(tmp / "dir", 0750));
  // A folder is refused with the same "not a regular file" text that an open gives, and the folder
  // stays.
  auto dir = removeExistingFile(tmp / "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "open " + pathToUtf8(tmp / "dir") + ": not a regular file");
  EXPECT_TRUE(pathExists(tmp / "dir"));
  const fs::path p = tmp / "ro.bin";
  testing::writeText(p, "x");
  // removeExistingFile must still delete a file marked read-only and hidden.
  ASSERT_TRUE(SetFileAttributesW(win::longPath(p).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(removeExistingFile(p));
  EXPECT_FALSE(pathExists(p));
  // Removing the same path a second time reports kNotFound rather than success.
  auto s = removeExistingFile(p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::kNotFound);
}

}  // namespace
}  // namespace corvel
