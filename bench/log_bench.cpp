// Log line formatting and the rotating file's write throughput.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/log.h"

namespace {

namespace fs = std::filesystem;
using namespace corvel;
using namespace corvel::log;

std::vector<Attr> typicalAttrs() {
  return {
      Attr{"batchID", toAttr("5f0c8e4a-1b2c-4d3e-8f90-a1b2c3d4e5f6")},
      Attr{"commandStatus", toAttr("SUCCESS")},
      Attr{"path", toAttr("C:\\Users\\alice\\AppData\\Local\\Temp\\setup <1>.exe")},
      Attr{"size", toAttr(uint64_t{1234567})},
      Attr{"ratio", toAttr(0.125)},
      Attr{"ok", toAttr(true)},
      Attr{"err", toAttr(Error("open C:\\x: Access is denied"))},
  };
}

void BM_FormatJSONLine(benchmark::State& state) {
  const auto attrs = typicalAttrs();
  const Timestamp t = Timestamp::nowLocal();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string line = formatJSONLine(t, Level::kInfo, "Executed command", attrs);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FormatJSONLine);

// A fresh temporary directory, removed with everything in it at the end.
struct TempDir {
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() /
           ("corvel-log-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Records through the JSON handler into the rotator; range(0) is the maximum file size in
// KiB, so small values include the cost of rotating (compression runs on its own thread).
void BM_LoggerToRotatingFile(benchmark::State& state) {
  TempDir dir;
  RotatorSettings settings;
  settings.filename = dir.path / "corvel.log";
  settings.maxSizeBytes = static_cast<uint64_t>(state.range(0)) * 1024;
  auto rotator = std::make_shared<LogRotator>(settings);
  std::atomic<int> threshold{0};
  Logger l;
  l.setHandler(newJSONHandler(rotator, &threshold));
  int64_t n = 0;
  for (auto _ : state) {
    l.info("Executed command", "batchID", "5f0c8e4a-1b2c-4d3e-8f90-a1b2c3d4e5f6", "commandStatus", "SUCCESS", "seq", n,
           "path", "C:\\Users\\alice\\AppData\\Local\\Temp\\setup.exe");
    ++n;
  }
  state.SetItemsProcessed(n);
  // After the timed loop: let compression finish before the directory goes.
  rotator->waitIdle();
  l.setHandler(nullptr);
}
BENCHMARK(BM_LoggerToRotatingFile)->Arg(256)->Arg(51200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
