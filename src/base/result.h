// Error values and Result<T>: how every operation of the agent reports failure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvel {

// What kind of failure an Error is, where a caller must tell kinds apart (a missing
// program-data file is normal on a first start; other read errors are not).
enum class ErrorKind {
  kOther,
  kNotFound,      // file, folder, key or service does not exist
  kAlreadyExists, // the target name is taken
};

// An error carries the message text users and peers see, verbatim.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool isNotFound() const { return kind_ == ErrorKind::kNotFound; }

  // An error that wraps another carries the other's text at its end: "prefix: inner".
  Error wrap(std::string_view prefix) const {
    return Error(std::string(prefix) + ": " + message_, kind_);
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but can fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status ok() { return {}; }

// What an operation reports when it yields a text in every case, with or without an error
// (the standard error of a tool run, the answer of a firewall change).
struct TextOutcome {
  std::string text;
  std::optional<Error> err;

  bool failed() const { return err.has_value(); }
};

}  // namespace corvel
