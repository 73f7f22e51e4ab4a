/*
 * Formats the decoder's type-mismatch error and keeps only the first such error. The keys pushed
 * while descending are joined with dots, so pushing "spec" then "port" names field spec.port.
 */
#include "base/json/codec.h"

#include "base/format.h"

namespace corvel::json {

// ---- decoder ---------------------------------------------------------------------------

void Decoder::typeError(std::string_view what, std::string_view type) {
  if (first_) return;
  std::string where;
  for (const auto& p : path_) {
    if (!where.empty()) where += '.';
    where += p;
  }
  if (where.empty())
    first_ = Error(format("json: cannot unmarshal %s into value of type %s", what, type));
  else
    first_ = Error(format("json: cannot unmarshal %s into field %s of type %s", what, where, type));
}

}  // namespace corvel::json
