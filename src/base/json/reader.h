// Parses JSON text into a Value. Malformed text, and nesting deeper than kMaxDepth, give
// "invalid JSON: <reason>"; nothing here throws.
#pragma once

#include <string_view>

#include "base/json/value.h"
#include "base/result.h"

namespace corvel::json {

// Nesting deeper than this is refused as malformed ("exceeded max depth").
inline constexpr int kMaxDepth = 512;

// Parses text that must hold exactly one JSON value (whitespace around it allowed).
Result<Value> parse(std::string_view text);

// Parses the first JSON value of the text and ignores whatever follows it.
Result<Value> parseFirst(std::string_view text);

}  // namespace corvel::json
