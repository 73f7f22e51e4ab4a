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

Result<size_t> ClosableFile::read(uint8_t* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    // Each platform read holds the handle on its own, so a close between two of them
    // takes effect at once and the next one fails.
    if (!gate_.enter()) return fail(closedError());
    Error err;
    const long long n = readOnce(buf + done, size - done, err);
    if (gate_.leave()) release();
    if (n < 0) return fail(std::move(err));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool ClosableFile::close() {
  bool closedNow = false;
  if (gate_.close(closedNow)) release();
  return closedNow;
}

}  // namespace corvel
