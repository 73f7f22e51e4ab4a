// The scanner's walk-and-profile pipeline over two seeded trees, beside the tools one would
// measure it against, with the page cache warm:
//
//   big    16 files of 24-40 MiB
//   small  20,000 files of 1-16 KiB in 200 folders
//
// Per round and tree (medians over the rounds are printed):
//   pipeline   walkFiletreeRoots(roots, {"*"}, {}, queue, &progress) with a consumer thread
//              taking the profiles out with takeAll; no network, no records. Runs in a
//              child process of its own, so that its peak resident set is its alone.
//   rhash x1   rhash --md5 --sha1 --sha256 over the file list, one process
//   rhash x2   the same as two processes, each on one half of the list, at once
//   hashdeep   hashdeep -c md5,sha1,sha256 -r
// In every round, beside the runs: `openssl speed -elapsed -evp` for md5, sha1 and sha256
// (1 MiB blocks), giving the one-thread limit of a one-pass three-digest read,
// 1 / (1/md5 + 1/sha1 + 1/sha256) MB/s, and the same limit measured in this process with the
// agent's own digests. Once: the bytes the file records (SafeFiles) take per file beyond
// its path.
//
// Targets: big tree >= 95% of the MD5-bound limit (one file's MD5 cannot be split, so a
// tree of large files goes at most at `openssl speed` md5 on one processor) and >= 1.1x
// two-process rhash; small tree >= 1.5x one-process rhash files/s; the pipeline's peak
// resident set the same for both trees; SafeFiles <= 200 bytes per file beyond its file name
// (its directories included, 200 folders visited in turn so that no file shares its
// directory nodes with the one before).
//
//   cmake --build --preset linux -j2 --target tree_bench
//   build/linux/tree_bench [--dir DIR] [--rounds N]
//
// DIR (default build/bench-trees) gets about 700 MB of trees, made once and reused while
// their seed and sizes stay the same. rhash and hashdeep are Debian packages (scripts/setup
// installs them); a tool that is missing is left out of the table. The whole SCAN_FILES
// over the same trees, with the real agent and the stand-in services, is
// bench/tree_scan_bench.py.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "scan/file_records.h"
#include "scan/file_tree.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSeed = 0x636f7276656c3031ULL;

struct TreeShape {
  std::string name;
  size_t files;
  size_t folders;
  uint64_t minSize;
  uint64_t maxSize;
};

const TreeShape kBig{"big", 16, 1, 24 * kMiB, 40 * kMiB};
const TreeShape kSmall{"small", 20000, 200, 1024, 16 * 1024};

struct Tree {
  TreeShape shape;
  fs::path root;
  std::vector<std::string> files;
  uint64_t bytes = 0;
  fs::path list;     // every file, one a line
  fs::path halves[2];
};

// ---- trees ----------------------------------------------------------------------------

void fillRandom(std::mt19937_64& rng, std::vector<uint8_t>& buf, size_t n) {
  buf.resize((n + 7) & ~size_t{7});
  for (size_t i = 0; i < buf.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(buf.data() + i, &v, 8);
  }
  buf.resize(n);
}

