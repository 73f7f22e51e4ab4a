// The process runner on Windows: CreateProcessW with the command line built by the
// splitting rules, the captured stream through a pipe, standard input (and output unless
// captured) on NUL, and an explicit list of the handles the child inherits.
#include <new>
#include <optional>
#include <vector>

#include "base/process/cmdline.h"
#include "base/format.h"
#include "base/process/process.h"
#include "base/win/util.h"

namespace corvel {

struct ChildProcess::Impl {
  win::UniqueHandle process;
  win::UniqueHandle readEnd;
  bool waited = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;  // the handles close; Windows keeps no zombies

namespace {

// CreateProcessW takes at most 32767 characters, the terminating NUL included.
constexpr size_t kMaxCommandLine = 32766;

// A process-thread attribute list, deleted at scope exit.
class AttributeList {
 public:
  static Result<std::unique_ptr<AttributeList>> create(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    if (size == 0) return fail(win::lastError("InitializeProcThreadAttributeList"));
    auto list = std::unique_ptr<AttributeList>(new AttributeList(size));
    if (!InitializeProcThreadAttributeList(list->get(), count, 0, &size))
      return fail(win::lastError("InitializeProcThreadAttributeList"));
    list->ready_ = true;
    return list;
  }
  ~AttributeList() {
    if (ready_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }

 private:
  explicit AttributeList(SIZE_T size) : buf_(size / sizeof(void*) + 1) {}
  std::vector<void*> buf_;  // pointer-aligned storage
  bool ready_ = false;
};

Result<win::UniqueHandle> openNul(DWORD access, SECURITY_ATTRIBUTES* inheritable) {
  win::UniqueHandle h = win::adopt(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, inheritable,
                                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(win::lastError("CreateFileW NUL"));
  return h;
}

}  // namespace

Result<ChildProcess> spawnProcess(const ProcessLaunch& launch) {
  const std::string& shown = launch.argv0.empty() ? launch.program : launch.argv0;
  for (const std::string& a : launch.args) {
    // The command line is a C string: the value would reach the child cut short.
    if (a.find('\0') != std::string::npos) return fail(format("start %s: an argument holds a NUL character", shown));
  }
  if (launch.program.empty() || launch.program.find('\0') != std::string::npos ||
      shown.find('\0') != std::string::npos)
    return fail("start: invalid program name");
  const std::wstring app = win::toWide(launch.program);
  std::vector<std::string> words;
  words.reserve(launch.args.size() + 1);
  words.push_back(shown);
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::wstring commandLine = win::toWide(buildWindowsCommandLine(words));
  if (commandLine.size() > kMaxCommandLine)
    return fail(format("CreateProcessW %s: the command line is longer than 32767 characters", shown));

  // The pipe's write end and the NUL handles are inheritable, but the child receives only
  // them: the attribute list names the handles it inherits.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inheritable, 0)) return fail(win::lastError("CreatePipe"));
  win::UniqueHandle readEnd(r);
  win::UniqueHandle writeEnd(w);
  if (!SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0)) return fail(win::lastError("SetHandleInformation"));
  auto nulIn = openNul(GENERIC_READ, &inheritable);
  if (!nulIn) return fail(nulIn.error());
  win::UniqueHandle nulOut;
  if (!launch.captureStandardOutput) {
    auto out = openNul(GENERIC_WRITE, &inheritable);
    if (!out) return fail(out.error());
    nulOut = std::move(*out);
  }
  HANDLE stdOut = launch.captureStandardOutput ? writeEnd.get() : nulOut.get();

  auto attributes = AttributeList::create(1);
  if (!attributes) return fail(attributes.error());
  std::vector<HANDLE> inherited{nulIn->get(), writeEnd.get()};
  if (nulOut) inherited.push_back(nulOut.get());
  if (!UpdateProcThreadAttribute((*attributes)->get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr))
    return fail(win::lastError("UpdateProcThreadAttribute"));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn->get();
  si.StartupInfo.hStdOutput = stdOut;
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = (*attributes)->get();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    const DWORD code = GetLastError();
    const Error e = win::errorFrom("CreateProcessW", code);
    return fail(Error(format("CreateProcessW %s: %s", shown, win::errorText(code)), e.kind()));
  }
  auto impl = std::make_unique<ChildProcess::Impl>();
  impl->process.reset(pi.hProcess);
  win::UniqueHandle thread(pi.hThread);
  // Only the child holds the write end now: the reads end when it (and whatever it left
  // running with the stream) is gone.
  impl->readEnd = std::move(readEnd);
  return ChildProcess(std::move(impl));
}

Status drainOutput(ChildProcess& child, std::string& out) {
  win::UniqueHandle& readEnd = child.impl().readEnd;
  if (!readEnd) return ok();
  std::optional<Error> readErr;
  bool outOfMemory = false;
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(readEnd.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD code = GetLastError();
      if (code != ERROR_BROKEN_PIPE) readErr = win::errorFrom("ReadFile", code);
      break;
    }
    if (outOfMemory) continue;
    try {
      out.append(buf.data(), n);
    } catch (const std::bad_alloc&) {
      // The rest is still read, so that the child never blocks on a full pipe.
      outOfMemory = true;
    }
  }
  // A child still writing after a failed read gets a broken pipe instead of blocking.
  readEnd.reset();
  if (readErr) return fail(*readErr);
  if (outOfMemory) return fail("ReadFile: out of memory for standard error");
  return ok();
}

Result<int64_t> waitForExit(ChildProcess& child) {
  ChildProcess::Impl& c = child.impl();
  if (WaitForSingleObject(c.process.get(), INFINITE) == WAIT_FAILED) return fail(win::lastError("WaitForSingleObject"));
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(c.process.get(), &exitCode)) return fail(win::lastError("GetExitCodeProcess"));
  c.waited = true;
  return static_cast<int64_t>(exitCode);
}

}  // namespace corvel
