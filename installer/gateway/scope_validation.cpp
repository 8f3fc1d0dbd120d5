#include "gateway/scope_validation.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "build_settings.h"
#include "gateway/gateway_rules.h"
#include "base/curl_url.h"
#include "base/json_members.h"
#include "base/text.h"

const HttpClient probeClient{std::chrono::seconds(12)};

namespace {

constexpr std::string_view refusedRedirect = "gateway scope probe refused redirect";

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void initialiseCurlOnce() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

// What the callbacks learn about the answer while it arrives.
struct Exchange {
  CURL* handle = nullptr;
  std::string location;        // of the answer whose headers are arriving
  std::string refusedLocation;  // set when a redirect was refused
  bool redirectRefused = false;
  bool headersArrived = false;  // the final answer's status and headers are in
  long status = 0;
  std::string body;
  bool bodyComplete = false;  // all the probe reads is in; the rest is left unread
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& exchange = *static_cast<Exchange*>(userdata);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    exchange.location.clear();
    return length;
  }
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (equalFold(line.substr(0, colon), "location")) exchange.location = trimSpace(line.substr(colon + 1));
    return length;
  }
  if (!trimSpace(line).empty()) return length;

  // The blank line that ends one answer's headers.
  long status = 0;
  curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
  // An interim answer; the real one follows. 101 ends the exchange instead.
  if (status >= 100 && status < 200 && status != 101) return length;
  if (isRedirect(status) && !exchange.location.empty()) {
    exchange.redirectRefused = true;
    exchange.refusedLocation = exchange.location;
    return 0;  // stops the transfer: nothing is read or sent further
  }
  exchange.status = status;
  exchange.headersArrived = true;
  if (status == 101) {
    // What follows is another protocol, not a body: the answer ends here.
    exchange.bodyComplete = true;
    return 0;
  }
  return length;
}

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& exchange = *static_cast<Exchange*>(userdata);
  std::size_t length = size * count;
  std::size_t room = probeBodyLimit - exchange.body.size();
  exchange.body.append(data, std::min(room, length));
  if (exchange.body.size() < probeBodyLimit) return length;
  exchange.bodyComplete = true;
  return 0;  // a count other than length stops the transfer: the rest is never read
}

Error clientError(std::string_view url, std::string_view cause) {
  return makeError("Post " + quote(url) + ": " + std::string(cause));
}

bool isHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string address(host);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string environmentValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// Our own proxy rule: the scheme's variable in either case, NO_PROXY for
// exclusions, and loopback always direct. libcurl's reading of the
// environment differs, so both settings are always given explicitly.
void configureProxy(CURL* handle, std::string_view scheme, std::string_view host) {
  std::string proxy;
  if (!isLoopbackHost(host)) {
    proxy = scheme == "https" ? environmentValue("HTTPS_PROXY", "https_proxy")
                              : environmentValue("HTTP_PROXY", "http_proxy");
  }
  std::string noProxy = environmentValue("NO_PROXY", "no_proxy");
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy.c_str());
}

// Certificates are always verified, against the system's trust settings.
void configureTrust(CURL* handle, const HttpClient& client) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef __APPLE__
  // libcurl's own CA file and path stay as built: the SDK's libcurl falls
  // back from them to the system's trust (the Keychain, with the roots that
  // device management installed), and a libcurl with Apple's trust built in
  // uses it through NATIVE_CA.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
  // The OpenSSL default store, redirected as OpenSSL tools allow.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(handle, CURLOPT_CAPATH, dir);
  }
#endif
  if (!client.caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, client.caFile.c_str());
}

// The characters RFC 3986 allows in a host name: letters, digits, the
// unreserved marks and the sub-delimiters. Percent-encoding is refused
// before this: a gateway's name never needs it.
bool isHostCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isIpLiteralCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// The whole character (all of a UTF-8 sequence) that starts at at.
std::string characterAt(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return std::string(text.substr(at, end - at));
}

// Why the URL text cannot be a request address, for what libcurl lets
// through: a control character (at a C interface a NUL would end the text),
// or a percent sign in the authority (libcurl decodes it, so the name typed
// would not be the name connected to).
std::optional<std::string> urlTextProblem(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return "invalid control character in URL";
  }
  std::size_t authorityStart = url.find("://");
  authorityStart = authorityStart == std::string_view::npos ? 0 : authorityStart + 3;
  std::string_view authority = url.substr(authorityStart, url.find_first_of("/?#", authorityStart) - authorityStart);
  if (std::size_t percent = authority.find('%'); percent != std::string_view::npos) {
    return "invalid URL escape " + quote(authority.substr(percent, 3));
  }
  return std::nullopt;
}

// Why libcurl's host is not one that any host may be.
std::optional<std::string> hostProblem(std::string_view host) {
  bool literal = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (literal) host = host.substr(1, host.size() - 2);
  for (std::size_t at = 0; at < host.size(); ++at) {
    if (literal ? isIpLiteralCharacter(host[at]) : isHostCharacter(host[at])) continue;
    return "invalid character " + quote(characterAt(host, at)) + " in host name";
  }
  return std::nullopt;
}

