// `run_hook_proxy`: one hook event from an agent to the Core daemon and back. A configuration that
// fails its checks gives no result (the entry point exits 125); after that every failure gives the
// fail-safe answer. Single-threaded; starts no thread or process; reads only the two daemon files.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "hook_proxy/daemon_exchange.h"
#include "hook_proxy/decision_mapping.h"

namespace tavik::hook_proxy {

inline constexpr std::chrono::milliseconds kMinExchangeBudget{50};
inline constexpr std::chrono::seconds kMaxExchangeBudget{5};

// Half the configured timeout, held between the two bounds.
std::chrono::nanoseconds exchange_budget(double timeout_seconds);

std::optional<HookProxyOutput> run_hook_proxy(std::string_view config_text, std::string_view payload,
                                              const ExchangeSeams& seams = {});

}  // namespace tavik::hook_proxy
