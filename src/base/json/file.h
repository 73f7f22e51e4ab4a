// loadJson / dumpJson: a record from and to a JSON file.
#pragma once

#include "base/fs/file.h"
#include "base/json/codec.h"

namespace corvel {

// Reads the whole file and decodes it into `target` (json::decode rules). Errors are the
// file's ("open <path>: ...", kind kNotFound when missing) or the decoder's, unchanged.
template <class T>
Status loadJson(const fs::path& path, T& target) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  return json::decode(*text, target);
}

// Encodes `value` as compact JSON ("<>&" escaped, no trailing newline) and replaces the
// file with it atomically (see writeFileAtomic): a crash or a full disk never leaves a
// half-written file behind.
template <class T>
Status dumpJson(const T& value, const fs::path& path, unsigned perms) {
  auto text = json::encode(value);
  if (!text) return fail(text.error());
  return writeFileAtomic(path, *text, perms);
}

}  // namespace corvel
