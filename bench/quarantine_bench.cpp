// Quarantine memory and speed: a multi-gigabyte file is quarantined and restored in bounded
// memory (the peak resident set grows by less than 64 MiB for a 2 GiB file), and the
// cipher's throughput, to set beside `openssl speed -evp aes-128-gcm`.
//
// Many quarantines (one scan finding 4,000 files): what each costs the data directory
// beyond its copy, and its time. A scan quarantines the files of one look-up's hits
// kHitResponsesAtOnce at a time, sharing their flushes (/1/8); one at a time (/1/1) shows
// what the sharing saves. With the original-path journal the 4,000 write less than
// 16 MiB besides their copies and take less than twice the time of 4,000 plain copies
// flushed to disk one after the other (BM_CopyAndSyncManyFiles/1; /8 makes the same copies
// as many at once); rewriting the program data at every quarantine instead (/0/1) shows
// the quadratic cost the journal removes.
//
// CORVEL_BENCH_DIR names the scratch folder (default: the system's temporary directory);
// the 2 GiB case needs about 6 GiB free there.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/cache.h"
#include "app/cache_journal.h"
#include "base/fs/file.h"
#include "quarantine/cipher.h"
#include "quarantine/file_quarantine.h"
#include "scan/hash_lookup.h"

namespace {

namespace fs = std::filesystem;
using namespace corvel;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kPeakLimit = 64 * kMiB;

fs::path scratchDir() {
  const char* env = std::getenv("CORVEL_BENCH_DIR");
  fs::path base = env && *env ? fs::path(env) : fs::temp_directory_path();
  fs::path dir = base / ("corvel-quarantine-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// A file of `size` bytes of changing content, written in 1 MiB pieces.
void makeFile(const fs::path& p, uint64_t size) {
  std::vector<char> buf(kMiB);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 2654435761u >> 13);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (uint64_t done = 0; done < size; done += buf.size()) {
    buf[0] = static_cast<char>(done >> 20);
    out.write(buf.data(), static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), size - done)));
  }
}

uint64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  return 0;
}

// Resets the peak resident set (VmHWM) to the current one; false where the kernel cannot.
bool resetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

const crypto::AesKey kKey = *quarantine::md5Key("6f9619ff-8b86-d011-b42d-00c04fc964ff");

// The cipher alone, in memory, in the pieces the file code feeds it.
void BM_AesGcmSealInMemory(benchmark::State& state) {
  std::vector<uint8_t> in(quarantine::kCipherChunkSize, 0x5a), out(quarantine::kCipherChunkSize + 16);
  const crypto::GcmNonce nonce{};
  auto gcm = crypto::AesGcm::newEncrypter(kKey, nonce);
  for (auto _ : state) {
    auto n = (*gcm)->update(in, out.data());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(std::string(crypto::aesGcmImplementation()));
}
BENCHMARK(BM_AesGcmSealInMemory);

// File to file, flushed to disk: what a quarantine or restore costs beyond the cipher.
void BM_EncryptFile(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) * kMiB;
  const fs::path dir = scratchDir();
  makeFile(dir / "plain", size);
  for (auto _ : state) {
    if (auto s = quarantine::aesEncryptFile(dir / "plain", dir / "sealed", kKey); !s) state.SkipWithError(s.error().message().c_str());
    state.PauseTiming();
    fs::remove(dir / "sealed");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  fs::remove_all(dir);
}
BENCHMARK(BM_EncryptFile)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecryptFile(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) * kMiB;
  const fs::path dir = scratchDir();
  makeFile(dir / "plain", size);
  (void)quarantine::aesEncryptFile(dir / "plain", dir / "sealed", kKey);
  for (auto _ : state) {
    if (auto s = quarantine::aesDecryptFile(dir / "sealed", dir / "opened", kKey); !s) state.SkipWithError(s.error().message().c_str());
    state.PauseTiming();
    fs::remove(dir / "opened");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  fs::remove_all(dir);
}
BENCHMARK(BM_DecryptFile)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Quarantine and restore of one large file through the store; reports how far the peak
// resident set rose above the resident set before the run.
void BM_QuarantineAndRestoreLargeFile(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) * kMiB;
  const fs::path dir = scratchDir();
  const fs::path original = dir / "large.bin";
  app::JournaledOriginalPaths originals(dir / "cache.journal", dir / "cache.json");
  quarantine::FileQuarantineStore store(
      dir / "Quarantine", [] { return *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff"); }, originals,
      [] { return Status{}; });
  fs::create_directories(dir / "Quarantine");
  const bool resettable = resetPeak();
  uint64_t worstRise = 0;
  for (auto _ : state) {
    state.PauseTiming();
    makeFile(original, size);
    resetPeak();
    const uint64_t before = statusKiB("VmRSS") * 1024;
    state.ResumeTiming();

    auto [info, err] = store.quarantine(original.native());
    if (err) {
      state.SkipWithError(err->message().c_str());
      break;
    }
    auto [back, rerr] = store.restore(info.Name);
    if (rerr) {
      state.SkipWithError(rerr->message().c_str());
      break;
    }

    state.PauseTiming();
    const uint64_t peak = statusKiB("VmHWM") * 1024;
    worstRise = std::max(worstRise, peak > before ? peak - before : 0);
    fs::remove(original);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));  // in and out again
  state.counters["peak_rise_MiB"] = static_cast<double>(worstRise) / kMiB;
  if (!resettable) state.SetLabel("peak not resettable: rise measured from the process start");
  if (worstRise >= kPeakLimit) state.SkipWithError("peak resident set rose by 64 MiB or more");
  app::withCache([](app::Cache& c) { c.FileQuarantine.OriginalPath.clear(); });
  fs::remove_all(dir);
}
// The instrument's control: reading a file whole into memory, as an in-place rewrite
// would, shows up in the same measure as a rise of about the file's size.
void BM_PeakMeasureControlWholeFileInMemory(benchmark::State& state) {
  const uint64_t size = static_cast<uint64_t>(state.range(0)) * kMiB;
  const fs::path dir = scratchDir();
  makeFile(dir / "plain", size);
  uint64_t worstRise = 0;
  for (auto _ : state) {
    resetPeak();
    const uint64_t before = statusKiB("VmRSS") * 1024;
    {
      auto data = readFile(dir / "plain");
      benchmark::DoNotOptimize(data);
    }
    const uint64_t peak = statusKiB("VmHWM") * 1024;
    worstRise = std::max(worstRise, peak > before ? peak - before : 0);
  }
  state.counters["peak_rise_MiB"] = static_cast<double>(worstRise) / kMiB;
  fs::remove_all(dir);
}
BENCHMARK(BM_PeakMeasureControlWholeFileInMemory)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