bool writeFile(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

void writeList(const fs::path& p, const std::vector<std::string>& files, size_t from, size_t to) {
  std::ofstream out(p, std::ios::trunc);
  for (size_t i = from; i < to; ++i) out << files[i] << '\n';
}

// Makes the tree below dir/<name> unless a tree of the same seed and sizes is there.
std::optional<Tree> makeTree(const fs::path& dir, const TreeShape& shape) {
  Tree t{shape, dir / shape.name, {}, 0, {}, {}};
  std::mt19937_64 rng(kSeed ^ std::hash<std::string>{}(shape.name));
  std::uniform_int_distribution<uint64_t> size(shape.minSize, shape.maxSize);
  std::vector<uint64_t> sizes(shape.files);
  for (auto& s : sizes) s = size(rng);
  const std::string stamp = std::to_string(kSeed) + " " + std::to_string(shape.files) + " " +
                            std::to_string(shape.folders) + " " + std::to_string(shape.minSize) + " " +
                            std::to_string(shape.maxSize) + "\n";
  const fs::path marker = dir / (shape.name + ".made");
  std::string have;
  if (std::ifstream in(marker); in) std::getline(in, have, '\0');
  const bool made = have == stamp;
  std::error_code ec;
  if (!made) {
    std::printf("making the %s tree in %s ...\n", shape.name.c_str(), t.root.c_str());
    std::fflush(stdout);
    fs::remove_all(t.root, ec);
  }
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < shape.files; ++i) {
    char folder[32], file[32];
    std::snprintf(folder, sizeof folder, "d%03zu", i % shape.folders);
    std::snprintf(file, sizeof file, "f%05zu.bin", i);
    const fs::path p = t.root / folder / file;
    if (!made) {
      fs::create_directories(p.parent_path(), ec);
      fillRandom(rng, buf, sizes[i]);
      if (!writeFile(p, buf)) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        return std::nullopt;
      }
    }
    t.files.push_back(p.string());
    t.bytes += sizes[i];
  }
  if (!made) std::ofstream(marker, std::ios::trunc) << stamp;
  t.list = dir / (shape.name + ".list");
  t.halves[0] = dir / (shape.name + ".half0");
  t.halves[1] = dir / (shape.name + ".half1");
  writeList(t.list, t.files, 0, t.files.size());
  writeList(t.halves[0], t.files, 0, t.files.size() / 2);
  writeList(t.halves[1], t.files, t.files.size() / 2, t.files.size());
  return t;
}

void warm(const Tree& t) {
  std::vector<char> buf(1 << 20);
  for (const auto& f : t.files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
}

// ---- child processes ------------------------------------------------------------------

struct Run {
  double secs = 0;
  double cpuSecs = 0;  // user and system time of all the processes
  long maxRssKiB = 0;
  bool ok = false;
};

// Starts every command line at once, output to /dev/null (or to `out`), and waits for
// all of them: the wall time of the whole and the largest peak resident set.
Run runAll(const std::vector<std::vector<std::string>>& commands, const char* out = "/dev/null",
           bool quiet = false) {
  Run r;
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& cmd : commands) {
    std::vector<char*> argv;
    for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
      continue;
    }
    pids.push_back(pid);
  }
  r.ok = pids.size() == commands.size();
  for (const pid_t pid : pids) {
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid, &status, 0, &ru) < 0) {
      r.ok = false;
      continue;
    }
    r.maxRssKiB = std::max(r.maxRssKiB, ru.ru_maxrss);
    r.cpuSecs += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) r.ok = false;
  }
  r.secs = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