// The vendor's API host in any spelling that names it: case, trailing dots.
bool isVendorHost(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  return toLowerUnicode(host) == vendorApiHost;
}

Status decide(long status, const scopeProbeResponse& answer) {
  if (status == 400 && answer.Code == "BAD_REQUEST") return {};
  if (status == 403 && answer.Code == "INSUFFICIENT_SCOPE") {
    return std::unexpected(
        makeError("tenant key does not have messages scope; issue a Model gateway key and try again"));
  }
  if (status == 401) return std::unexpected(makeError("tenant key was not accepted by the gateway"));
  return std::unexpected(makeError("gateway could not prove messages scope (status " + std::to_string(status) +
                                   ", code " + display(answer.Code) + ")"));
}

}  // namespace

scopeProbeResponse decodeScopeProbeResponse(std::string_view body) {
  std::string code;
  JsonReading reading = readTopLevelMembers(body, [&](const JsonMember& member) {
    if (member.kind == JsonKind::String && equalFold(member.name, "code")) code = member.text;
  });
  if (reading.document != JsonDocument::Object) return {};
  return {std::move(code)};
}

std::string_view gatewayStateName(GatewayState state) {
  switch (state) {
    case GatewayState::Accepted: return "accepted";
    case GatewayState::Refused: return "refused";
    case GatewayState::Unreachable: return "unreachable";
    case GatewayState::NotChecked: break;
  }
  return "not checked";
}

Status validateMessagesScope(const HttpClient* client, std::string_view origin, std::string_view key) {
  return probeGateway(client, origin, key).result;
}

GatewayProbe probeGateway(const HttpClient* client, std::string_view origin, std::string_view key) {
  using enum GatewayState;
  if (client == nullptr) client = &probeClient;
  initialiseCurlOnce();

  std::string_view base = origin;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::string(base) + "/v1/messages";
  auto transportFailure = [&](std::string_view cause, GatewayState state = NotChecked) {
    return GatewayProbe{state, std::unexpected(wrapError("could not verify messages scope at " + std::string(origin),
                                                         clientError(url, cause)))};
  };

  auto unbuildable = [&](std::string_view reason) {
    return GatewayProbe{NotChecked, std::unexpected(wrapError("prepare messages-scope check",
                                                              makeError("parse " + quote(url) + ": " +
                                                                        std::string(reason))))};
  };
  if (auto problem = urlTextProblem(url)) return unbuildable(*problem);
  CurlUrl parsedUrl(curl_url());
  if (CURLUcode rc = curl_url_set(parsedUrl.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return unbuildable(curl_url_strerror(rc));
  }
  const std::string host = urlPart(parsedUrl.get(), CURLUPART_HOST).value_or("");
  if (auto problem = hostProblem(host)) return unbuildable(*problem);
  // The origin rules refuse the vendor's origin as typed; this holds
  // whatever the spelling, so the key never goes there.
  if (isVendorHost(host)) {
    return GatewayProbe{NotChecked, std::unexpected(wrapError("prepare messages-scope check", vendorRefusal(origin)))};
  }
  if (!isHeaderValue(key)) return transportFailure("invalid header field value for \"X-Api-Key\"");

  std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) return transportFailure("cannot start the HTTP client");
  CURL* h = handle.get();

  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  for (std::string header : {std::string("Content-Type: application/json"), "X-Api-Key: " + std::string(key),
                             std::string("Anthropic-Version: 2023-06-01"), std::string("Expect:")}) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (grown == nullptr) return transportFailure("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }

  Exchange exchange;
  exchange.handle = h;
  char errorText[CURL_ERROR_SIZE] = {};
  const std::string userAgent = "plenko-installer/" + std::string(installerVersion);

  curl_easy_setopt(h, CURLOPT_CURLU, parsedUrl.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(client->timeLimit.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  // A proxy's answer to CONNECT is not the gateway's answer: a refused
  // tunnel is a failure of the client before any answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyBytes);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  configureTrust(h, *client);
  configureProxy(h, urlPart(parsedUrl.get(), CURLUPART_SCHEME).value_or(""), host);

  CURLcode rc = curl_easy_perform(h);
  std::string cause = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc);

  // A redirect is the gateway's answer, and not the proof.
  if (exchange.redirectRefused) {
    return {Refused, std::unexpected(wrapError("could not verify messages scope at " + std::string(origin),
                                               clientError(exchange.refusedLocation, refusedRedirect)))};
  }
  bool bodyRead = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && exchange.bodyComplete);
  if (!bodyRead) {
    if (!exchange.headersArrived) return transportFailure(cause, Unreachable);
    return {Unreachable, std::unexpected(wrapError("read messages-scope response", makeError(cause)))};
  }
  Status decided = decide(exchange.status, decodeScopeProbeResponse(exchange.body));
  if (decided) return {Accepted, decided};
  // What stands in front of a gateway that is down says so.
  const bool notServing = exchange.status == 502 || exchange.status == 503 || exchange.status == 504;
  return {notServing ? Unreachable : Refused, std::move(decided)};
}
