/*
 * Windows path text handled purely as text. It covers case-folding comparisons with towupper and
 * lexical joining of components. It also parses the part after an extended prefix into a WalkPath:
 * root for display, openRoot for opening, and the names below it. followLink builds the path the
 * walk continues on when the name at one index is replaced by a link's target.
 */
#include "base/fs/path_grammar.h"

#include <algorithm>
#include <cwctype>

namespace corvel::winpath {

std::wstring WalkPath::text(size_t count) const {
  std::wstring t = root;
  for (size_t i = 0; i < count && i < names.size(); ++i) {
    if (i > 0) t += L'\\';
    t += names[i];
  }
  return t;
}

// Compares character by character after towupper, so matching follows the current C locale's case
// mapping, not the file system's own table.
bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (towupper(a[i]) != towupper(b[i])) return false;
  return true;
}

std::wstring foldCase(std::wstring_view s) {
  std::wstring out(s);
  for (wchar_t& c : out) c = static_cast<wchar_t>(towupper(c));
  return out;
}

bool startsWithIgnoreCase(std::wstring_view s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

bool namesStream(std::wstring_view name) { return name.find(L':') != std::wstring_view::npos; }

// Splits rest at either slash and applies each part to names: ".." drops the last name but never
// goes past the root, while "." and empty parts are skipped. For example, names {a} with
// b\..\c/./d gives {a, c, d}.
void appendLexical(std::vector<std::wstring>& names, std::wstring_view rest) {
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find_first_of(L"\\/", i);
    if (j == std::wstring_view::npos) j = rest.size();
    const std::wstring_view part = rest.substr(i, j - i);
    if (part == L"..") {
      if (!names.empty()) names.pop_back();
    } else if (!part.empty() && part != L".") {
      names.emplace_back(part);
    }
    i = j + 1;
  }
}

std::optional<WalkPath> parseExtended(std::wstring_view rest) {
  WalkPath p;
  // The form UNC\server\share\...: both server and share must be non-empty. A share with no
  // backslash after it runs to the end of the text.
  if (startsWithIgnoreCase(rest, L"UNC\\")) {
    rest.remove_prefix(4);
    const size_t s1 = rest.find(L'\\');
    if (s1 == 0 || s1 == std::wstring_view::npos) return std::nullopt;
    size_t s2 = rest.find(L'\\', s1 + 1);
    if (s2 == std::wstring_view::npos) s2 = rest.size();
    if (s2 == s1 + 1) return std::nullopt;
    const std::wstring server(rest.substr(0, s1));
    const std::wstring share(rest.substr(s1 + 1, s2 - s1 - 1));
    p.root = L"\\\\" + server + L"\\" + share + L"\\";
    p.openRoot = L"\\\\?\\UNC\\" + server + L"\\" + share + L"\\";
    // min keeps the offset in range when the share ends the text.
    appendLexical(p.names, rest.substr(std::min(s2 + 1, rest.size())));
    return p;
  }
  // The drive form, such as C:\dir; root keeps the drive letter as written and always ends in a
  // backslash.
  if (rest.size() >= 3 && iswalpha(rest[0]) && rest[1] == L':' && (rest[2] == L'\\' || rest[2] == L'/')) {
    p.root = std::wstring(rest.substr(0, 2)) + L"\\";
    p.openRoot = L"\\\\?\\" + p.root;
    appendLexical(p.names, rest.substr(3));
    return p;
  }
  if (startsWithIgnoreCase(rest, L"Volume{")) {
    // "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\"
    constexpr size_t close = 7 + 36;
    // The braces must hold 36 characters, hex digits with dashes at four fixed places, and be
    // followed by a backslash.
    if (rest.size() < close + 2 || rest.substr(close, 2) != L"}\\") return std::nullopt;
    for (size_t i = 7; i < close; ++i) {
      const bool dash = i == 7 + 8 || i == 7 + 13 || i == 7 + 18 || i == 7 + 23;
      if (dash ? rest[i] != L'-' : !iswxdigit(rest[i])) return std::nullopt;
    }
    p.root = L"\\\\?\\" + std::wstring(rest.substr(0, close + 2));
    p.openRoot = p.root;
    appendLexical(p.names, rest.substr(close + 2));
    return p;
  }
  return std::nullopt;
}

std::optional<WalkPath> followLink(const WalkPath& at, size_t index, std::wstring_view target, bool relative) {
  // An index past the names has no link to follow.
  if (index >= at.names.size()) return std::nullopt;
  WalkPath next;
  if (relative) {
    next.root = at.root;
    next.openRoot = at.openRoot;
    if (!target.starts_with(L"\\")) next.names.assign(at.names.begin(), at.names.begin() + static_cast<ptrdiff_t>(index));
    appendLexical(next.names, target);
  } else {
    if (!target.starts_with(L"\\??\\")) return std::nullopt;
    auto p = parseExtended(target.substr(4));
    if (!p) return std::nullopt;
    next = std::move(*p);
  }
  next.names.insert(next.names.end(), at.names.begin() + static_cast<ptrdiff_t>(index) + 1, at.names.end());
  return next;
}

}  // namespace corvel::winpath
