// The points-claim hand-off. A claim deep link ("qen-tavik-desktop://claim?token=...") leaves its
// token in the pending slot; once the Core is up a worker opens the browser on the site's
// hand-off page with a loopback callback address, waits (at most 90 s, or until stopped) for the
// browser to come back with a nonce and a ticket, and posts a signed completion to the site.
// The callback listener accepts only "GET /claim?..." carrying the pending token (compared in
// constant time); anything else gets a 400 and the wait goes on. The token is never logged.
// The outcome is one "points_install_claim" diagnostic event. Run the hand-off off the main thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "records/diagnostics.h"
#include "site/site.h"

namespace tavik {

inline constexpr std::string_view kClaimLinkPrefix = "qen-tavik-desktop://claim";
inline constexpr std::size_t kClaimValueMinBytes = 16;
inline constexpr std::size_t kClaimRequestLimit = 4096;

struct ClaimCallback {
  std::string token;
  std::string nonce;
  std::string ticket;
};

// The token of a claim deep link: the first "token" value longer than 15 bytes after decoding.
std::optional<std::string> parse_claim_deep_link(std::string_view argument);
// %XX gives that byte, "+" a space, any other "%" stays; the result read as UTF-8 with replacement.
std::string percent_decode_query_value(std::string_view text);
// Letters, digits and "-._~" stay; every other byte becomes %XX (upper case).
std::string percent_encode_query_value(std::string_view text);
// The query after the first "?": token, nonce and ticket (later pairs replace earlier ones),
// each longer than 15 bytes; else nothing.
std::optional<ClaimCallback> parse_claim_callback_query(std::string_view target);

// The one pending token of the application. Any thread.
class PendingClaimToken {
 public:
  void store(std::string token);
  std::optional<std::string> take();
  // Puts the token back only when the slot is empty (a newer link wins).
  void restore(std::string token);
  std::optional<std::string> peek() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
};

struct ClaimTiming {
  std::chrono::milliseconds deadline{90'000};
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds read_timeout{5'000};
};

struct ClaimServices {
  SiteServices site;
  // Hands the hand-off address to the system browser; a failure is the user sentence.
  std::function<std::expected<void, std::string>(const std::string& url)> open_browser;
  ClaimTiming timing;
};

// "http://127.0.0.1:<port>/claim".
std::string claim_callback_address(unsigned port);
std::string claim_handoff_address(std::string_view base, std::string_view callback, std::string_view token);
// The compact completion body, members in byte order of their names.
std::string install_claim_request_body(const ClaimCallback& callback, std::string_view app_version,
                                       std::string_view device_id, std::string_view mac);

// The whole hand-off; appends its event and also returns it.
DiagnosticEvent run_install_claim_handoff(const AppHandle& app, PendingClaimToken& slot, const ClaimServices& services,
                                          std::stop_token stop = {});

}  // namespace tavik
