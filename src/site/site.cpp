/*
 * Sends a signed body to the site and reads its answer, in two separate steps. post_to_site deals
 * with transport and error statuses, and read_complete_response with the JSON. Callers still have
 * to judge a status below 400 and the success value themselves.
 */
#include "site/site.h"

#include <nlohmann/json.hpp>

namespace tavik {

std::string maker_site_base_url() { return TAVIK_SITE_ORIGIN; }

// A success of false is a valid reading, not an error. The type is strict: 1 or "true" is refused.
// The parser throws on malformed text, and the catch turns that into an error value.
std::expected<CompleteResponse, std::string> read_complete_response(std::string_view body) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return std::unexpected("Failed to read JSON: " + std::string(e.what()));
  }
  if (!value.is_object()) return std::unexpected(std::string("Failed to read JSON: the reply is not an object"));
  auto it = value.find("success");
  if (it == value.end()) return std::unexpected(std::string("Failed to read JSON: missing field `success`"));
  if (!it->is_boolean()) return std::unexpected(std::string("Failed to read JSON: `success` is not a boolean"));
  return CompleteResponse{it->get<bool>()};
}

std::expected<HttpsResponse, std::string> post_to_site(const AppHandle& app, const SiteServices& services,
                                                       const std::string& url, const std::string& body,
                                                       std::stop_token stop) {
  std::shared_ptr<const HttpsClient> client = services.http;
  // Without an injected client, each call makes its own from the application's environment.
  if (!client) client = std::make_shared<CurlHttpsClient>(app.environment());
  HttpsRequest request;
  request.url = url;
  request.max_bytes = kSiteReplyLimit;
  // Connecting and the whole exchange share one limit, so a slow connect uses up time for the
  // reply.
  request.connect_timeout = services.request_timeout;
  request.total_timeout = services.request_timeout;
  auto reply = client->post_json(request, body, std::move(stop));
  if (!reply) {
    // This case gets its own sentence because the exchange itself worked and only the size was
    // refused.
    if (reply.error().code == "too_large") return std::unexpected(std::string("The reply from the site is too large."));
    return std::unexpected("error sending request for url (" + url + "): " + reply.error().message);
  }
  if (reply->status >= 400) return std::unexpected(site_status_error(reply->status, url));
  return std::move(*reply);
}

// Splits at 500: 404 reads "client error" and 503 "server error". Lower statuses must not be
// passed, since they would also read as client errors.
std::string site_status_error(long status, const std::string& url) {
  std::string kind = status >= 500 ? "server error" : "client error";
  return "HTTP status " + kind + " (" + std::to_string(status) + ") for url (" + url + ")";
}

}  // namespace tavik