// Bytes this process has handed to write calls so far (/proc/self/io "wchar").
uint64_t bytesWritten() {
  std::ifstream in("/proc/self/io");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("wchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

constexpr int kManyFiles = 4000;
constexpr size_t kManyFileSize = 4096;

// kManyFiles files of kManyFileSize bytes under dir/"files", with paths as long as a
// user's documents have.
std::vector<fs::path> makeManyFiles(const fs::path& dir) {
  const fs::path folder = dir / "files" / "Users" / "someone" / "Documents" / "Projects" / "2026";
  fs::create_directories(folder);
  std::vector<fs::path> out;
  std::string content(kManyFileSize, 'x');
  for (int i = 0; i < kManyFiles; ++i) {
    content[0] = static_cast<char>(i);
    out.push_back(folder / ("quarterly report draft " + std::to_string(i) + ".docx"));
    std::ofstream(out.back(), std::ios::binary) << content;
  }
  return out;
}

// Runs fn(i) for every i below n, on `atOnce` threads; the first failure's text, if any.
template <class Fn>
std::optional<std::string> forEachAtOnce(size_t n, int64_t atOnce, Fn fn) {
  std::atomic<size_t> next{0};
  std::mutex failedMu;
  std::optional<std::string> failed;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      if (auto err = fn(i)) {
        std::lock_guard lock(failedMu);
        if (!failed) failed = std::move(*err);
        next = n;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int64_t t = 1; t < atOnce; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return failed;
}

// The yardstick: each file read and copied to a new file that is flushed to disk, one after
// the other (/1) or as many at once as a scan quarantines (/8).
void BM_CopyAndSyncManyFiles(benchmark::State& state) {
  const int64_t atOnce = std::max<int64_t>(1, state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratchDir();
    const auto files = makeManyFiles(dir);
    fs::create_directories(dir / "copies");
    state.ResumeTiming();
    auto failed = forEachAtOnce(files.size(), atOnce, [&](size_t i) -> std::optional<std::string> {
      auto data = readFile(files[i]);
      auto out = ExclusiveFile::create(dir / "copies" / std::to_string(i), 0600);
      if (!data || !out || !out->write(*data) || !out->sync() || !out->close()) return "copy failed";
      return std::nullopt;
    });
    state.PauseTiming();
    if (failed) state.SkipWithError(failed->c_str());
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["files"] = kManyFiles;
}
BENCHMARK(BM_CopyAndSyncManyFiles)
    ->Arg(1)
    ->Arg(static_cast<int64_t>(scan::kHitResponsesAtOnce))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// kManyFiles quarantines through the store, the original paths journaled (1) or the
// program data rewritten after each (0), range(1) of them at once; "data_MiB" is what went
// to the data directory beyond the quarantined copies.
void BM_QuarantineManyFiles(benchmark::State& state) {
  const bool journaled = state.range(0) != 0;
  const int64_t atOnce = std::max<int64_t>(1, state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratchDir();
    const auto files = makeManyFiles(dir);
    fs::create_directories(dir / "Quarantine");
    app::withCache([](app::Cache& c) { c = app::Cache{}; });
    app::JournaledOriginalPaths originals(dir / "cache.journal", dir / "cache.json");
    quarantine::FileQuarantineStore store(
        dir / "Quarantine", [] { return *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff"); }, originals,
        [&] { return journaled ? originals.commit() : app::saveProgramData(dir / "cache.json"); });
    const uint64_t before = bytesWritten();
    state.ResumeTiming();
    auto failed = forEachAtOnce(files.size(), atOnce, [&](size_t i) -> std::optional<std::string> {
      auto [info, err] = store.quarantine(files[i].native());
      if (err) return err->message();
      return std::nullopt;
    });
    state.PauseTiming();
    if (failed) state.SkipWithError(failed->c_str());
    const uint64_t copies = static_cast<uint64_t>(kManyFiles) * (kManyFileSize + 28);
    const uint64_t written = bytesWritten() - before;
    state.counters["data_MiB"] = static_cast<double>(written > copies ? written - copies : 0) / kMiB;
    state.counters["files"] = kManyFiles;
    if (journaled && written - copies >= 16 * kMiB) state.SkipWithError("16 MiB or more besides the copies");
    app::withCache([](app::Cache& c) { c = app::Cache{}; });
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QuarantineManyFiles)
    ->Args({1, static_cast<int64_t>(scan::kHitResponsesAtOnce)})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_QuarantineAndRestoreLargeFile)->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
