/*
 * Turns one hook event into the agent's output: the configuration is parsed, the token and state
 * files are read from its home, the payload is posted to the daemon, and the reply is mapped for
 * the harness. Inside, a step hands on either its value or a ProxyError, and the first error ends
 * the exchange. run_hook_proxy drops the error's detail and answers with fail_safe_output instead.
 */
#include "hook_proxy/hook_proxy.h"

#include <algorithm>

#include "hook_proxy/daemon_files.h"
#include "hook_proxy/event_names.h"
#include "hook_proxy/fail_safe.h"
#include "hook_proxy/proxy_config.h"

namespace tavik::hook_proxy {
namespace {

struct DaemonFiles {
  std::string token;
  DaemonState state;
};

// Both files live in the home: it is opened and checked once, and each file is read through it.
std::expected<DaemonFiles, ProxyError> read_daemon_files(const std::string& tavik_home) {
  auto home = OwnerOnlyDirectory::open(tavik_home);
  if (!home) return std::unexpected(home.error());
  auto token_text = home->read_text_file(kDaemonAuthTokenFileName, kTokenFileLimit);
  if (!token_text) return std::unexpected(token_text.error());
  // A token that fails its check ends the reading here, before the state file is read.
  auto token = check_daemon_token(std::move(*token_text));
  if (!token) return std::unexpected(token.error());
  auto state_text = home->read_text_file(kDaemonStateFileName, kStateFileLimit);
  if (!state_text) return std::unexpected(state_text.error());
  auto state = parse_daemon_state(*state_text);
  if (!state) return std::unexpected(state.error());
  return DaemonFiles{std::move(*token), std::move(*state)};
}

// The daemon's answer body, or the reason there is none.
std::expected<std::string, ProxyError> exchange(const ProxyConfig& config, std::string_view payload,
                                                const ExchangeSeams& seams) {
  const auto files = read_daemon_files(config.tavik_home);
  if (!files) return std::unexpected(files.error());
  // Both names refer into `files`, which lives until the post below has returned.
  const auto& [token, state] = *files;
  const auto addresses = daemon_socket_addrs(state.host, state.port);
  if (addresses.empty()) {
    return std::unexpected(ProxyError{"daemon_host_unsupported", "The daemon is not on a loopback address."});
  }
  const HookRequest request{state.host, state.port, config.harness, token, payload};
  return post_hook_event_to_daemon(addresses, request, exchange_budget(config.timeout_seconds), seams);
}

}  // namespace

// The clamp works on doubles and comes before the cast, so a large product cannot overflow the
// integer. A timeout of 4 s gives 2 s; 0.05 s would give 25 ms and is raised to 50 ms; 120 s would
// give 60 s and is cut to 5 s.
std::chrono::nanoseconds exchange_budget(double timeout_seconds) {
  const double half_ns = timeout_seconds * 0.5 * 1e9;
  const double lo = std::chrono::duration_cast<std::chrono::nanoseconds>(kMinExchangeBudget).count();
  const double hi = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxExchangeBudget).count();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::clamp(half_ns, lo, hi)));
}

std::optional<HookProxyOutput> run_hook_proxy(std::string_view config_text, std::string_view payload,
                                              const ExchangeSeams& seams) {
  const auto config = parse_proxy_config(config_text);
  if (!config) return std::nullopt;
  const auto body = exchange(*config, payload, seams);
  // From here on the harness is known, so a failure can still be answered in a form meant for it.
  if (!body) return fail_safe_output(payload, config->harness);
  // A body that is not a JSON object is an unusable answer like any other.
  auto output = hook_output_from_daemon_reply_text(*body, config->harness, hook_event_name_from_payload(payload));
  if (!output) return fail_safe_output(payload, config->harness);
  return output;
}

}  // namespace tavik::hook_proxy
