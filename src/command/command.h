// One command of a batch: the wire record and its execution.
//
// `Execute` decodes the command's params, dispatches on its code (exact, case-sensitive),
// and writes the outcome back into the same record:
//
//   code                           operation called                    message / details
//   SCAN_FILES                     scanFiles(mimetypes, or             "" or the error's text / none
//                                  settings.defaultMimeTypes when
//                                  the list is absent or empty;
//                                  fullHash, false when absent)
//   QUARANTINE_FILE                quarantineFile(path)                "" or the error's text /
//                                                                      the returned record, always
//   RESTORE_FILE_FROM_QUARANTINE   restoreFileFromQuarantine(name)     as QUARANTINE_FILE
//   DELETE_FILE_FROM_QUARANTINE    deleteFileFromQuarantine(name)      "" or the error's text / none
//   ADD_FIREWALL_RULE              addFirewallRule(params with Name    the returned text / none
//                                  set to the command's ID)
//   DELETE_FIREWALL_RULE           deleteFirewallRule(likewise)        the returned text / none
//   ISOLATE                        isolate({endpoint, syslog, vorpane  the returned text / none
//                                  hosts of settings}, command ID)
//   RELEASE_FROM_ISOLATION         releaseFromIsolation()              the returned text / none
//   SHUTDOWN                       shutdown()                          the returned text / none
//   anything else                  nothing                             "Unknown command code: %s"
//
// Params that do not decode end the command before any operation runs, with the message
// "Error when decoding params, err=%s" and no details (see decodeParams in params.h).
// Status becomes "FAILURE" when there is an error, "SUCCESS" otherwise; Timestamp is set
// to the current UTC time. Execute never throws.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "base/uuid.h"
#include "command/params.h"

namespace corvel::command {

inline constexpr std::string_view kStatusPending = "PENDING";
inline constexpr std::string_view kStatusSuccess = "SUCCESS";
inline constexpr std::string_view kStatusFailure = "FAILURE";

// A JSON value received from the endpoint service and written back to it unchanged:
// members in their received order (repeated keys included), integers digit for digit, and
// other numbers as the literal the service wrote ("1.0" stays 1.0, "1e3" stays 1e3, and
// "443.90" stays 443.90). Strings are written back with the agent's own escaping (as all
// its JSON), so an escape the service chose ("\/", "\u00e9") may come back in another
// spelling of the same text.
//
// Kept as JSON text, not as a tree: either the value's own text in the message it came in
// (`slice`, sharing the message, so a batch's params cost no more than their text), or the
// compact text of a value given as a tree. The tree is made again when it is needed
// (`value`, and to write the value back). An empty text is null.
class ReceivedJson {
 public:
  ReceivedJson() = default;
  ReceivedJson(const json::Value& v);  // implicit: any Value converts

  // The value whose whole JSON text is `text`, a part of `*message`, which the value shares.
  // `text` must be exactly one JSON value as the parser accepted it.
  static ReceivedJson slice(std::shared_ptr<const std::string> message, std::string_view text);

  bool isNull() const { return size_ == 0; }
  std::string_view text() const { return {text_.get(), size_}; }
  // The tree (null for null); an error where it cannot be made again (out of memory).
  Result<json::Value> value() const;

 private:
  std::shared_ptr<const char> text_;  // shares the buffer the text lies in
  size_t size_ = 0;
};

// Command params: like ReceivedJson, but only an object or null is accepted when a batch
// is decoded (another kind is a type error of the batch, as for any map field).
class ReceivedParams : public ReceivedJson {
 public:
  ReceivedParams() = default;
  ReceivedParams(const json::Value& v) : ReceivedJson(v) {}  // implicit: any Value converts
  ReceivedParams(ReceivedJson v) : ReceivedJson(std::move(v)) {}
};

struct Command {
  Uuid ID;  // also names the firewall rule or isolation run the command creates
  std::string Code;
  std::string Status;   // as received until executed; then PENDING, SUCCESS or FAILURE
  std::string Message;  // omitted from the JSON when empty
  std::optional<ReceivedJson> Details;  // omitted from the JSON when absent
  corvel::Timestamp Timestamp;          // when the agent finished the command (UTC)
  ReceivedParams Params;                // written back as received; null when absent
  std::string Condition;                // omitted from the JSON when empty

