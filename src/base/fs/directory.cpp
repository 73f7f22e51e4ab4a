/*
 * DirListing stores every name in one growing buffer, NUL-terminated, with native names in a
 * second buffer when given. Entries hold 32-bit offsets and sizes into these buffers, so
 * sortByName moves only the small entries and never the text. Directory's move operations take the
 * handle and flags from the source, leaving it with handle -1 and the flags false.
 */
#include "base/fs/directory.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace corvel {

void DirListing::clear() {
  names_.clear();
  natives_.clear();
  entries_.clear();
}

Error listingTooLarge(std::string_view pathText) {
  return Error(format("list %s: the directory holds more than 4 GiB of names", pathText));
}

bool DirListing::add(std::string_view name, DirEntryKind kind) {
  // The entries keep 32-bit offsets into the names.
  if (name.size() >= kMaxNameBytes - names_.size()) return false;
  Entry e;
  e.name = static_cast<uint32_t>(names_.size());
  e.nameSize = static_cast<uint32_t>(name.size());
  e.kind = kind;
  names_.append(name);
  names_.push_back('\0');
  entries_.push_back(e);
  return true;
}

bool DirListing::add(NativeView native, std::string_view name, DirEntryKind kind) {
  // The native name is checked before add(), so a refusal leaves both buffers and the entries
  // unchanged.
  if (native.size() >= kMaxNameBytes - natives_.size()) return false;
  if (!add(name, kind)) return false;
  Entry& e = entries_.back();
  e.native = static_cast<uint32_t>(natives_.size());
  e.nativeSize = static_cast<uint32_t>(native.size());
  natives_.append(native);
  natives_.push_back(NativeChar{});
  return true;
}

void DirListing::sortByName() {
  // char_traits<char> compares as unsigned char: byte order. Offsets grow in listing
  // order, so they break ties stably.
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    const int c = name(a).compare(name(b));
    // Equal names keep their listing order, because earlier entries have smaller offsets.
    return c != 0 ? c < 0 : a.name < b.name;
  });
}

// std::exchange leaves the source with handle -1 and the flags false; the identity fields are
// copied as they are.
Directory::Directory(Directory&& o) noexcept
    : handle_(std::exchange(o.handle_, -1)),
      suspended_(std::exchange(o.suspended_, false)),
      dev_(o.dev_),
      ino_(o.ino_),
      mountId_(o.mountId_),
      hasMountId_(o.hasMountId_),
      fsid_(o.fsid_),
      fsidRead_(std::exchange(o.fsidRead_, false)),
      noJournal_(o.noJournal_),
      native_(std::move(o.native_)) {}

Directory& Directory::operator=(Directory&& o) noexcept {
  if (this != &o) {
    // reset() deals with this object's own state before it takes o's. The self check keeps a
    // self-move from resetting the handle it would then take.
    reset();
    handle_ = std::exchange(o.handle_, -1);
    suspended_ = std::exchange(o.suspended_, false);
    dev_ = o.dev_;
    ino_ = o.ino_;
    mountId_ = o.mountId_;
    hasMountId_ = o.hasMountId_;
    fsid_ = o.fsid_;
    fsidRead_ = std::exchange(o.fsidRead_, false);
    noJournal_ = o.noJournal_;
    native_ = std::move(o.native_);
  }
  return *this;
}

Directory::~Directory() { reset(); }

}  // namespace corvel
