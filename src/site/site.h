// What the two requests to the maker's site share: its base address (the TAVIK_SITE_ORIGIN build
// setting), the reply reader, and the services a request needs (the HTTPS client, the key, the
// device-id sources), each a seam whose default is the real one. Blocking: worker threads only.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <stop_token>
#include <string_view>

#include "platform/app_handle.h"
#include "platform/net/https_client.h"
#include "site/identity.h"

namespace tavik {

std::string maker_site_base_url();

struct CompleteResponse {
  bool success = false;
};

// The body as an object with the boolean member "success" (others ignored); else a text that
// begins "Failed to read JSON: ".
std::expected<CompleteResponse, std::string> read_complete_response(std::string_view body);

struct SiteServices {
  std::string base_url = maker_site_base_url();
  std::string app_version;  // the Desktop's version
  std::string compiled_key{compiled_attestation_key()};
  DeviceIdSources device;
  std::shared_ptr<const HttpsClient> http;  // null: the libcurl client over the application's environment
  std::chrono::milliseconds request_timeout{15000};
};

inline constexpr std::size_t kSiteReplyLimit = 1'048'576;

// POSTs the JSON body (redirects not followed, the reply capped); a transport failure or a
// status of 400 and above is a sentence naming the address.
std::expected<HttpsResponse, std::string> post_to_site(const AppHandle& app, const SiteServices& services,
                                                       const std::string& url, const std::string& body,
                                                       std::stop_token stop);

// The sentence for a reply status of 400 or above.
std::string site_status_error(long status, const std::string& url);

}  // namespace tavik
