/*
 * Linear searches over a string vector: contains reports a match, and remove erases only the first
 * equal element from the copy it takes.
 */
#include "base/string_list.h"

#include <algorithm>

namespace corvel::string_list {

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> remove(std::vector<std::string> list, std::string_view text) {
  if (auto it = std::find(list.begin(), list.end(), text); it != list.end()) list.erase(it);
  return list;
}

}  // namespace corvel::string_list
