// Standard Base64 (RFC 4648 alphabet with "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel {

std::string base64Encode(std::string_view data);

// The bytes of a padded Base64 text; nothing for any other text (a wrong length, a
// character outside the alphabet, padding not at the end, bits left over in the last group).
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace corvel
