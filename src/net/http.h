// HTTPS requests to the endpoint and hash services, over one process-wide client.
//
// Every request goes through the shared client `httpClient` of the platform unit (libcurl on
// Linux, WinHTTP on Windows). It is safe to use from any number of threads at once and reuses
// idle connections. Its settings: no overall time-out; connection set-up (name resolution and
// TCP connect) bounded by 30 seconds, the TLS handshake after it by 10 seconds (through a
// proxy, the tunnel's set-up counts to the handshake), after that a stall time (no byte for
// 60 seconds, RequestLimits below) and no other time-out; TCP keep-alive
// every 30 seconds; server certificates verified, host name
// included, against the system's trusted roots (Linux: the files named by SSL_CERT_FILE and
// SSL_CERT_DIR replace the built-in bundle and directory when set); proxy from the process
// environment (HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy); redirects followed, at most 10,
// as followRedirect below says; no user agent of our own. The CA variables, and on Windows the proxy variables, are read
// once, when the client is made at the first request; libcurl reads the proxy variables
// at every request.
//
// Failures, as Error texts (nothing here logs):
//   - the request cannot be built (malformed address, unsupported scheme, bad method or
//     header):                    "Error when making <METHOD> request to <address>: <why>"
//   - sending fails (no connection, TLS failure or time-out, too many redirects, a refused
//     redirect, a failed connection to the address a redirect named):
//                                  "Error when making <METHOD> request to <address>: <client's text>"
//   - reading the body fails:     "Error when reading HTTP <METHOD> response body from <address>: <text>"
//     and so do a body longer than the request's limit (RequestLimits: 16 MiB unless the
//     caller says otherwise; "response body larger than <n> bytes") and a stall (once the
//     connection is ready, no byte received or sent for the request's stall time: 60
//     seconds unless the caller says otherwise; "no data received for <n> seconds")
//   - final status 400 or above:  "<status> HTTP error when making <METHOD> request to <address>: <body>"
// Statuses below 400 that end the request (2xx, 3xx not followed) are successes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "net/url.h"

namespace corvel::net {

// The longest response body any request reads: the services' answers are small JSON
// documents, and a larger one costs no more memory than this before it is refused.
inline constexpr size_t kMaxResponseBodyBytes = 16 * 1024 * 1024;
// How long a request may go without a byte once its connection is ready.
inline constexpr std::chrono::milliseconds kStallTimeout = std::chrono::seconds(60);

// The bounds of one request. The stall time counts from the last byte that came (or, while
// the body is sent, went): a slow transfer that keeps moving is never cut, however long it
// takes. Connection set-up has its own limits (above) and does not count to it.
struct RequestLimits {
  size_t maxBodyBytes = kMaxResponseBodyBytes;
  std::chrono::milliseconds stallTimeout = kStallTimeout;

