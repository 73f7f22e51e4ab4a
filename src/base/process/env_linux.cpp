/*
 * Linux getEnv copies getenv's text, so an empty value stays distinct from an unset one.
 */
#include <cstdlib>

#include "base/process/env.h"

namespace corvel {

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace corvel
