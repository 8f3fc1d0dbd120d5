// The messages-scope probe: one POST of "{}" to the gateway's /v1/messages
// with the tenant key. Only status 400 with the code "BAD_REQUEST" proves
// that the gateway accepted the key for its messages endpoint.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors.h"

struct HttpClient {
  // For the whole exchange: connecting, TLS, sending, waiting and reading.
  std::chrono::milliseconds timeLimit;
  // A file of roots trusted in place of libcurl's own CA file. Only tests
  // set it (the system's trust on a Mac cannot be pointed at a test CA).
  std::string caFile = {};
};

// The process's one HTTP client. It never follows a redirect and keeps no cookies.
extern const HttpClient probeClient;

// The part of the gateway's answer that the probe reads.
struct scopeProbeResponse {
  std::string Code;  // JSON "code"
};

// The top-level "code" member (any letter case; the last string wins), or
// empty when the body is not one valid JSON document.
scopeProbeResponse decodeScopeProbeResponse(std::string_view body);

// How many bytes of the answer's body the probe reads at most.
inline constexpr std::size_t probeBodyLimit = 4096;

// What the gateway made of a probe: it accepted the key; it answered and
// refused it (any answer but the proof); it could not be reached (name
// resolution, connection, proxy, TLS, the time limit, an answer cut off, or
// a gateway in front that says it is not serving: 502, 503, 504); or no
// request went out (a URL or key that cannot be sent).
enum class GatewayState { Accepted, Refused, Unreachable, NotChecked };

// "accepted", "refused", "unreachable" or "not checked".
std::string_view gatewayStateName(GatewayState state);

struct GatewayProbe {
  GatewayState state = GatewayState::NotChecked;
  Status result;  // the probe's error, as validateMessagesScope gives it
};

// The probe, and what kind of outcome it had.
GatewayProbe probeGateway(const HttpClient* client, std::string_view origin, std::string_view key);

// Proves the key's messages scope at the origin. client may be null, for
// probeClient.
Status validateMessagesScope(const HttpClient* client, std::string_view origin, std::string_view key);
