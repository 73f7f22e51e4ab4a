/*
 * Reads the companion program's command tail by fixed positions, using Reader as a cursor, then
 * renders and applies the configuration. inspectConfig decides whether an existing file is kept.
 * renderConfig checks the values only when a file must be written. When createConfig fails with
 * kAlreadyExists, the file is inspected a second time instead of the error being returned.
 */
#include "installer/install_config.h"

#include "base/fs/file.h"
#include "base/format.h"
#include "base/json/codec.h"
#include "base/uuid.h"
#include "installer/config_file.h"

namespace corvel::installer {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Each call consumes text from the front of rest_, so the calls must come in the order of the
// fields.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  void skipBlanks() {
    while (!rest_.empty() && isBlank(rest_.front())) rest_.remove_prefix(1);
  }
  // Matches a literal prefix exactly, case included.
  bool take(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  // Up to the next blank (or the end).
  std::string word() {
    size_t n = 0;
    while (n < rest_.size() && !isBlank(rest_[n])) ++n;
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }
  // Up to the closing quote, which is consumed; false when there is none.
  bool quoted(std::string& out) {
    // The caller has already taken the opening quote; a path with no closing quote fails the
    // parse.
    const size_t end = rest_.find('"');
    if (end == std::string_view::npos) return false;
    out.assign(rest_.substr(0, end));
    rest_.remove_prefix(end + 1);
    return true;
  }
  std::string all() {
    std::string out(rest_);
    rest_ = {};
    return out;
  }
  bool atBlankOrEnd() const { return rest_.empty() || isBlank(rest_.front()); }

 private:
  std::string_view rest_;
};

std::unexpected<Error> expected(std::string_view what) {
  return fail(format("malformed command line: expected %s", what));
}

}  // namespace

Result<InstallRequest> parseCommandTail(std::string_view tail) {
  Reader r(tail);
  InstallRequest out;
  r.skipBlanks();
  if (!r.take("--conf")) return expected("--conf");
  // This check stops "--confX" from being read as "--conf" followed by a value.
  if (!r.atBlankOrEnd()) return expected("a blank after --conf");
  r.skipBlanks();
  // A pair of empty quotes ("") is refused, the same as quotes that are missing.
  if (!r.take("\"") || !r.quoted(out.ConfigPath) || out.ConfigPath.empty())
    return expected("the configuration path in double quotes");
  if (!r.atBlankOrEnd()) return expected("a blank after the configuration path");
  r.skipBlanks();
  if (!r.take("--endpoint-id=")) return expected("--endpoint-id=");
  // The identifier ends at the first blank. An empty word is accepted here and left to
  // renderConfig's UUID check.
  out.EndpointID = r.word();
  r.skipBlanks();
  if (!r.take("--product-key=")) return expected("--product-key= after the endpoint identifier");
  out.ProductKey = r.word();
  r.skipBlanks();
  if (!r.take("--endpoint-host=")) return expected("--endpoint-host= after the product key");
  // The host takes everything that is left, blanks and quotes included, with no trimming at its
  // end.
  out.EndpointHost = r.all();
  return out;
}

Result<std::string> renderConfig(const InstallRequest& request) {
  auto id = Uuid::parse(request.EndpointID);
  if (!id) return fail(format("ENDPOINTID is not a UUID: %v", id.error()));
  auto key = Uuid::parse(request.ProductKey);
  if (!key) return fail(format("PRODUCTKEY is not a UUID: %v", key.error()));
  if (request.EndpointHost.empty()) return fail("ENDPOINTHOST is empty");

  auto str = [](std::string_view s) {
    std::string out;
    json::appendString(out, s, true);
    return out;
  };
  std::string text = "{\n";
  text += "  \"endpointID\": " + str(id->toString()) + ",\n";
  text += "  \"productKey\": " + str(key->toString()) + ",\n";
  text += "  \"service\": {\n";
  text += "    \"endpoint\": {\"host\": " + str(request.EndpointHost) + "}\n";
  text += "  }\n";
  text += "}\n";
  return text;
}

Result<std::string> applyInstallRequest(const InstallRequest& request) {
  const std::filesystem::path path = pathFromUtf8(request.ConfigPath);
  auto state = inspectConfig(path);
  if (!state) return fail(state.error());
  if (*state == ConfigState::kPresent) return format("Kept the existing %s", request.ConfigPath);
  auto text = renderConfig(request);
  if (!text) return fail(text.error());
  if (auto s = createConfig(path, *text); !s) {
    if (s.error().kind() != ErrorKind::kAlreadyExists) return fail(s.error());
    // Made by someone else since the look: the same rules as for any file found there.
    auto again = inspectConfig(path);
    if (!again) return fail(again.error());
    return format("Kept the existing %s", request.ConfigPath);
  }
  return format("Wrote %s", request.ConfigPath);
}

std::string_view skipProgramName(std::string_view line) {
  size_t i = 0;
  // With a leading quote, the name runs to the next quote, or to the end when there is none. For
  // example, "\"C:\\a b\\x.exe\" --conf ..." leaves "--conf ...".
  if (!line.empty() && line[0] == '"') {
    const size_t end = line.find('"', 1);
    i = end == std::string_view::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && !isBlank(line[i])) ++i;
  }
  while (i < line.size() && isBlank(line[i])) ++i;
  return line.substr(i);
}

}  // namespace corvel::installer
