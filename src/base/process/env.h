// The process environment, read as UTF-8 text.
#pragma once

#include <optional>
#include <string>

namespace corvel {

// The value of the environment variable `name` (ASCII), or none when it is not set. On
// Windows an empty value cannot be told from an unset one: both give none.
std::optional<std::string> getEnv(const char* name);

}  // namespace corvel
