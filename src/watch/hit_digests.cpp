#include "watch/hit_digests.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs/file.h"
#include "base/fs/journal_file.h"

namespace corvel::watch {

namespace {

constexpr std::string_view kMagic = "CRVLHIT1";
constexpr size_t kRecord = 16 + 32;
// Records written at a time when the file is written anew.
constexpr size_t kWriteRecords = 4096;

}  // namespace

size_t HitDigestSet::ShaHash::operator()(const Sha256& s) const {
  uint64_t v;
  std::memcpy(&v, s.data(), sizeof v);  // a digest's bytes are as good as any hash of them
  return static_cast<size_t>(v);
}

HitDigestSet::HitDigestSet(std::filesystem::path file, size_t capacity, size_t compactRecords)
    : file_(std::move(file)), capacity_(std::max<size_t>(capacity, 1)), compactRecords_(std::max<size_t>(compactRecords, 1)) {}

Status HitDigestSet::load() {
  std::lock_guard saving(saving_);
  journal_.reset();
  auto text = readFile(file_);
  std::lock_guard lock(mu_);
  order_.clear();
  index_.clear();
  fileRecords_ = 0;
  rewriteFile_ = true;
  if (!text) return text.error().isNotFound() ? ok() : fail(text.error());
  if (!text->starts_with(kMagic)) return fail(format("%s: not a set of hit digests", pathToUtf8(file_)));
  const size_t records = (text->size() - kMagic.size()) / kRecord;
  for (size_t r = 0; r < records; ++r) {
    const size_t at = kMagic.size() + r * kRecord;
    Entry e;
    std::memcpy(e.md5.data(), text->data() + at, 16);
    std::memcpy(e.sha256.data(), text->data() + at + 16, 32);
    if (!index_.emplace(e.sha256, e.md5).second) continue;
    order_.push_back(e);
    if (order_.size() > capacity_) {
      index_.erase(order_.front().sha256);
      order_.pop_front();
    }
  }
  fileRecords_ = records;
  // A record cut short, or records the rule above skipped, are not the file's tail as the
  // set sees it: the next addition writes it anew.
  bool tail = text->size() == kMagic.size() + records * kRecord;
  const size_t first = records - order_.size();
  for (size_t k = 0; tail && k < order_.size(); ++k) {
    const char* at = text->data() + kMagic.size() + (first + k) * kRecord;
    tail = std::memcmp(at, order_[k].md5.data(), 16) == 0 && std::memcmp(at + 16, order_[k].sha256.data(), 32) == 0;
  }
  rewriteFile_ = !tail;
  return ok();
}

Status HitDigestSet::add(const crypto::DigestValue& md5, const crypto::DigestValue& sha256) {
  if (md5.size != 16 || sha256.size != 32) return ok();
  Entry e;
  std::memcpy(e.md5.data(), md5.bytes.data(), 16);
  std::memcpy(e.sha256.data(), sha256.bytes.data(), 32);
  std::lock_guard saving(saving_);
  {
    std::lock_guard lock(mu_);
    if (!index_.emplace(e.sha256, e.md5).second) return ok();
    order_.push_back(e);
    if (order_.size() > capacity_) {
      index_.erase(order_.front().sha256);
      order_.pop_front();
    }
  }
  const uint64_t dead = fileRecords_ + 1 - order_.size();
  if (rewriteFile_ || dead >= std::max<uint64_t>(compactRecords_, order_.size() / 4)) return rewrite();
  return append(e);
}

Status HitDigestSet::append(const Entry& e) {
  if (!journal_) {
    auto opened = JournalFile::open(file_, 0600);
    if (!opened) {
      rewriteFile_ = true;
      return fail(opened.error());
    }
    journal_ = std::move(*opened);
  }
  char record[kRecord];
  std::memcpy(record, e.md5.data(), 16);
  std::memcpy(record + 16, e.sha256.data(), 32);
  const uint64_t before = journal_->size();
  Status s = journal_->append(std::string_view(record, kRecord));
  if (s) s = journal_->sync();
  if (!s) {
    // What may be there of it is cut back; the set holds the content, so the next addition
    // writes the file anew.
    (void)journal_->truncate(before);
    journal_.reset();
    rewriteFile_ = true;
    return s;
  }
  ++fileRecords_;
  return ok();
}

Status HitDigestSet::rewrite() {
  journal_.reset();  // the file is replaced (Windows: no rename over a file held open)
  rewriteFile_ = true;
  auto staged = StagedFile::create(file_, 0600);
  if (!staged) return fail(staged.error());
  std::string chunk;
  chunk.reserve(kWriteRecords * kRecord);
  chunk += kMagic;
  // order_ changes only under saving_, held here: read without the set's lock.
  for (const Entry& e : order_) {
    chunk.append(reinterpret_cast<const char*>(e.md5.data()), 16);
    chunk.append(reinterpret_cast<const char*>(e.sha256.data()), 32);
    if (chunk.size() >= kWriteRecords * kRecord) {
      if (auto w = staged->file().write(chunk); !w) return w;
      chunk.clear();
    }
  }
  if (auto w = staged->file().write(chunk); !w) return w;
  if (auto f = staged->file().sync(); !f) return f;
  if (auto c = staged->commit(); !c) return c;
  fileRecords_ = order_.size();
  rewriteFile_ = false;
  return ok();
}

HitDigestSet::Lookup HitDigestSet::find(const Sha256& sha256, std::chrono::milliseconds wait, Md5& md5) const {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!lock.try_lock_for(wait)) return Lookup::kBusy;
  const auto it = index_.find(sha256);
  if (it == index_.end()) return Lookup::kAbsent;
  md5 = it->second;
  return Lookup::kFound;
}

size_t HitDigestSet::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace corvel::watch
