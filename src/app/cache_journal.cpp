#include "app/cache_journal.h"

#include <zlib.h>

#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "base/fs/file.h"
#include "core/log.h"

namespace corvel::app {

namespace {

std::string crcHex(std::string_view text) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt at once; a record is far shorter, but the loop costs nothing.
  while (!text.empty()) {
    const uInt n = text.size() > (1u << 30) ? (1u << 30) : static_cast<uInt>(text.size());
    crc = crc32(crc, reinterpret_cast<const Bytef*>(text.data()), n);
    text.remove_prefix(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, crc >>= 4) out[static_cast<size_t>(i)] = kHex[crc & 0xf];
  return out;
}

std::string sealed(std::string body) {
  const std::string crc = crcHex(body);
  body += ' ';
  body += crc;
  body += '\n';
  return body;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t sp = line.find(' ');
    out.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    line.remove_prefix(sp + 1);
  }
}

// Applies one record (without its line end) or says why not.
std::optional<std::string> applyRecord(std::string_view line, FileQuarantineCache& c) {
  const size_t last = line.rfind(' ');
  if (last == std::string_view::npos) return "no checksum";
  if (crcHex(line.substr(0, last)) != line.substr(last + 1)) return "checksum mismatch";
  const auto f = fields(line.substr(0, last));
  const bool set = f[0] == "S" && f.size() == 3;
  const bool erase = f[0] == "E" && f.size() == 2;
  if (!set && !erase) return "unknown record";
  const auto name = base64Decode(f[1]);
  if (!name || !quarantine::isBareQuarantineName(*name)) return "invalid name";
  if (erase) {
    eraseOriginalPath(c, *name);
    return std::nullopt;
  }
  const auto path = base64Decode(f[2]);
  if (!path || path->empty()) return "invalid path";
  setOriginalPath(c, *name, *path);
  return std::nullopt;
}

}  // namespace

std::string journalSetRecord(std::string_view name, std::string_view path) {
  return sealed("S " + base64Encode(name) + " " + base64Encode(path));
}

std::string journalEraseRecord(std::string_view name) { return sealed("E " + base64Encode(name)); }

JournalReplay replayJournal(std::string_view text, FileQuarantineCache& c) {
  JournalReplay r;
  while (r.goodBytes < text.size()) {
    const std::string_view rest = text.substr(r.goodBytes);
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      r.torn = true;
      return r;
    }
    if (auto why = applyRecord(rest.substr(0, end), c)) {
      r.bad = Error(format("journal record %d: %s", r.records + 1, *why));
      return r;
    }
    ++r.records;
    r.goodBytes += end + 1;
  }
  return r;
}

JournaledOriginalPaths::JournaledOriginalPaths(std::filesystem::path journalPath, std::filesystem::path cachePath,
                                               uint64_t compactBytes)
    : journalPath_(std::move(journalPath)), cachePath_(std::move(cachePath)), compactBytes_(compactBytes) {}

void JournaledOriginalPaths::set(const std::string& name, const std::string& path) {
  std::lock_guard lock(mu_);
  withCache([&](Cache& c) { setOriginalPath(c.FileQuarantine, name, path); });
  queued_ += journalSetRecord(name, path);
}

void JournaledOriginalPaths::erase(const std::string& name) {
  std::lock_guard lock(mu_);
  withCache([&](Cache& c) { eraseOriginalPath(c.FileQuarantine, name); });
  queued_ += journalEraseRecord(name);
}

std::optional<std::string> JournaledOriginalPaths::find(const std::string& name) {
  return withCache([&](Cache& c) { return findOriginalPath(c.FileQuarantine, name); });
}

Status JournaledOriginalPaths::openLocked() {
  if (file_) return ok();
  auto f = JournalFile::open(journalPath_, kCacheFilePerms);
  if (!f) return fail(f.error());
  if (cutTo_ && (*f)->size() > *cutTo_) {
    // A torn record would join the next one and stop every replay there.
    if (auto s = (*f)->truncate(*cutTo_); !s) return s;
  }
  cutTo_.reset();
  file_ = std::move(*f);
  return ok();
}

Status JournaledOriginalPaths::commit() {
  // Quarantines running at once share the journal's flushes: each waits for the first
  // append that begins after its call, which takes every change queued by then.
  return flushes_.flushed([this] { return appendQueued(); });
}

Status JournaledOriginalPaths::appendQueued() {
  std::string records;
  {
    std::lock_guard lock(mu_);
    records = std::move(queued_);
    queued_.clear();
  }
  // An earlier append already took them (and succeeded, or they would be queued again).
  if (records.empty()) return ok();
  std::lock_guard lock(fileMu_);
  // Records that did not reach the disk go back to the head of the queue, before what was
  // queued meanwhile: a later commit must not find the queue empty and take them for saved.
  auto requeue = [&] {
    std::lock_guard q(mu_);
    queued_.insert(0, records);
  };
  if (auto s = openLocked(); !s) {
    requeue();
    return s;
  }
  const uint64_t before = file_->size();
  Status written = file_->append(records);
  if (written) written = file_->sync();
  if (!written) {
    // Cut off what may have gone in, so that later records follow a whole one. If even that
    // fails the file is reopened and cut at the next commit, which fails while it cannot.
    if (auto s = file_->truncate(before); !s) {
      file_.reset();
      cutTo_ = before;
    }
    requeue();
    return written;
  }
  if (file_->size() >= compactBytes_) {
    if (auto s = compactLocked(); !s) logger.error("Error when compacting quarantine journal", "err", s.error());
  }
  return ok();
}

Status JournaledOriginalPaths::compactLocked() {
  // Every committed change is in memory, so the program data written now holds them all.
  if (auto s = saveProgramData(cachePath_); !s) return s;
  if (!file_ && !pathExists(journalPath_)) return ok();
  if (auto s = openLocked(); !s) return s;
  if (auto s = file_->truncate(0); !s) {
    file_.reset();
    return s;
  }
  return ok();
}

Status JournaledOriginalPaths::compact() {
  std::lock_guard lock(fileMu_);
  return compactLocked();
}

void JournaledOriginalPaths::recover() {
  std::lock_guard lock(fileMu_);
  auto text = readFile(journalPath_);
  if (!text) {
    if (!text.error().isNotFound())
      logger.warn("Error when replaying quarantine journal", "err", text.error(), "records", 0);
    return;
  }
  if (text->empty()) return;
  const JournalReplay r = withCache([&](Cache& c) { return replayJournal(*text, c.FileQuarantine); });
  if (r.bad) logger.warn("Error when replaying quarantine journal", "err", *r.bad, "records", r.records);
  if (auto s = compactLocked(); !s) {
    logger.error("Error when compacting quarantine journal", "err", s.error());
    // The journal goes on after its last good record, so that what is appended later is
    // replayed too.
    if (openLocked() && file_->size() > r.goodBytes) {
      if (auto t = file_->truncate(r.goodBytes); !t) file_.reset();
    }
  }
}

}  // namespace corvel::app
