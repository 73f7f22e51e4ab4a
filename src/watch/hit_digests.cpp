#include "watch/hit_digests.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs/file.h"

namespace corvel::watch {

namespace {

constexpr std::string_view kMagic = "CRVLHIT1";
constexpr size_t kRecord = 16 + 32;

}  // namespace

size_t HitDigestSet::ShaHash::operator()(const Sha256& s) const {
  uint64_t v;
  std::memcpy(&v, s.data(), sizeof v);  // a digest's bytes are as good as any hash of them
  return static_cast<size_t>(v);
}

HitDigestSet::HitDigestSet(std::filesystem::path file, size_t capacity)
    : file_(std::move(file)), capacity_(std::max<size_t>(capacity, 1)) {}

Status HitDigestSet::load() {
  auto text = readFile(file_);
  if (!text) return text.error().isNotFound() ? ok() : fail(text.error());
  if (!text->starts_with(kMagic) || (text->size() - kMagic.size()) % kRecord != 0)
    return fail(format("%s: not a set of hit digests", pathToUtf8(file_)));
  std::lock_guard lock(mu_);
  order_.clear();
  index_.clear();
  for (size_t at = kMagic.size(); at < text->size(); at += kRecord) {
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
  return ok();
}

Status HitDigestSet::add(const crypto::DigestValue& md5, const crypto::DigestValue& sha256) {
  if (md5.size != 16 || sha256.size != 32) return ok();
  Entry e;
  std::memcpy(e.md5.data(), md5.bytes.data(), 16);
  std::memcpy(e.sha256.data(), sha256.bytes.data(), 32);
  {
    std::lock_guard lock(mu_);
    if (!index_.emplace(e.sha256, e.md5).second) return ok();
    order_.push_back(e);
    if (order_.size() > capacity_) {
      index_.erase(order_.front().sha256);
      order_.pop_front();
    }
  }
  return save();
}

Status HitDigestSet::save() {
  std::lock_guard saving(saving_);
  std::string data;
  {
    std::lock_guard lock(mu_);
    data.reserve(kMagic.size() + order_.size() * kRecord);
    data += kMagic;
    for (const Entry& e : order_) {
      data.append(reinterpret_cast<const char*>(e.md5.data()), 16);
      data.append(reinterpret_cast<const char*>(e.sha256.data()), 32);
    }
  }
  return writeFileAtomic(file_, data, 0600);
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
