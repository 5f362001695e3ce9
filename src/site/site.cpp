#include "site/site.h"

#include <nlohmann/json.hpp>

namespace tavik {

std::string maker_site_base_url() { return TAVIK_SITE_ORIGIN; }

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

std::expected<HttpResponse, std::string> post_to_site(const SiteServices& services, const std::string& url,
                                                      const std::string& body, std::stop_token stop) {
  std::shared_ptr<HttpClient> client = services.http;
  if (!client) client = make_curl_http_client();
  auto reply = client->post_json(url, body, services.request_timeout, stop);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status >= 400) return std::unexpected(http_status_error(reply->status, url));
  return reply;
}

}  // namespace tavik