  static constexpr auto jsonFields() {
    using C = Command;
    return std::tuple{json::field("id", &C::ID),
                      json::field("code", &C::Code),
                      json::field("status", &C::Status),
                      json::field("message", &C::Message, json::kOmitEmpty),
                      json::field("details", &C::Details, json::kOmitEmpty),
                      json::field("timestamp", &C::Timestamp),
                      json::field("params", &C::Params),
                      json::field("condition", &C::Condition, json::kOmitEmpty)};
  }
};

// What an operation with a result record reports: the record as JSON (absent when the
// operation returned none) and its error, if any.
struct DetailsOutcome {
  std::optional<json::Value> details;
  std::optional<Error> err;
};

// The JSON of `record` as a DetailsOutcome together with `err`. A record that cannot be
// encoded (a NaN or infinite number) gives no details.
template <class R>
DetailsOutcome withDetails(const R& record, std::optional<Error> err) {
  DetailsOutcome out;
  out.err = std::move(err);
  if (auto text = json::encode(record, false)) {
    if (auto v = json::parse(*text)) out.details = std::move(*v);
  }
  return out;
}

// What the dispatcher fills in from the agent's configuration.
struct CommandSettings {
  // routine.scanFiles.mimetypes: the types of a SCAN_FILES whose params name none.
  std::vector<std::string> defaultMimeTypes;
  // service.endpoint.host, service.syslog.host and service.vorpane.host: the connections
  // an ISOLATE keeps open (the endpoint and hash services on the HTTPS port when their host
  // names none).
  std::string endpointHost;
  std::string syslogHost;
  std::string vorpaneHost;
};

// The operations commands call, and the settings they are called with. Tests script them;
// the program wires the agent's own. An operation left empty fails the command with
// "<operation> is not available in this build".
struct CommandOperations {
  std::function<Status(const std::vector<std::string>& mimeTypes, bool fullHash)> scanFiles;
  std::function<DetailsOutcome(const std::string& path)> quarantineFile;
  std::function<DetailsOutcome(const std::string& name)> restoreFileFromQuarantine;
  std::function<Status(const std::string& name)> deleteFileFromQuarantine;
  std::function<TextOutcome(const containment::FirewallRuleParams& p)> addFirewallRule;
  std::function<TextOutcome(const containment::FirewallRuleParams& p)> deleteFirewallRule;
  std::function<TextOutcome(const std::vector<std::string>& hosts, const std::string& commandID)> isolate;
  std::function<TextOutcome()> releaseFromIsolation;
  std::function<TextOutcome()> shutdown;
  CommandSettings settings;
};

// Runs the command with the given operations (see the table at the top of this file).
// ISOLATE and SCAN_FILES take what they need of ops.settings.
void Execute(Command& cmd, const CommandOperations& ops);

}  // namespace corvel::command

namespace corvel::json {

// Writes a value with its numbers in their received form (see ReceivedJson).
void writeAsReceived(Writer& w, const Value& v);
// The same for a received value; where its tree cannot be made again (out of memory), its
// text as it came (one JSON value the parser accepted).
void writeReceived(Writer& w, const command::ReceivedJson& v);

template <>
struct Codec<command::ReceivedJson> {
  static void encode(Writer& w, const command::ReceivedJson& v) { writeReceived(w, v); }
  static void decode(const Value& v, command::ReceivedJson& out, Decoder&) { out = command::ReceivedJson(v); }
  static bool isEmpty(const command::ReceivedJson& v) { return v.isNull(); }
};

template <>
struct Codec<command::ReceivedParams> {
  static void encode(Writer& w, const command::ReceivedParams& v) { writeReceived(w, v); }
  static void decode(const Value& v, command::ReceivedParams& out, Decoder& d) {
    if (!v.isNull() && v.kind() != Value::Kind::kObject) return d.typeError(v.typeName(), "map");
    out = command::ReceivedParams(v);
  }
  static bool isEmpty(const command::ReceivedParams& v) { return v.isNull(); }
};

}  // namespace corvel::json