bool haveTool(const char* name) {
  return runAll({{"sh", "-c", std::string("command -v ") + name}}).ok;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- the pipeline (child mode) --------------------------------------------------------

int pipelineMain(const std::string& root) {
  corvel::scan::ProfileQueue queue(99);
  corvel::scan::ScanProgress progress;
  size_t profiles = 0;
  std::thread consumer([&] {
    std::vector<corvel::scan::FileHashProfile> taken;
    while (queue.takeAll(taken, Clock::now() + std::chrono::seconds(1))) {
      profiles += taken.size();
      taken.clear();
    }
  });
  (void)corvel::scan::walkFiletreeRoots({root}, {"*"}, {}, queue, &progress);
  consumer.join();
  // The peak resident set of this process image (a spawned child's rusage would count the
  // parent's memory it was cloned from).
  long hwm = 0;
  if (std::ifstream in("/proc/self/status"); in) {
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) hwm = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::printf("%zu %llu %ld\n", profiles, static_cast<unsigned long long>(progress.bytesHashed.load()), hwm);
  return profiles > 0 ? 0 : 1;
}

// ---- SafeFiles memory (child mode) ----------------------------------------------------

// Bytes handed out by malloc: the arenas' blocks in use and the blocks mapped on their own
// (large tables and record chunks are).
size_t allocatedBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

int recordsMain(size_t n) {
  using namespace corvel;
  std::mt19937_64 rng(kSeed);
  std::vector<scan::FileHashProfile> profiles(n);
  size_t nameBytes = 0;
  for (size_t i = 0; i < n; ++i) {
    auto& p = profiles[i];
    char name[96];
    std::snprintf(name, sizeof name, "/srv/share/projects/d%03zu/subfolder/f%07zu.bin", i % 200, i);
    p.Path = name;
    nameBytes += p.Path.size() - p.Path.rfind('/') - 1;  // the file name
    for (auto* d : {&p.MD5, &p.SHA1, &p.SHA256}) {
      for (auto& b : d->bytes) b = static_cast<uint8_t>(rng());
    }
    p.MD5.size = 16;
    p.SHA1.size = 20;
    p.SHA256.size = 32;
  }
  scan::HashBatch batch;
  const size_t before = allocatedBytes();
  auto sf = std::make_unique<scan::SafeFiles>();
  {
    std::lock_guard lock(sf->mu);
    for (size_t i = 0; i < n; ++i) {
      (void)sf->add(profiles[i], batch);
      if (batch.size() >= 99) batch = scan::HashBatch();
    }
  }
  batch = scan::HashBatch();
  const size_t after = allocatedBytes();
  const double perFile = (static_cast<double>(after - before) - static_cast<double>(nameBytes)) / static_cast<double>(n);
  std::printf("%.1f\n", perFile);
  return 0;
}

// ---- openssl speed --------------------------------------------------------------------

// Bytes per second of `openssl speed -evp alg` on 1 MiB blocks, 0 when it cannot be read.
// By the wall clock (-elapsed), as the runs' times are, or by the processor time the
// process got (openssl's default), as the runs' processor times are: on a busy machine the
// two differ by the share of the processor a run gets.
double opensslSpeed(const std::string& alg, const fs::path& scratch, bool elapsed) {
  const fs::path out = scratch / ("openssl-" + alg + ".txt");
  std::vector<std::string> cmd = {"openssl", "speed", "-mr", "-seconds", "1", "-bytes", "1048576", "-evp", alg};
  if (elapsed) cmd.insert(cmd.begin() + 2, "-elapsed");
  const Run r = runAll({cmd}, out.c_str(), true);
  if (!r.ok) return 0;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    // "+F:<n>:<name>:<bytes per second>"
    if (line.rfind("+F:", 0) != 0) continue;
    const size_t last = line.rfind(':');
    return std::strtod(line.c_str() + last + 1, nullptr);
  }
  return 0;
}

