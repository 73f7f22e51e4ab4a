// The grammar of Windows file paths as the guarded opens read them: a volume root and the
// names below it, the extended and NT forms ("\\?\C:\a", "\??\UNC\server\share\a",
// "\\?\Volume{GUID}\a"), "." and ".." resolved by their text, and the path a link's target
// leads to. Text only: nothing here touches the file system, so it is the same on every
// build (the Linux tests cover it) and it never fails other than by refusing a form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::winpath {

// A path as a root and the names below it, every "." and ".." already resolved.
struct WalkPath {
  std::wstring root;      // as shown: "C:\", "\\server\share\", "\\?\Volume{...}\"
  std::wstring openRoot;  // as opened: "\\?\C:\", "\\?\UNC\server\share\", "\\?\Volume{...}\"
  std::vector<std::wstring> names;

  // The root and the first `count` names joined with '\' ("C:\a\b"); the root alone for 0.
  std::wstring text(size_t count) const;

  bool operator==(const WalkPath&) const = default;
};

// Whether the two are equal, or `s` begins with `prefix`, letter case aside (towupper).
bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b);
bool startsWithIgnoreCase(std::wstring_view s, std::wstring_view prefix);
// `s` with every letter in upper case (towupper), so that two texts fold alike exactly
// when equalsIgnoreCase holds for them: a key for paths that are looked up letter case aside.
std::wstring foldCase(std::wstring_view s);

// Whether a name holds ':', and so names a stream of a file ("a.txt:x", "a.txt::$DATA"),
// which could be read but never given back.
bool namesStream(std::wstring_view name);

// Appends the components of `rest` ('\' or '/' separated, empty ones skipped) to `names`,
// resolving "." and ".." lexically; ".." at the root stays at the root, as Windows does.
void appendLexical(std::vector<std::wstring>& names, std::wstring_view rest);

// An extended or NT form with its prefix ("\\?\", "\??\") already removed: "C:\a" (or
// "C:/a"), "UNC\server\share\a", "Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\a" (hex
// digits and dashes where the GUID has them). Anything else (a device, a pipe, GLOBALROOT,
// a bare "C:", a UNC path without server or share, a malformed GUID) is not a file path:
// nullopt. The names may be empty (the volume root itself).
std::optional<WalkPath> parseExtended(std::wstring_view rest);

// Where a walk goes on from a link: `at` is the path being walked, `index` the position in
// `at.names` of the link, `target` the link's substitute name and `relative` whether it is
// a relative symbolic link. A relative target is resolved from the link's folder, or from
// the root of `at` when it begins with '\'; an absolute one must be an NT path ("\??\C:\x",
// "\??\UNC\s\x", "\??\Volume{...}\x") and is parsed as parseExtended does. The names after
// the link follow either way. Nullopt when an absolute target is not such a path, or when
// `index` is past the names. The names of the result may be empty (a link to a volume
// root, or ".." enough to reach it).
std::optional<WalkPath> followLink(const WalkPath& at, size_t index, std::wstring_view target, bool relative);

}  // namespace corvel::winpath
