// The parameter records of commands, decoded from a command's "params" map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/codec.h"
#include "base/result.h"
#include "containment/firewall_rule.h"  // FirewallRuleParams

namespace corvel::command {

struct FileScanParams {
  std::vector<std::string> MIMETypes;
  bool FullHash = false;  // hash every file this once, whatever the digest cache holds

  static constexpr auto jsonFields() {
    return std::tuple{json::field("mimetypes", &FileScanParams::MIMETypes),
                      json::field("fullHash", &FileScanParams::FullHash)};
  }
};

struct QuarantineFileParams {
  std::string Path;  // the file to take into quarantine

  static constexpr auto jsonFields() { return std::tuple{json::field("path", &QuarantineFileParams::Path)}; }
};

struct RestoreFileFromQuarantineParams {
  std::string Name;  // the file's name in the quarantine directory

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &RestoreFileFromQuarantineParams::Name)};
  }
};

struct DeleteFileFromQuarantineParams {
  std::string Name;  // the file's name in the quarantine directory

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &DeleteFileFromQuarantineParams::Name)};
  }
};

// ---- decoding --------------------------------------------------------------------------

// Decodes a command's params (an object, or null for none) into a parameter record.
//
// A field takes the member whose key equals its key exactly (the last one, if repeated),
// else the last member whose key equals it without regard to ASCII case; other members are
// ignored. An absent key or a null value leaves the field as it is (empty, zero, false).
// A text field takes only a string, a boolean only a boolean, an integer any number (a
// fraction cut toward zero; beyond the int64 range the nearest end of it), a list of texts
// only an array of strings (a null element is a problem too).
//
// On success: empty text and no error. On failure the error's text lists every problem,
// e.g.
//   2 error(s) decoding:
//
//   * 'mimetypes': source data must be an array or slice, got string
//   * 'path' expected type 'string', got unconvertible type 'float64', value: '5'
// (lines sorted; JSON types named string, bool, float64, map[string]interface {} and
// []interface {}; values in plain text form, e.g. map[a:1 b:x] and [1 x]), and params that
// are not an object give "'' expected a map, got '<kind>'". The outcome's text is then
// "Error when decoding params, err=<that text>". The record may be partly filled.
template <json::Record T>
TextOutcome decodeParams(const json::Value& params, T& target);

namespace params_detail {

// Collects the problems of one decoding.
using Problems = std::vector<std::string>;

const json::Value* findParam(const json::Value& params, std::string_view key);
void decodeParam(const json::Value& v, std::string_view key, std::string& out, Problems& problems);
void decodeParam(const json::Value& v, std::string_view key, bool& out, Problems& problems);
void decodeParam(const json::Value& v, std::string_view key, int64_t& out, Problems& problems);
void decodeParam(const json::Value& v, std::string_view key, std::vector<std::string>& out, Problems& problems);
// The outcome for params that are not an object or null, or nothing.
std::optional<TextOutcome> checkShape(const json::Value& params);
TextOutcome outcome(Problems problems);

}  // namespace params_detail

template <json::Record T>
TextOutcome decodeParams(const json::Value& params, T& target) {
  if (auto bad = params_detail::checkShape(params)) return *bad;
  params_detail::Problems problems;
  json::forEachField(target, [&](std::string_view key, unsigned, auto& member) {
    const json::Value* v = params_detail::findParam(params, key);
    if (v && !v->isNull()) params_detail::decodeParam(*v, key, member, problems);
  });
  return params_detail::outcome(std::move(problems));
}

}  // namespace corvel::command
