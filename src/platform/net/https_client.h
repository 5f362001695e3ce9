// The HTTPS client of the maker's site and the self-update feed, on libcurl: HTTPS only (also
// across redirects, which GET follows and POST never does), certificate and host verification always on, CURL_CA_BUNDLE honoured as the
// curl program does, proxies taken from the injected environment (https_proxy, all_proxy,
// no_proxy, either case), a byte cap enforced on what arrives (also without Content-Length), a
// per-chunk progress callback and cancellation through a stop token. One request per call; any
// thread; blocks the caller. Never logs addresses or bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.h"

namespace tavik {

struct HttpsRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::uint64_t max_bytes = 1 << 20;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{120'000};
  // Abort when fewer than 1 byte/s arrive for this long (a stalled server), 0 for none.
  std::chrono::seconds stall_timeout{60};
  // When set, the body goes here piece by piece instead of into HttpsResponse::body (still capped
  // by max_bytes), so a large download never sits in memory; false ends the transfer.
  std::function<bool(std::string_view piece)> body_sink;
};

struct HttpsResponse {
  long status = 0;
  std::string reason;                         // the status line's reason phrase, may be empty
  std::optional<std::uint64_t> content_length;  // the final response's valid Content-Length
  std::string body;
};

struct HttpsError {
  // "invalid_url", "cancelled", "too_large", "not_stored", "host_unreachable" (no answer came: the
  // name did not resolve, the connection was refused, or the time ran out), "network" (the rest)
  std::string code;
  std::string message;  // one sentence, without the address
};

inline constexpr const char* kHostUnreachable = "host_unreachable";

// Whether a libcurl result (the curl program's exit status is the same number) says no server
// answered at all: the name (or the proxy's) did not resolve, nothing accepted the connection, or
// the time ran out. What the user is told differs from an answer that was wrong.
bool curl_code_unreached(int code);

// Called for every chunk received: its length and the announced length, when known.
using HttpsChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> announced)>;

class HttpsClient {
 public:
  virtual ~HttpsClient() = default;
  // Any status is a response: the caller decides what a 404 means.
  virtual std::expected<HttpsResponse, HttpsError> get(const HttpsRequest& request, const HttpsChunkCallback& on_chunk,
                                                       std::stop_token stop) const = 0;
  // Sends `body` as JSON (Content-Type and Accept application/json, added to the request's
  // headers); a redirect is the response itself, never followed.
  virtual std::expected<HttpsResponse, HttpsError> post_json(const HttpsRequest& request, std::string_view body,
                                                             std::stop_token stop) const = 0;
};

class CurlHttpsClient final : public HttpsClient {
 public:
  explicit CurlHttpsClient(const Environment& env) : env_(&env) {}
  std::expected<HttpsResponse, HttpsError> get(const HttpsRequest& request, const HttpsChunkCallback& on_chunk,
                                               std::stop_token stop) const override;
  std::expected<HttpsResponse, HttpsError> post_json(const HttpsRequest& request, std::string_view body,
                                                     std::stop_token stop) const override;

 private:
  const Environment* env_;
};

struct ProxySettings {
  std::string proxy;     // "" for a direct connection
  std::string no_proxy;  // hosts that bypass it, as curl reads the variable
};

// https_proxy, then HTTPS_PROXY, all_proxy, ALL_PROXY; no_proxy, then NO_PROXY.
ProxySettings proxy_settings_from_environment(const Environment& env);

}  // namespace tavik
