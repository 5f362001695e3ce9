/*
 * Sends one JSON POST per call on a fresh libcurl handle and returns the status and body, or a
 * sentence saying why the transfer failed. While curl_easy_perform blocks, libcurl calls back into
 * collect, which gathers the reply in a sink on the stack, and into stop_requested, which polls
 * the stop token. Calls share nothing but the one-time global set-up, which has to come before the
 * first handle is made.
 */
#include "platform/net/http_client.h"

#include <mutex>

#include <curl/curl.h>

namespace tavik {
namespace {

struct ReplySink {
  std::string body;
  bool too_large = false;
};

// Taking fewer bytes than were handed over makes libcurl end the transfer with a write error. With
// 1,000,000 bytes stored, a chunk of 60,000 would pass the limit of 1,048,576, so none of it is
// kept.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  std::size_t n = size * count;
  // curl does not cap a reply without Content-Length itself: stop reading past the limit.
  if (sink->body.size() + n > kHttpReplyLimit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// A non-zero result makes libcurl abort; a default-made token never asks for a stop.
int stop_requested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class CurlHttpClient final : public HttpClient {
 public:
  std::expected<HttpResponse, std::string> post_json(const std::string& url, const std::string& body,
                                                     std::chrono::milliseconds timeout,
                                                     std::stop_token stop) override {
    global_init_once();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return std::unexpected(std::string("The HTTP client could not be created."));
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
    ReplySink sink;
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs, which do not suit a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps this pointer without copying the bytes, so body must stay unchanged until
    // perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // libcurl calls the progress function, and so sees a stop request, only while NOPROGRESS is
    // off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_requested);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
    CURLcode code = curl_easy_perform(h);
    // Tested before code, since the abort from collect would otherwise be reported as a plain
    // write error.
    if (sink.too_large) return std::unexpected(std::string("The reply from the site is too large."));
    if (code != CURLE_OK) {
      std::string text = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
      return std::unexpected("error sending request for url (" + url + "): " + text);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{status, std::move(sink.body)};
  }
};

}  // namespace

std::unique_ptr<HttpClient> make_curl_http_client() { return std::make_unique<CurlHttpClient>(); }

std::string http_status_error(long status, const std::string& url) {
  std::string kind = status >= 500 ? "server error" : "client error";
  return "HTTP status " + kind + " (" + std::to_string(status) + ") for url (" + url + ")";
}

}  // namespace tavik
