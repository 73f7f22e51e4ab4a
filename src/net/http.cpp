/*
 * Builds and checks HTTP requests before the platform transport sends them. parseAddress splits
 * and normalises an address. prepareRequest checks the method and headers and merges repeated
 * names. request passes the result to platformExchange and turns statuses of 400 and above into
 * errors. The redirect helpers resolve a Location against the current address, choose the next
 * method and body, and drop credential headers when the origin changes.
 */
#include "base/text.h"
#include "net/http.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "net/host_port.h"

namespace corvel::net {

namespace {

// RFC 9110 token characters: what a method or a header name may hold.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// A header value may hold any byte but controls other than horizontal tab.
bool isValidHeaderValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Bytes kept as they are in a request target; everything else is percent-encoded.
bool isTargetChar(unsigned char c) {
  // Space, controls and every non-ASCII byte are percent-encoded, so a UTF-8 path is sent as %XX
  // pairs.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  // A name that holds any non-token byte is returned unchanged.
  for (unsigned char c : name)
    if (!isTokenChar(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    // The start of the name and the letter after each '-' are upper case, the rest lower:
    // "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

Error sendError(std::string_view method, std::string_view address, std::string_view why) {
  return Error(format("Error when making %s request to %s: %s", method, address, why));
}

Error readError(std::string_view method, std::string_view address, std::string_view why) {
  return Error(format("Error when reading HTTP %s response body from %s: %s", method, address, why));
}

Error statusError(long status, std::string_view method, std::string_view address, std::string_view body) {
  return Error(format("%d HTTP error when making %s request to %s: %s", status, method, address, body));
}

std::string bodyTooLargeReason(size_t limit) { return format("response body larger than %d bytes", limit); }

std::string stallReason(std::chrono::milliseconds stall) {
  // A whole number of seconds is given in seconds: 30000 ms gives "30 seconds", while 1500 ms
  // stays "1500 milliseconds".
  if (stall.count() % 1000 == 0) return format("no data received for %d seconds", stall.count() / 1000);
  return format("no data received for %d milliseconds", stall.count());
}

bool appendWithinLimit(std::string& body, std::string_view data, size_t limit) {
  // The test is written so that no sum can overflow. Data larger than limit fails at once;
  // otherwise limit - data.size() is the room left for body.
  if (data.size() > limit || body.size() > limit - data.size()) return false;
  const size_t needed = body.size() + data.size();
  if (needed > body.capacity()) {
    // A string reserved from empty gets the capacity asked for; growing one in place may
    // double it past the limit.
    std::string grown;
    // Growth still doubles but is capped at limit. With limit 100, capacity 60 and a need of 70,
    // the doubled 120 is cut to 100.
    grown.reserve(std::min(limit, std::max(needed, body.capacity() * 2)));
    grown.append(body);
    body.swap(grown);
  }
  body.append(data);
  return true;
}

Result<ParsedAddress> parseAddress(std::string_view address) {
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in address");

  ParsedAddress p;
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos) return fail(format("address %q has no scheme", address));
  p.scheme = toLowerAscii(address.substr(0, sep));
  uint16_t defaultPort = 0;
  if (p.scheme == "https")
    defaultPort = 443;
  else if (p.scheme == "http")
    defaultPort = 80;
  else
    return fail(format("unsupported protocol scheme %q", p.scheme));

  std::string_view rest = address.substr(sep + 3);
  // The authority runs up to the first '/', '?' or '#', and the rest becomes the target.
  const size_t authEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);

  if (authority.find('@') != std::string_view::npos)
    return fail(format("user information in address %q is not supported", address));

  if (authority.empty()) return fail(format("no host in address %q", address));
  auto hostPort = net::splitHostPort(authority);
  if (!hostPort) return fail(hostPort.error());
  p.port = hostPort->port.value_or(defaultPort);
  p.host = std::move(hostPort->host);
  p.authority = std::string(authority);
  if (!hostPort->port && p.authority.ends_with(':')) p.authority.pop_back();  // "host:" is the default port

  // The fragment is never sent.
  if (const size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (tail.empty() || tail[0] != '/') p.target.push_back('/');
  p.target.reserve(p.target.size() + tail.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : tail) {
    if (isTargetChar(c)) {
      p.target += static_cast<char>(c);
    } else {
      p.target += '%';
      // '%' is kept as it is, so text that is already percent-encoded passes unchanged. Other
      // bytes become %XX in upper-case hexadecimal; a space becomes "%20".
      p.target += kHex[c >> 4];
      p.target += kHex[c & 15];
    }
  }
  return p;
}

Result<PreparedRequest> prepareRequest(std::string_view method, std::string_view address, const Headers& headers) {
  if (!isToken(method)) return fail(sendError(method, address, format("invalid method %q", method)));
  auto parsed = parseAddress(address);
  if (!parsed) return fail(sendError(method, address, parsed.error().message()));

  PreparedRequest req;
  req.method = std::string(method);
  req.address = std::move(*parsed);
  for (const auto& [name, value] : headers) {
    if (!isToken(name)) return fail(sendError(method, address, format("invalid header field name %q", name)));
    if (!isValidHeaderValue(value))
      return fail(sendError(method, address, format("invalid header field value for %q", name)));
    // Names are compared after canonicalisation, so "content-type" and "Content-Type" fill one
    // entry. The later value wins, and the entry keeps the first one's place.
    std::string key = canonicalHeaderKey(name);
    bool replaced = false;
    for (auto& entry : req.headers) {
      if (entry.first == key) {
        entry.second = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) req.headers.emplace_back(std::move(key), value);
  }
  return req;
}

Result<std::string> request(std::string_view method, std::string_view address, const Headers& headers,
                            std::string_view body, const RequestLimits& limits) {
  auto req = prepareRequest(method, address, headers);
  if (!req) return fail(req.error());
  auto response = platformExchange(*req, address, body, limits);
  if (!response) return fail(response.error());
  if (response->status >= 400) return fail(statusError(response->status, method, address, response->body));
  return std::move(response->body);
}

Result<std::string> request(std::string_view method, const Url& address, const Headers& headers,
                            std::string_view body, const RequestLimits& limits) {
  // A Url is passed on as its text and parsed again like any other address.
  return request(method, address.toString(), headers, body, limits);
}

Result<std::string> get(const Url& address, const Headers& headers, std::string_view body,
                        const RequestLimits& limits) {
  return request("GET", address, headers, body, limits);
}
Result<std::string> get(std::string_view address, const Headers& headers, std::string_view body,
                        const RequestLimits& limits) {
  return request("GET", address, headers, body, limits);
}
Result<std::string> post(const Url& address, const Headers& headers, std::string_view body,
                         const RequestLimits& limits) {
  return request("POST", address, headers, body, limits);
}
Result<std::string> post(std::string_view address, const Headers& headers, std::string_view body,
                         const RequestLimits& limits) {
  return request("POST", address, headers, body, limits);
}

namespace {

// RFC 3986 5.2.4: "." and ".." segments taken out of a path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading '/' is skipped. A relative path is walked from its start in the same way, and the
  // result always begins with '/'.
  size_t start = path.empty() || path[0] != '/' ? 0 : 1;
  bool trailingSlash = false;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    trailingSlash = false;
    if (seg == "..") {
      // ".." removes the last kept segment and is dropped at the root: "/a/../../b" gives "/b".
      if (!out.empty()) out.pop_back();
      // A path ending in "." or ".." keeps a trailing slash: "/a/b/.." gives "/a/".
      trailingSlash = true;
    } else if (seg == ".") {
      trailingSlash = true;
    } else {
      out.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  if (trailingSlash || result.empty()) result += '/';
  return result;
}

}  // namespace

Result<ParsedAddress> resolveRedirect(const ParsedAddress& base, std::string_view location) {
  const std::string origin = base.scheme + "://" + base.authority;
  const size_t schemeEnd = location.find("://");
  if (schemeEnd != std::string_view::npos && location.find_first_of("/?#") > schemeEnd) return parseAddress(location);
  // A network-path reference such as "//host/p" keeps the current scheme.
  if (location.starts_with("//")) return parseAddress(base.scheme + ":" + std::string(location));
  const std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
  // An empty Location, or a fragment alone, means the current target again.
  if (location.empty() || location[0] == '#') return parseAddress(origin + base.target);
  // A query alone replaces the base query and keeps the base path.
  if (location[0] == '?') return parseAddress(origin + std::string(basePath) + std::string(location));

  const size_t queryAt = location.find_first_of("?#");
  const std::string_view relPath = location.substr(0, queryAt);
  const std::string_view rest = queryAt == std::string_view::npos ? std::string_view() : location.substr(queryAt);
  std::string merged;
  if (relPath.starts_with('/')) {
    merged = std::string(relPath);
  } else {
    // A relative path replaces the last segment of the base path: base "/a/b?q" with "c" gives
    // "/a/c". When the base has no '/', npos + 1 wraps to 0 and nothing of the base is kept.
    merged = std::string(basePath.substr(0, basePath.rfind('/') + 1));
    merged += relPath;
  }
  return parseAddress(origin + removeDotSegments(merged) + std::string(rest));
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string redirectMethod(long status, std::string_view method) {
  // 301 and 302 turn only POST into GET. 303 turns every method except GET and HEAD into GET. 307
  // and 308 keep the method.
  if ((status == 301 || status == 302) && method == "POST") return "GET";
  if (status == 303 && method != "HEAD" && method != "GET") return "GET";
  return std::string(method);
}

bool sameOrigin(const ParsedAddress& a, const ParsedAddress& b) {
  // Host names are compared without case. Scheme and port must match exactly; the port already has
  // its default applied, so an implicit 443 and an explicit 443 are equal.
  return a.scheme == b.scheme && a.port == b.port && equalFoldAscii(a.host, b.host);
}

Result<RedirectStep> followRedirect(const RedirectStep& from, long status, std::string_view location) {
  auto next = resolveRedirect(from.address, location);
  if (!next) return fail("redirect: " + next.error().message());
  // An https address may redirect only to https; an http address may redirect to either scheme.
  if (from.address.scheme == "https" && next->scheme != "https") return fail("redirect from https to http refused");
  RedirectStep step;
  step.method = redirectMethod(status, from.method);
  // Only 307 and 308 resend the body; the other statuses send none.
  step.body = status == 307 || status == 308 ? from.body : std::string_view();
  step.headers = from.headers;
  if (!sameOrigin(from.address, *next))
    std::erase_if(step.headers, [](const auto& h) { return h.first == "Authorization" || h.first == "Product-Key"; });
  step.address = std::move(*next);
  return step;
}

}  // namespace corvel::net