// Bytes per second of one thread feeding MD5, SHA-1 and SHA-256 from memory, chunk by
// chunk, as the pipeline's digests are fed (the same library).
double inMemoryThreeDigests() {
  using namespace corvel::crypto;
  std::vector<uint8_t> chunk(256 * 1024);
  std::mt19937_64 rng(kSeed);
  fillRandom(rng, chunk, chunk.size());
  Digest md5 = *Digest::create(DigestAlgorithm::kMd5);
  Digest sha1 = *Digest::create(DigestAlgorithm::kSha1);
  Digest sha256 = *Digest::create(DigestAlgorithm::kSha256);
  const size_t total = 256 * kMiB;
  const auto start = Clock::now();
  for (size_t done = 0; done < total; done += chunk.size()) {
    md5.update(chunk.data(), chunk.size());
    sha1.update(chunk.data(), chunk.size());
    sha256.update(chunk.data(), chunk.size());
  }
  (void)md5.finish();
  (void)sha1.finish();
  (void)sha256.finish();
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Row {
  std::string tree, what;
  double secs;
  double cpuSecs;
  double filesPerSec;
  double mbPerSec;
  long rssKiB;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "build/bench-trees";
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--pipeline" && i + 1 < argc) return pipelineMain(argv[i + 1]);
    if (a == "--records" && i + 1 < argc) return recordsMain(std::strtoull(argv[i + 1], nullptr, 10));
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: tree_bench [--dir DIR] [--rounds N]\n");
      return 2;
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  dir = fs::absolute(dir);
  const std::string self = fs::read_symlink("/proc/self/exe", ec).string();

  std::vector<Tree> trees;
  for (const TreeShape& shape : {kBig, kSmall}) {
    auto t = makeTree(dir, shape);
    if (!t) return 1;
    trees.push_back(std::move(*t));
  }
  for (const Tree& t : trees) warm(t);

  const bool rhash = haveTool("rhash");
  const bool hashdeep = haveTool("hashdeep");
  struct Tool {
    std::string name;
    bool available;
    std::vector<std::vector<std::string>> (*commands)(const Tree&, const std::string& self);
  };
  const std::vector<Tool> tools = {
      {"pipeline", true, [](const Tree& t, const std::string& self) {
         return std::vector<std::vector<std::string>>{{self, "--pipeline", t.root.string()}};
       }},
      {"rhash x1", rhash, [](const Tree& t, const std::string&) {
         return std::vector<std::vector<std::string>>{
             {"rhash", "--md5", "--sha1", "--sha256", "--file-list=" + t.list.string()}};
       }},
      {"rhash x2", rhash, [](const Tree& t, const std::string&) {
         return std::vector<std::vector<std::string>>{
             {"rhash", "--md5", "--sha1", "--sha256", "--file-list=" + t.halves[0].string()},
             {"rhash", "--md5", "--sha1", "--sha256", "--file-list=" + t.halves[1].string()}};
       }},
      {"hashdeep", hashdeep, [](const Tree& t, const std::string&) {
         return std::vector<std::vector<std::string>>{{"hashdeep", "-c", "md5,sha1,sha256", "-r", t.root.string()}};
       }},
  };

  // [tree][tool] -> seconds per round, peak RSS per round
  std::vector<std::vector<std::vector<double>>> secs(trees.size(), std::vector<std::vector<double>>(tools.size()));
  std::vector<std::vector<std::vector<double>>> rss(trees.size(), std::vector<std::vector<double>>(tools.size()));
  std::vector<std::vector<std::vector<double>>> cpu(trees.size(), std::vector<std::vector<double>>(tools.size()));
  // The limit is measured in every round, beside the runs, since other load on the
  // machine moves both.
  std::vector<double> md5s, sha1s, sha256s, limits, cpuLimits, inMemory;
  for (int round = 0; round < rounds; ++round) {
    for (const bool elapsed : {true, false}) {
      const double md5 = opensslSpeed("md5", dir, elapsed), sha1 = opensslSpeed("sha1", dir, elapsed),
                   sha256 = opensslSpeed("sha256", dir, elapsed);
      if (md5 <= 0 || sha1 <= 0 || sha256 <= 0) continue;
      (elapsed ? limits : cpuLimits).push_back(1.0 / (1.0 / md5 + 1.0 / sha1 + 1.0 / sha256));
      if (!elapsed) continue;
      md5s.push_back(md5);
      sha1s.push_back(sha1);
      sha256s.push_back(sha256);
    }
    inMemory.push_back(inMemoryThreeDigests());
    for (size_t ti = 0; ti < trees.size(); ++ti) {
      for (size_t k = 0; k < tools.size(); ++k) {
        if (!tools[k].available) continue;
        const fs::path out = dir / ("run-" + trees[ti].shape.name + ".txt");
        Run r = runAll(tools[k].commands(trees[ti], self), out.c_str());
        if (k == 0 && r.ok) {
          std::ifstream in(out);
          size_t profiles = 0;
          unsigned long long hashed = 0;
          long hwm = 0;
          in >> profiles >> hashed >> hwm;
          r.maxRssKiB = hwm;
          if (profiles != trees[ti].files.size() || hashed != trees[ti].bytes) {
            std::fprintf(stderr, "pipeline on the %s tree: %zu profiles, %llu bytes\n", trees[ti].shape.name.c_str(),
                         profiles, hashed);
            r.ok = false;
          }
        }
        if (!r.ok) {
          std::fprintf(stderr, "%s on the %s tree failed\n", tools[k].name.c_str(), trees[ti].shape.name.c_str());
          continue;
        }
        secs[ti][k].push_back(r.secs);
        cpu[ti][k].push_back(r.cpuSecs);
        rss[ti][k].push_back(static_cast<double>(r.maxRssKiB));
      }
    }
    std::printf("round %d of %d done\n", round + 1, rounds);
    std::fflush(stdout);
  }

  const double md5 = median(md5s), sha1 = median(sha1s), sha256 = median(sha256s), limit = median(limits),
               cpuLimit = median(cpuLimits);

  double perFile = -1;
  {
    const fs::path out = dir / "records.txt";
    if (runAll({{self, "--records", "200000"}}, out.c_str()).ok) {
      std::ifstream in(out);
      in >> perFile;
    }
  }

  std::printf("\n%-6s %-9s %9s %8s %11s %9s %11s %12s\n", "tree", "what", "median s", "cpu s", "files/s", "MB/s",
              "MB/cpu-s", "peak RSS");
  std::vector<std::vector<Row>> rows(trees.size());
  for (size_t ti = 0; ti < trees.size(); ++ti) {
    const Tree& t = trees[ti];
    for (size_t k = 0; k < tools.size(); ++k) {
      if (secs[ti][k].empty()) continue;
      const double s = median(secs[ti][k]);
      const double c = median(cpu[ti][k]);
      Row row{t.shape.name, tools[k].name, s, c, static_cast<double>(t.files.size()) / s,
              static_cast<double>(t.bytes) / 1e6 / s, static_cast<long>(median(rss[ti][k]))};
      rows[ti].push_back(row);
      std::printf("%-6s %-9s %9.3f %8.3f %11.0f %9.1f %11.1f", row.tree.c_str(), row.what.c_str(), row.secs, c,
                  row.filesPerSec, row.mbPerSec, static_cast<double>(t.bytes) / 1e6 / c);
      if (k == 0)
        std::printf(" %8.1f MiB\n", static_cast<double>(row.rssKiB) / 1024.0);
      else
        std::printf("\n");
    }
  }
  std::printf("\nopenssl speed -elapsed -evp, 1 MiB blocks: md5 %.1f, sha1 %.1f, sha256 %.1f MB/s; one-pass limit %.1f MB/s\n",
              md5 / 1e6, sha1 / 1e6, sha256 / 1e6, limit / 1e6);
  std::printf("the same limit per second of processor time (openssl's default timing): %.1f MB/s\n", cpuLimit / 1e6);
  std::printf("one thread, three digests from memory (this library): %.1f MB/s\n", median(inMemory) / 1e6);

  const auto find = [&](size_t ti, const std::string& what) -> const Row* {
    for (const Row& r : rows[ti])
      if (r.what == what) return &r;
    return nullptr;
  };
  std::printf("\ntargets:\n");
  const auto check = [](const char* what, double value, double target) {
    std::printf("  %-50s %6.2f (target >= %.2f) %s\n", what, value, target, value >= target ? "met" : "MISSED");
  };
  if (const Row* p = find(0, "pipeline")) {
    if (md5 > 0) check("big: pipeline MB/s / MD5-bound limit (openssl md5)", p->mbPerSec * 1e6 / md5, 0.95);
    if (limit > 0)
      std::printf("  %-50s %6.2f\n", "big: pipeline MB/s / one-thread limit (no target)", p->mbPerSec * 1e6 / limit);
    if (cpuLimit > 0) {
      // Not a target: what each pass costs in processor time beside the limit, which is
      // hashing from memory; reading from the page cache costs every tool its share.
      std::printf("  %-50s %6.2f", "big: MB per processor-second / limit (no target)",
                  static_cast<double>(trees[0].bytes) / p->cpuSecs / cpuLimit);
      if (const Row* r = find(0, "rhash x1"))
        std::printf(" (rhash x1: %.2f)", static_cast<double>(trees[0].bytes) / r->cpuSecs / cpuLimit);
      std::printf("\n");
    }
    if (const Row* r = find(0, "rhash x2")) check("big: pipeline / two-process rhash (MB/s)", p->mbPerSec / r->mbPerSec, 1.1);
  }
  if (const Row* p = find(1, "pipeline")) {
    if (const Row* r = find(1, "rhash x1"))
      check("small: pipeline / one-process rhash (files/s)", p->filesPerSec / r->filesPerSec, 1.5);
  }
  if (const Row* a = find(0, "pipeline"); a && find(1, "pipeline")) {
    const Row* b = find(1, "pipeline");
    std::printf("  %-50s %.1f MiB (big) vs %.1f MiB (small)\n", "pipeline peak RSS", a->rssKiB / 1024.0,
                b->rssKiB / 1024.0);
  }
  if (perFile >= 0)
    std::printf("  %-50s %6.1f (target <= 200) %s\n", "SafeFiles bytes per file beyond its name", perFile,
                perFile <= 200 ? "met" : "MISSED");
  return 0;
}
