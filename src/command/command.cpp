#include "command/command.h"

#include <cmath>
#include <exception>

#include "base/format.h"

namespace corvel::command {

namespace {

// What one dispatched command came to.
struct Outcome {
  std::optional<Error> err;
  std::string message;
  std::optional<json::Value> details;
};

Error notAvailable(std::string_view operation) {
  return Error(format("%s is not available in this build", operation));
}

// Operations with an error only: "" on success, the error's text on failure.
Outcome fromStatus(const Status& s) {
  if (s) return {};
  return {s.error(), s.error().message(), std::nullopt};
}

// Operations with a result record: the record goes along either way.
Outcome fromDetails(DetailsOutcome d) {
  Outcome o;
  if (d.err) o.message = d.err->message();
  o.err = std::move(d.err);
  o.details = std::move(d.details);
  return o;
}

// Operations with a text: the text is the message either way.
Outcome fromText(TextOutcome t) { return {std::move(t.err), std::move(t.text), std::nullopt}; }

// "host" -> "host:443"; a host with a port, or none, as it is.
std::string withHttpsPort(const std::string& host) {
  if (host.empty() || host.find(':') != std::string::npos) return host;
  return host + ":443";
}

template <class F, class... Args>
auto call(const F& op, std::string_view name, const Args&... args) -> decltype(op(args...)) {
  using R = decltype(op(args...));
  if (!op) {
    if constexpr (std::is_same_v<R, Status>)
      return fail(notAvailable(name));
    else
      return R{{}, notAvailable(name)};
  }
  return op(args...);
}

// Decodes the params into P; on failure the command ends with the decoding outcome.
template <class P>
std::optional<Outcome> decodeInto(const Command& cmd, P& params) {
  // The params' tree is made again here; not made (out of memory), nothing runs.
  auto tree = cmd.Params.value();
  if (!tree) return Outcome{tree.error(), format("Error when decoding params, err=%s", tree.error()), std::nullopt};
  TextOutcome t = decodeParams(*tree, params);
  if (!t.failed()) return std::nullopt;
  return Outcome{std::move(t.err), std::move(t.text), std::nullopt};
}

Outcome dispatch(const Command& cmd, const CommandOperations& ops) {
  const std::string& code = cmd.Code;
  if (code == "SCAN_FILES") {
    FileScanParams p;
    if (auto bad = decodeInto(cmd, p)) return std::move(*bad);
    const std::vector<std::string>& mimeTypes = p.MIMETypes.empty() ? ops.settings.defaultMimeTypes : p.MIMETypes;
    return fromStatus(call(ops.scanFiles, "scanFiles", mimeTypes, p.FullHash));
  }
  if (code == "QUARANTINE_FILE") {
    QuarantineFileParams p;
    if (auto bad = decodeInto(cmd, p)) return std::move(*bad);
    return fromDetails(call(ops.quarantineFile, "quarantineFile", p.Path));
  }
  if (code == "RESTORE_FILE_FROM_QUARANTINE") {
    RestoreFileFromQuarantineParams p;
    if (auto bad = decodeInto(cmd, p)) return std::move(*bad);
    return fromDetails(call(ops.restoreFileFromQuarantine, "restoreFileFromQuarantine", p.Name));
  }
  if (code == "DELETE_FILE_FROM_QUARANTINE") {
    DeleteFileFromQuarantineParams p;
    if (auto bad = decodeInto(cmd, p)) return std::move(*bad);
    return fromStatus(call(ops.deleteFileFromQuarantine, "deleteFileFromQuarantine", p.Name));
  }
  if (code == "ADD_FIREWALL_RULE" || code == "DELETE_FIREWALL_RULE") {
    containment::FirewallRuleParams p;
    if (auto bad = decodeInto(cmd, p)) return std::move(*bad);
    // The rule is named after the command, whatever "name" the params carry.
    p.Name = cmd.ID.toString();
    if (code == "ADD_FIREWALL_RULE") return fromText(call(ops.addFirewallRule, "addFirewallRule", p));
    return fromText(call(ops.deleteFirewallRule, "deleteFirewallRule", p));
  }
  if (code == "ISOLATE") {
    // The endpoint service and the hash service are dialled on the HTTPS port when their
    // host names none, and the isolation must keep exactly those connections open: cutting
    // off the command channel would leave the host isolated with no way to release it.
    const CommandSettings& settings = ops.settings;
    const std::vector<std::string> hosts{withHttpsPort(settings.endpointHost), settings.syslogHost,
                                         withHttpsPort(settings.vorpaneHost)};
    return fromText(call(ops.isolate, "isolate", hosts, cmd.ID.toString()));
  }
  if (code == "RELEASE_FROM_ISOLATION") return fromText(call(ops.releaseFromIsolation, "releaseFromIsolation"));
  if (code == "SHUTDOWN") return fromText(call(ops.shutdown, "shutdown"));

  Error err(format("Unknown command code: %s", code));
  return {err, err.message(), std::nullopt};
}

}  // namespace

void Execute(Command& cmd, const CommandOperations& ops) {
  cmd.Status = kStatusPending;
  Outcome o;
  try {
    o = dispatch(cmd, ops);
  } catch (const std::exception& e) {
    Error err(format("Error when executing command, err=%s", e.what()));
    o = Outcome{err, err.message(), std::nullopt};
  } catch (...) {
    Error err("Error when executing command, err=unknown failure");
    o = Outcome{err, err.message(), std::nullopt};
  }
  cmd.Status = o.err ? kStatusFailure : kStatusSuccess;
  cmd.Message = std::move(o.message);
  if (o.details)
    cmd.Details = ReceivedJson(*o.details);
  else
    cmd.Details.reset();
  cmd.Timestamp = Timestamp::now();
}


ReceivedJson::ReceivedJson(const json::Value& v) {
  if (v.isNull()) return;
  json::Writer w(false);
  json::writeAsReceived(w, v);
  auto own = std::make_shared<const std::string>(w.take());
  const char* text = own->data();
  size_ = own->size();
  text_ = std::shared_ptr<const char>(std::move(own), text);
}

ReceivedJson ReceivedJson::slice(std::shared_ptr<const std::string> message, std::string_view text) {
  ReceivedJson r;
  if (text.empty()) return r;
  r.size_ = text.size();
  r.text_ = std::shared_ptr<const char>(std::move(message), text.data());
  return r;
}

Result<json::Value> ReceivedJson::value() const {
  if (isNull()) return json::Value();
  return json::parse(text());
}

}  // namespace corvel::command

namespace corvel::json {

void writeReceived(Writer& w, const command::ReceivedJson& v) {
  if (auto tree = v.value())
    writeAsReceived(w, *tree);
  else
    w.raw(v.text());
}

void writeAsReceived(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kFloat:
      // The parser keeps each number's literal; write it back as it came.
      if (std::isfinite(v.asDouble()) && !v.text().empty())
        w.raw(v.text());
      else
        w.number(v.asDouble());
      return;
    case Value::Kind::kArray:
      w.beginArray();
      for (const auto& e : v.items()) writeAsReceived(w, e);
      w.endArray();
      return;
    case Value::Kind::kObject:
      w.beginObject();
      for (const auto& [k, e] : v.members()) {
        w.key(k);
        writeAsReceived(w, e);
      }
      w.endObject();
      return;
    default: w.value(v); return;
  }
}

}  // namespace corvel::json
