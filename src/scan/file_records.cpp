/*
 * Implements the scan's file records and the lookup batch. Records sit in fixed chunks. Each hash
 * kind has its own open-addressing table, salted by the per-scan seed, whose slot holds the newest
 * record with that digest; older records with the same digest are chained through prev_. Names and
 * directory texts are copied into a block arena: a name is stored with a 7-bit-group length and
 * addressed by block and offset, and directories form a parent-linked tree shared with the
 * previous path. Verdicts are indexed by kind and zero-padded digest bytes, which is also how
 * parseHash and verdictsFor build keys, so both find the same entries.
 */
#include "scan/file_records.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/fs/directory.h"
#include "base/hash_mix.h"
#include "crypto/random.h"

namespace corvel::scan {

namespace {

// Byte sizes per HashKind value; tables_[k], prev_[k] and keys[k] in add all use this same order.
constexpr size_t kDigestSizes[3] = {16, 20, 32};
constexpr size_t kChunkRecords = 4096;
// A name must start within a block's first 64 KiB, because its place keeps the offset in 16 bits.
constexpr size_t kArenaBlock = 64 * 1024;
// Tables start at this power of two and only double, which lets slotOf mask instead of dividing.
constexpr size_t kFirstTableSize = 1024;

// Only lower-case digits count, so parseHash refuses an upper-case hash text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// ---- batch ----------------------------------------------------------------------------

void HashBatch::add(std::string_view hex) {
  // Texts are appended unescaped; the comma goes before every text but the first.
  if (count_ > 0) items_.push_back(',');
  items_.push_back('"');
  items_.append(hex);
  items_.push_back('"');
  ++count_;
}

void HashBatch::addDigest(std::span<const uint8_t> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (count_ > 0) items_.push_back(',');
  items_.push_back('"');
  for (const uint8_t b : digest) {
    // High nibble first: the byte 0xa7 becomes "a7".
    items_.push_back(kHex[b >> 4]);
    items_.push_back(kHex[b & 15]);
  }
  items_.push_back('"');
  ++count_;
}

std::string HashBatch::requestBody() const {
  std::string body;
  body.reserve(items_.size() + 2);
  body.push_back('[');
  body.append(items_);
  body.push_back(']');
  return body;
}

// Splits the kept text at its quote pairs, giving the texts back in the order they were added.
std::vector<std::string> HashBatch::hashes() const {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < items_.size()) {
    const size_t open = items_.find('"', i);
    if (open == std::string::npos) break;
    const size_t close = items_.find('"', open + 1);
    if (close == std::string::npos) break;
    out.push_back(items_.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return out;
}

// ---- records --------------------------------------------------------------------------

std::span<const uint8_t> FileRecord::digest(HashKind kind) const {
  switch (kind) {
    case HashKind::kMd5: return md5_;
    case HashKind::kSha1: return sha1_;
    case HashKind::kSha256: return sha256_;
  }
  return {};
}

SafeFiles::SafeFiles() {
  uint8_t seed[8] = {};
  // Without the random source the tables still work, only without their salt.
  if (crypto::fillRandom(seed)) std::memcpy(&seed_, seed, sizeof seed_);
}

// Chunks of 4096 never move, so references to records stay valid as more are added: id 5000 is
// chunk 1, index 904.
FileRecord& SafeFiles::record(RecordId id) { return chunks_[id / kChunkRecords][id % kChunkRecords]; }
const FileRecord& SafeFiles::record(RecordId id) const { return chunks_[id / kChunkRecords][id % kChunkRecords]; }

// Only the digest's first 8 bytes are hashed; every digest has at least 16. Linear probing ends at
// an empty slot or at the slot whose newest record has the same digest. It always ends because add
// keeps the load under 70%. Callers must make sure the table has slots.
size_t SafeFiles::slotOf(const Table& t, HashKind kind, std::span<const uint8_t> key) const {
  uint64_t head = 0;
  std::memcpy(&head, key.data(), sizeof head);
  const size_t mask = t.slots.size() - 1;
  size_t i = static_cast<size_t>(mixBits(head ^ seed_ ^ (static_cast<uint64_t>(kind) << 61))) & mask;
  for (;;) {
    const RecordId id = t.slots[i];
    if (id == kNone) return i;
    const auto d = record(id).digest(kind);
    if (std::memcmp(d.data(), key.data(), d.size()) == 0) return i;
    i = (i + 1) & mask;
  }
}

// Only the newest record per digest sits in the table, and older ones hang off its prev_ chain. So
// moving the slot entries alone keeps every chain, and each one lands in an empty slot.
void SafeFiles::grow(HashKind kind) {
  Table& t = tables_[static_cast<size_t>(kind)];
  std::vector<RecordId> old = std::move(t.slots);
  t.slots.assign(old.empty() ? kFirstTableSize : old.size() * 2, kNone);
  for (const RecordId id : old) {
    if (id != kNone) t.slots[slotOf(t, kind, record(id).digest(kind))] = id;
  }
}

char* SafeFiles::allocate(size_t size) {
  // A new block is taken when the text does not fit, and also once the offset has reached 64 KiB.
  // This happens after an oversized block, made for a text longer than 64 KiB, has been used. So
  // every returned offset fits in 16 bits.
  if (arena_.empty() || arenaSize_ - arenaUsed_ < size || arenaUsed_ >= kArenaBlock) {
    // A name's place holds its block's number in 16 bits: 4 GiB of 64 KiB blocks.
    if (arena_.size() > 0xffff) throw std::length_error("the scan's path texts passed 4 GiB");
    arenaSize_ = std::max(kArenaBlock, size);
    arena_.push_back(std::make_unique_for_overwrite<char[]>(arenaSize_));
    arenaUsed_ = 0;
  }
  char* at = arena_.back().get() + arenaUsed_;
  arenaUsed_ += size;
  return at;
}

std::string_view SafeFiles::intern(std::string_view text) {
  char* at = allocate(text.size());
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

uint32_t SafeFiles::internName(std::string_view name) {
  // The length as 7-bit groups, low first, then the bytes, in one block and starting in
  // its first 64 KiB.
  char head[10];
  size_t n = 0;
  // Length 300 is written as 0xac (low 7 bits 0x2c, plus the continuation bit) and then 0x02. Ten
  // groups cover any 64-bit length.
  for (uint64_t v = name.size();; v >>= 7) {
    head[n++] = static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    if (v <= 0x7f) break;
  }
  char* at = allocate(n + name.size());
  std::memcpy(at, head, n);
  if (!name.empty()) std::memcpy(at + n, name.data(), name.size());
  const size_t offset = static_cast<size_t>(at - arena_.back().get());
  // The block index goes in the high 16 bits and the offset, below 64 KiB by allocate's rule, in
  // the low 16.
  return static_cast<uint32_t>((arena_.size() - 1) << 16 | offset);
}

std::string_view SafeFiles::nameAt(uint32_t place) const {
  const char* at = arena_[place >> 16].get() + (place & 0xffff);
  uint64_t size = 0;
  for (int shift = 0;; shift += 7) {
    const auto c = static_cast<unsigned char>(*at++);
    size |= static_cast<uint64_t>(c & 0x7f) << shift;
    if ((c & 0x80) == 0) break;
  }
  return {at, static_cast<size_t>(size)};
}

// For "a/c/x" after "a/b/y", dir is "a/c/" and the common prefix is 2. The "b/" node (end 4) is
// dropped and only a "c/" node is made, with "a/" as its parent. Pieces of a directory left
// earlier get new nodes.
uint32_t SafeFiles::directoryOf(std::string_view path, size_t& nameAt) {
  const size_t cut = path.rfind(kPathSeparator);
  if (cut == std::string_view::npos) {
    nameAt = 0;
    return kNone;
  }
  nameAt = cut + 1;
  const std::string_view dir = path.substr(0, nameAt);
  // The walk goes depth first, so a path mostly shares all but its last pieces with the
  // one before it.
  const size_t common = static_cast<size_t>(
      std::mismatch(dir.begin(), dir.end(), lastDir_.begin(), lastDir_.end()).first - dir.begin());
  while (!lastChain_.empty() && lastChain_.back().second > common) lastChain_.pop_back();
  size_t at = lastChain_.empty() ? 0 : lastChain_.back().second;
  lastDir_.assign(dir);
  while (at < dir.size()) {
    const size_t end = dir.find(kPathSeparator, at) + 1;  // the text ends in one
    const std::string_view piece = intern(dir.substr(at, end - at));
    const uint32_t parent = lastChain_.empty() ? kNone : lastChain_.back().first;
    dirs_.push_back({piece.data(), static_cast<uint32_t>(piece.size()), parent});
    lastChain_.emplace_back(static_cast<uint32_t>(dirs_.size() - 1), end);
    at = end;
  }
  return lastChain_.back().first;
}

std::string SafeFiles::pathOf(RecordId id) const {
  const FileRecord& r = record(id);
  const std::string_view name = nameAt(r.name_);
  size_t size = name.size();
  // Sums the pieces' sizes first, then fills from the end toward the front, because the parent
  // links run from the leaf up.
  for (uint32_t d = r.dir_; d != kNone; d = dirs_[d].parent) size += dirs_[d].size;
  std::string out(size, '\0');
  size_t end = size - name.size();
  if (!name.empty()) std::memcpy(out.data() + end, name.data(), name.size());
  for (uint32_t d = r.dir_; d != kNone; d = dirs_[d].parent) {
    end -= dirs_[d].size;
    std::memcpy(out.data() + end, dirs_[d].name, dirs_[d].size);
  }
  return out;
}

RecordId SafeFiles::add(const FileHashProfile& profile, HashBatch& batch) {
  const RecordId id = static_cast<RecordId>(count_);
  // A new chunk is needed whenever the count reaches a multiple of 4096.
  if (count_ % kChunkRecords == 0) chunks_.push_back(std::make_unique<FileRecord[]>(kChunkRecords));
  FileRecord& r = record(id);
  const crypto::DigestValue* digests[3] = {&profile.MD5, &profile.SHA1, &profile.SHA256};
  uint8_t* keys[3] = {r.md5_, r.sha1_, r.sha256_};
  for (size_t k = 0; k < 3; ++k) {
    // A shorter digest is zero-padded to its kind's size, so table keys always have the full
    // width.
    std::memset(keys[k], 0, kDigestSizes[k]);
    std::memcpy(keys[k], digests[k]->bytes.data(), std::min<size_t>(digests[k]->size, kDigestSizes[k]));
  }
  size_t nameAt = 0;
  r.dir_ = directoryOf(profile.Path, nameAt);
  r.name_ = internName(std::string_view(profile.Path).substr(nameAt));
  r.isMalware = false;
  r.identity = profile.Identity;
  for (size_t k = 0; k < 3; ++k) {
    const auto kind = static_cast<HashKind>(k);
    Table& t = tables_[k];
    // The table grows once a new key would pass 70% load: with 1024 slots, used 716 gives 7170 >
    // 7168. An empty table grows straight to 1024 slots.
    if ((t.used + 1) * 10 > t.slots.size() * 7) grow(kind);
    const std::span<const uint8_t> key(keys[k], kDigestSizes[k]);
    const size_t slot = slotOf(t, kind, key);
    // An empty slot means no record has this digest, so it goes to the batch. Otherwise the new
    // record points back to the previous newest and then takes over the slot.
    if (t.slots[slot] == kNone) {
      batch.addDigest(key);
      r.prev_[k] = kNone;
      ++t.used;
    } else {
      r.prev_[k] = t.slots[slot];
    }
    t.slots[slot] = id;
  }
  ++count_;
  return id;
}

std::optional<SafeFiles::Key> SafeFiles::parseHash(std::string_view hash) {
  // The bytes past the digest stay zero, so these keys compare equal to the zero-padded keys
  // verdictsFor builds.
  Key key{};
  switch (hash.size()) {
    case 32: key.kind = HashKind::kMd5; break;
    case 40: key.kind = HashKind::kSha1; break;
    case 64: key.kind = HashKind::kSha256; break;
    default: return std::nullopt;
  }
  for (size_t i = 0; i < hash.size() / 2; ++i) {
    const int hi = hexValue(hash[2 * i]);
    const int lo = hexValue(hash[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

void SafeFiles::recordsUnder(std::string_view hash, std::vector<RecordId>& out) const {
  out.clear();
  const auto key = parseHash(hash);
  if (!key) return;
  const size_t k = static_cast<size_t>(key->kind);
  const Table& t = tables_[k];
  if (t.slots.empty()) return;
  // The chain runs from newest to oldest, so it is reversed afterward. An unknown digest lands on
  // an empty slot and yields nothing.
  for (RecordId id = t.slots[slotOf(t, key->kind, std::span(key->bytes.data(), kDigestSizes[k]))]; id != kNone;
       id = record(id).prev_[k])
    out.push_back(id);
  std::reverse(out.begin(), out.end());
}

void SafeFiles::keepVerdict(HitVerdict verdict) {
  const auto key = parseHash(verdict.hash);
  if (!key) return;
  const size_t k = static_cast<size_t>(key->kind);
  const Table& t = tables_[k];
  // A verdict for a digest no record has is dropped.
  if (t.slots.empty() || t.slots[slotOf(t, key->kind, std::span(key->bytes.data(), kDigestSizes[k]))] == kNone) return;
  const auto [lo, hi] = verdictIndex_.equal_range(*key);
  for (auto it = lo; it != hi; ++it) {
    const HitVerdict& kept = verdicts_[it->second];
    // Only kind and action are compared; a duplicate with another description is still ignored.
    if (kept.malware == verdict.malware && kept.action == verdict.action) return;
  }
  verdicts_.push_back(std::move(verdict));
  verdictIndex_.emplace(*key, verdicts_.size() - 1);
}

void SafeFiles::verdictsFor(RecordId id, std::vector<const HitVerdict*>& out) const {
  out.clear();
  if (verdicts_.empty()) return;
  std::vector<size_t> found;
  const FileRecord& r = record(id);
  for (size_t k = 0; k < 3; ++k) {
    Key key{};
    key.kind = static_cast<HashKind>(k);
    const auto d = r.digest(key.kind);
    std::copy(d.begin(), d.end(), key.bytes.begin());
    const auto [lo, hi] = verdictIndex_.equal_range(key);
    for (auto it = lo; it != hi; ++it) found.push_back(it->second);
  }
  // Each verdict sits under exactly one key, so the indices are distinct, and sorting them
  // restores the order the verdicts were kept in.
  std::sort(found.begin(), found.end());
  for (const size_t i : found) out.push_back(&verdicts_[i]);
}

}  // namespace corvel::scan
