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
  kBusy,          // held by another for now (a lease being broken, a sharing violation)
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
  bool isBusy() const { return kind_ == ErrorKind::kBusy; }

  // An error that wraps another carries the other's text at its end: "prefix: inner".
  Error wrap(std::string_view prefix) const {
    return Error(std::string(prefix) + ": " + message_, kind_);
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
};

// A value or the error that kept it from being made. Marked [[nodiscard]], so a caller that
// drops a failure without looking at it is told so by the compiler.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // Equal when both hold equal values or equal errors.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// Result of an operation that yields nothing but can fail.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status ok() { return {}; }

// What an operation yields in every case, with or without an error: a record filled as far
// as the operation got (a quarantine's info, a tool's standard error, the priority class
// read before a change). Unlike Result, the value is there on failure too.
//
//   auto [info, err] = store.quarantine(path);
//   if (err) ...info says how far it got...
template <class T>
struct [[nodiscard]] WithError {
  T value{};
  std::optional<Error> err;

  bool failed() const { return err.has_value(); }
  bool operator==(const WithError&) const = default;
};

// What an operation reports when it yields a text in every case, with or without an error
// (the standard error of a tool run, the answer of a firewall change).
struct TextOutcome {
  std::string text;
  std::optional<Error> err;

  bool failed() const { return err.has_value(); }
};

}  // namespace corvel
