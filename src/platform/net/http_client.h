// A small HTTPS client over libcurl for the maker's site: one JSON POST per call, certificates
// verified against the system store, proxies taken from the environment (libcurl's own reading
// of http_proxy, https_proxy and no_proxy), only http and https, redirects not followed, and the
// reply body capped. Blocking: call it from a worker thread, never the main thread. Bodies are
// never logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

namespace tavik {

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The reply whatever its status; a failure is the transport's sentence. A stop request ends the
  // exchange early as a failure.
  virtual std::expected<HttpResponse, std::string> post_json(const std::string& url, const std::string& body,
                                                             std::chrono::milliseconds timeout,
                                                             std::stop_token stop = {}) = 0;
};

inline constexpr std::size_t kHttpReplyLimit = 1'048'576;

// The libcurl client.
std::unique_ptr<HttpClient> make_curl_http_client();

// The error sentence for a reply status of 400 or above.
std::string http_status_error(long status, const std::string& url);

}  // namespace tavik