  bool operator==(const RequestLimits&) const = default;
};

// Sends `body` (with its length as Content-Length) and returns the whole response body.
// Header names are sent in canonical form; a later entry replaces an earlier one of the
// same name. `address` is the full URL text ("https://host[:port]/path[?query]").
Result<std::string> request(std::string_view method, std::string_view address, const Headers& headers,
                            std::string_view body, const RequestLimits& limits = {});
Result<std::string> request(std::string_view method, const Url& address, const Headers& headers,
                            std::string_view body, const RequestLimits& limits = {});

// `request` with "GET" / "POST". GET sends its body like any other method.
Result<std::string> get(const Url& address, const Headers& headers, std::string_view body,
                        const RequestLimits& limits = {});
Result<std::string> get(std::string_view address, const Headers& headers, std::string_view body,
                        const RequestLimits& limits = {});
Result<std::string> post(const Url& address, const Headers& headers, std::string_view body,
                         const RequestLimits& limits = {});
Result<std::string> post(std::string_view address, const Headers& headers, std::string_view body,
                         const RequestLimits& limits = {});

// ---- building blocks, shared by the platform units and exposed for tests -----------------

// Each dash-separated word with a capital first letter and the rest lower case
// ("content-type" -> "Content-Type"). A name holding a byte that is not allowed in a header
// name (space, control, separators) is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// The three error texts of a request.
Error sendError(std::string_view method, std::string_view address, std::string_view why);
Error readError(std::string_view method, std::string_view address, std::string_view why);
Error statusError(long status, std::string_view method, std::string_view address, std::string_view body);

// The reasons, inside the read error, of a body over its limit and of a stall:
// "response body larger than 16777216 bytes", "no data received for 60 seconds" (a stall
// time that is not whole seconds is given in milliseconds).
std::string bodyTooLargeReason(size_t limit);
std::string stallReason(std::chrono::milliseconds stall);

// Appends `data` to `body` unless that would make it longer than `limit`; then it returns
// false and leaves `body` as it was. The body's capacity never grows past `limit`. May throw
// std::bad_alloc, as appending does.
bool appendWithinLimit(std::string& body, std::string_view data, size_t limit);

// A request address split for the client. Only "http" and "https" are accepted; the
// authority must be a host name or an IP literal with an optional port, without user
// information. The path and query are kept, with bytes that cannot appear in a request
// target percent-encoded; a fragment is dropped.
struct ParsedAddress {
  std::string scheme;     // "https" or "http", lower case
  std::string host;       // name or address, IPv6 without brackets
  std::string authority;  // host and port as they go into a URL ("[::1]:8443")
  uint16_t port = 0;      // the explicit port, or the scheme's default
  std::string target;     // path and query, never empty ("/" at least)

  std::string url() const { return scheme + "://" + authority + target; }
};
// Errors describe what is wrong with the text (for the "Error when making" wrapper).
Result<ParsedAddress> parseAddress(std::string_view address);

// A validated request: method, address and the canonical, de-duplicated headers.
struct PreparedRequest {
  std::string method;
  ParsedAddress address;
  Headers headers;  // canonical names, first-seen order, the last value of each name
};
// Fails with the send error text when the method, the address or a header is unusable.
Result<PreparedRequest> prepareRequest(std::string_view method, std::string_view address, const Headers& headers);

// What the platform client returns for one exchange.
struct RawResponse {
  long status = 0;
  std::string body;
};

// The platform unit's exchange over `httpClient`; returns the error texts above for send and
// read failures, and keeps `limits` for every hop. `address` is the caller's text, used only
// in messages.
Result<RawResponse> platformExchange(const PreparedRequest& req, std::string_view address, std::string_view body,
                                     const RequestLimits& limits);

// Both clients follow redirects themselves, rather than leave them to the library, so that
// one policy holds for both: the address a redirect's Location names, relative to the
// address that answered.
Result<ParsedAddress> resolveRedirect(const ParsedAddress& base, std::string_view location);
// Whether `status` is a redirect that is followed when it names a Location.
bool isFollowedRedirect(long status);
// The method of the next request: 301 and 302 turn POST into GET, 303 turns everything but
// HEAD into GET (those go without body); 307 and 308 repeat the method and the body.
std::string redirectMethod(long status, std::string_view method);

// At most this many redirects are followed; the next one fails the request with
// "stopped after 10 redirects".
inline constexpr int kMaxRedirects = 10;

// Whether two addresses are one origin: the same scheme, host (ignoring case) and port.
bool sameOrigin(const ParsedAddress& a, const ParsedAddress& b);

// The request a followed redirect (status `status`, Location `location`) makes next, from
// the request `from` that got it and the body it sent. The method and body follow
// redirectMethod (a 301/302 POST and a 303 go on without body). Credentials stay with their
// origin: a redirect to another scheme, host or port goes on without "Authorization" and
// "Product-Key". A redirect from https to http is refused ("redirect from https to http
// refused"), as is a Location that is not a usable address ("redirect: <why>"); these
// reasons go into the send error.
struct RedirectStep {
  std::string method;
  ParsedAddress address;
  Headers headers;
  std::string_view body;
};
Result<RedirectStep> followRedirect(const RedirectStep& from, long status, std::string_view location);

}  // namespace corvel::net
