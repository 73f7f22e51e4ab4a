#include "base/fs/closable_file.h"

#include "base/fs/file.h"

namespace corvel {

bool CloseGate::enter() {
  uint32_t s = state_.load();
  do {
    if (s & kClosed) return false;
  } while (!state_.compare_exchange_weak(s, s + 1));
  return true;
}

bool CloseGate::leave() { return state_.fetch_sub(1) == (kClosed | 1u); }

bool CloseGate::close(bool& closedNow) {
  const uint32_t prev = state_.fetch_or(kClosed);
  closedNow = (prev & kClosed) == 0;
  return prev == 0;
}

Status ClosableFile::open(std::string_view path) {
  return openNative(pathFromUtf8(path).native(), path);
}

void ClosableFile::adopt(NativeHandle handle, const FileFacts& facts, std::string_view pathText) {
  handle_ = handle;
  facts_ = facts;
  path_ = pathText;
  gate_.open();
}

void ClosableFile::takeFrom(ClosableFile& other, std::string_view pathText) {
  bool closedNow = false;
  if (!other.gate_.close(closedNow) || !closedNow) return;  // closed already, or in a read: nothing to take
  adopt(other.handle_, other.facts_, pathText);
  other.handle_ = -1;
}

template <class ReadOnce>
Result<size_t> ClosableFile::readLoop(uint8_t* buf, size_t size, ReadOnce readOnce) {
  size_t done = 0;
  while (done < size) {
    // Each platform read holds the handle on its own, so a close between two of them
    // takes effect at once and the next one fails.
    if (!gate_.enter()) return fail(closedError());
    Error err;
    const long long n = readOnce(done, buf + done, size - done, err);
    if (gate_.leave()) release();
    if (n < 0) return fail(std::move(err));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> ClosableFile::read(uint8_t* buf, size_t size) {
  return readLoop(buf, size, [this](size_t, uint8_t* b, size_t n, Error& err) { return readOnce(b, n, err); });
}

Result<size_t> ClosableFile::readAt(uint64_t offset, uint8_t* buf, size_t size) {
  return readLoop(buf, size, [this, offset](size_t done, uint8_t* b, size_t n, Error& err) {
    return readOnceAt(offset + done, b, n, err);
  });
}

bool ClosableFile::close() {
  // Held like a read while the read in flight is cancelled, so the handle stays valid.
  const bool held = gate_.enter();
  bool closedNow = false;
  const bool releaseNow = gate_.close(closedNow);
  if (held) {
    if (closedNow) cancelRead();
    if (gate_.leave()) release();
  } else if (releaseNow) {
    release();
  }
  return closedNow;
}

}  // namespace corvel
