// Small operations on lists of texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvel::string_list {

// True when `text` is an element of `list`.
bool contains(const std::vector<std::string>& list, std::string_view text);

// `list` without its first element equal to `text`; unchanged when there is none.
std::vector<std::string> remove(std::vector<std::string> list, std::string_view text);

}  // namespace corvel::string_list
