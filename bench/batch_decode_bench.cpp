// The memory a command batch costs to decode. Builds a batch message of about 100 MiB
// (SCAN_FILES, QUARANTINE_FILE, RESTORE_FILE_FROM_QUARANTINE and ADD_FIREWALL_RULE commands
// with long paths and lists of types), then decodes it once and reports the peak resident
// memory the decoding added (VmHWM after resetting it through /proc/self/clear_refs, less
// the resident memory just before), and that peak with the message as a multiple of the
// message size.
//
//   build/linux/batch_decode_bench [batch|tree|written] [MiB]
//
// "batch" (the default) decodes with command::decodeBatch, as the agent does; "tree" parses
// the whole document with json::parseFirst and decodes it with json::decodeValue;
// "written" decodes as "batch" and then writes the batch back as the agent sends it (its
// JSON and a newline, every command as received: as if none had run). One
// decoding a run: memory freed by one would be reused by the next and hide its cost.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json/codec.h"
#include "command/batch.h"

namespace {

using namespace corvel;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() && line[name.size()] == ':')
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// printf into a string (the bench's own formats, not the agent's message formats).
template <class... A>
std::string sprint(const char* fmt, A... args) {
  char buf[1024];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string uuidFor(size_t i) { return sprint("%08zx-%04zx-4%03zx-8%03zx-%012zx", i, i % 0xffff, i % 0xfff, i % 0xfff, i); }

// One command's JSON, varied by its index.
std::string commandJSON(size_t i) {
  std::string head = sprint(R"({"id":"%s","status":"PENDING","timestamp":"2026-12-16T20:31:07.123456789Z",)",
                            uuidFor(i).c_str());
  const char* condition = (i % 3 == 0) ? "" : (i % 3 == 1 ? R"(,"condition":"AND")" : R"(,"condition":"FINALLY")");
  switch (i % 4) {
    case 0:
      return head +
             R"("code":"SCAN_FILES","params":{"mimetypes":["application/x-msdownload","application/x-dosexec",)"
             R"("application/vnd.microsoft.portable-executable","application/x-sharedlib","application/pdf",)"
             R"("application/zip","application/x-msi","text/x-shellscript"]})" +
             condition + "}";
    case 1:
      return head +
             sprint(R"("code":"QUARANTINE_FILE","params":{"path":"C:\\Users\\svc-deploy-%zu\\AppData\\Local\\)"
                    R"(Packages\\Microsoft.DesktopAppInstaller_8wekyb3d8bbwe\\LocalCache\\Local\\Temp\\)"
                    R"(WinGet\\cache\\%zu\\Contoso.ReportingSuite.Setup-x64-%zu (1).exe"})",
                    i, i * 7919, i) +
             condition + "}";
    case 2:
      return head +
             sprint(R"("code":"RESTORE_FILE_FROM_QUARANTINE","params":{"name":"%016zx%016zx%016zx%016zx.quarantine"})",
                    i, i * 31, i * 131, i * 1031) +
             condition + "}";
    default:
      return head +
             sprint(R"("code":"ADD_FIREWALL_RULE","params":{"action":"BLOCK","direction":"OUTBOUND",)"
                    R"("ip":"203.0.%zu.%zu","port":%zu,"portIsLocal":false,"proto":"TCP"})",
                    (i / 256) % 256, i % 256, 1024 + i % 60000) +
             condition + "}";
  }
}

std::string batchMessage(size_t targetBytes, size_t& commands) {
  std::string message;
  message.reserve(targetBytes + 4096);
  message += R"({"id":"11111111-2222-4333-8444-555555555555","status":"PENDING",)"
             R"("timestamp":"2026-12-16T20:31:07Z","commands":[)";
  commands = 0;
  while (message.size() < targetBytes) {
    if (commands) message += ',';
    message += commandJSON(commands++);
  }
  message += "]}\n";
  return message;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "batch";
  const double mib = argc > 2 ? std::strtod(argv[2], nullptr) : 100;
  if ((mode != "batch" && mode != "tree" && mode != "written") || !(mib > 0)) {
    std::fprintf(stderr, "usage: %s [batch|tree|written] [MiB]\n", argv[0]);
    return 2;
  }
  size_t commands = 0;
  std::string message = batchMessage(static_cast<size_t>(mib * 1024 * 1024), commands);
  const size_t messageSize = message.size();
  if (!resetPeak()) {
    std::fprintf(stderr, "cannot reset the peak through /proc/self/clear_refs\n");
    return 1;
  }
  const long before = statusKiB("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  size_t decoded = 0;
  std::string err;
  size_t writtenBytes = 0;
  if (mode == "batch" || mode == "written") {
    auto batch = command::decodeBatch(std::move(message));  // kept by the batch, as the agent does
    if (batch && batch->Commands) decoded = batch->Commands->size();
    if (!batch) err = batch.error().message();
    if (batch && mode == "written") {
      auto text = json::encode(*batch);
      if (text) text->push_back('\n');
      if (text) writtenBytes = text->size();
      else err = text.error().message();
    }
  } else {
    command::Batch batch;
    auto value = json::parseFirst(message);
    if (!value) err = value.error().message();
    else if (auto s = json::decodeValue(*value, batch); !s) err = s.error().message();
    if (batch.Commands) decoded = batch.Commands->size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peak = statusKiB("VmHWM");
  if (!err.empty() || decoded != commands) {
    std::fprintf(stderr, "decoding failed (%zu of %zu commands): %s\n", decoded, commands, err.c_str());
    return 1;
  }
  const double msgMiB = static_cast<double>(messageSize) / (1024 * 1024);
  const double addedMiB = static_cast<double>(peak - before) / 1024;
  std::printf("%s: %zu commands, message %.1f MiB, decoded in %.2f s\n", mode.c_str(), commands, msgMiB, secs);
  if (writtenBytes) std::printf("written back: %.1f MiB\n", static_cast<double>(writtenBytes) / (1024 * 1024));
  std::printf("peak added by decoding %.1f MiB (%.2fx the message); peak with the message %.1f MiB (%.2fx)\n",
              addedMiB, addedMiB / msgMiB, addedMiB + msgMiB, (addedMiB + msgMiB) / msgMiB);
  return 0;
}
