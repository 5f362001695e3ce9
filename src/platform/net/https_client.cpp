/*
 * Performs HTTPS GETs and JSON POSTs through one shared routine, perform, which sets up a libcurl
 * handle, blocks until the transfer ends and turns the outcome into a response or a coded error. A
 * Transfer on its stack links it with the libcurl callbacks: on_header records the reason and
 * announced length, on_body caps, stores and reports the bytes, and on_progress watches for
 * cancellation. Since on_body can only abort, it leaves a flag there from which perform later
 * picks the error.
 */
#include "platform/net/https_client.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace tavik {

namespace {

struct Transfer {
  const HttpsRequest* request = nullptr;
  const HttpsChunkCallback* on_chunk = nullptr;
  std::stop_token stop;
  HttpsResponse response;
  bool too_large = false;
  bool not_stored = false;
  std::uint64_t received = 0;
};

// Guarded by call_once because the global set-up must precede the first handle and requests may
// start on several threads at once.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Header names are case-insensitive, and HTTP/2 sends them in lower case. Only ASCII letters are
// folded, so the locale plays no part.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = line[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Each response of a redirect chain starts with its status line: keep only the last one's facts.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // In "HTTP/1.1 404 Not Found" the second space is at index 12, so the reason becomes "Not
  // Found"; an HTTP/2 status line carries no phrase and leaves it empty.
  if (line.starts_with("HTTP/")) {
    t.response.reason.clear();
    t.response.content_length.reset();
    auto first = line.find(' ');
    if (first != std::string_view::npos) {
      auto second = line.find(' ', first + 1);
      if (second != std::string_view::npos) t.response.reason = std::string(trim(line.substr(second + 1)));
    }
  } else if (iequals_prefix(line, "content-length:")) {
    // 15 is the length of "content-length:".
    auto value = trim(line.substr(15));
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be a number that fits: "12abc", an empty value or an overflow leaves
    // the length unknown.
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) t.response.content_length = n;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before the chunk is stored, so neither the sink nor body gets more than max_bytes.
  // With a cap of 1000 and 900 received, a chunk of 200 is refused whole, while one of 100 just
  // fits.
  if (t.received + n > t.request->max_bytes) {
    t.too_large = true;
    return 0;  // aborts the transfer
  }
  t.received += n;
  if (t.request->body_sink) {
    if (!t.request->body_sink(std::string_view(data, n))) {
      t.not_stored = true;
      return 0;
    }
  } else {
    t.response.body.append(data, n);
  }
  // Runs after the chunk is stored, on the thread blocked in perform, so a slow callback holds up
  // the transfer.
  if (*t.on_chunk && n > 0) (*t.on_chunk)(n, t.response.content_length);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.stop.stop_requested() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A variable set to an empty string counts as unset, and the search goes on to the next name.
std::optional<std::string> first_set(const Environment& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto v = env.get(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

bool curl_code_unreached(int code) {
  return code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_OPERATION_TIMEDOUT;
}

ProxySettings proxy_settings_from_environment(const Environment& env) {
  ProxySettings settings;
  settings.proxy = first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}).value_or("");
  settings.no_proxy = first_set(env, {"no_proxy", "NO_PROXY"}).value_or("");
  return settings;
}

namespace {

std::expected<HttpsResponse, HttpsError> perform(const Environment& env, const HttpsRequest& request,
                                                 std::optional<std::string_view> post_body,
                                                 const HttpsChunkCallback& on_chunk, std::stop_token stop) {
  if (!request.url.starts_with("https://")) {
    return std::unexpected(HttpsError{"invalid_url", "Only HTTPS addresses can be used."});
  }
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpsError{"network", "The HTTPS client could not be started."});
  CURL* c = curl.get();
  Transfer t;
  t.request = &request;
  t.on_chunk = &on_chunk;
  t.stop = stop;

  std::vector<std::string> header_lines = request.headers;
  if (post_body) {
    header_lines.emplace_back("Content-Type: application/json");
    header_lines.emplace_back("Accept: application/json");
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : header_lines) {
    // On failure append returns null and leaves the old list as it was, still owned and freed by
    // headers. On success next is the head of that same list, so headers must let go of it first,
    // or reset would free what it is about to hold.
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return std::unexpected(HttpsError{"network", "The request headers could not be built."});
    (void)headers.release();
    headers.reset(next);
  }
  const ProxySettings proxy = proxy_settings_from_environment(env);
  const auto ca_bundle = env.get("CURL_CA_BUNDLE");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (post_body) {
    // A redirected POST would be resent or turned into a GET elsewhere: the caller sees the 3xx.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Not copied by libcurl: the caller's body must live until perform returns. Its size is given
    // separately because a string_view need not end in a null.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_bundle && !ca_bundle->empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_bundle->c_str());
  // Set even when empty: an empty string tells libcurl to use no proxy and not to look for one in
  // the process environment, so the proxy comes from env alone.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }
  // Ends a transfer whose announced length is over the cap before its body arrives; on_body covers
  // replies that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "qen-tavik-desktop");
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // The order matters: a stop and the aborts made by on_body reach rc as generic codes, so they
  // are sorted out before it is read. A stop wins even when the transfer had just completed.
  if (stop.stop_requested()) return std::unexpected(HttpsError{"cancelled", "The request was cancelled."});
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(HttpsError{"too_large", "The server sent more data than expected."});
  }
  if (t.not_stored) return std::unexpected(HttpsError{"not_stored", "The download could not be stored."});
  if (rc != CURLE_OK) {
    return std::unexpected(HttpsError{curl_code_unreached(rc) ? kHostUnreachable : "network", curl_easy_strerror(rc)});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace

std::expected<HttpsResponse, HttpsError> CurlHttpsClient::get(const HttpsRequest& request,
                                                              const HttpsChunkCallback& on_chunk,
                                                              std::stop_token stop) const {
  return perform(*env_, request, std::nullopt, on_chunk, std::move(stop));
}

std::expected<HttpsResponse, HttpsError> CurlHttpsClient::post_json(const HttpsRequest& request, std::string_view body,
                                                                    std::stop_token stop) const {
  // on_body dereferences the callback pointer, so it must point at something; an empty function
  // tests false there and is not called.
  static const HttpsChunkCallback no_progress;
  return perform(*env_, request, body, no_progress, std::move(stop));
}

}  // namespace tavik
