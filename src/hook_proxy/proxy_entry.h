// The hook-proxy mode of the executable, after the mode flag matched: argument checks, the capped
// read of standard input, lenient decoding, one call of the proxy, and the output writes. Every
// failure of the mode itself is exit 125 with nothing written. Reading and writing go through
// `EntryIo` so the checks can be exercised without a process.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook_proxy/decision_mapping.h"

namespace tavik::hook_proxy {

inline constexpr std::string_view kHookProxyFlag = "__tavik-hook-proxy";
inline constexpr int HOOK_PROXY_EXIT_FAILURE = 125;
inline constexpr std::size_t kMaxConfigBytes = 131072;
inline constexpr std::size_t kMaxInputBytes = 1048576;

struct EntryIo {
  // Standard input to its end, at most `cap` bytes; nothing on a read error.
  std::function<std::optional<std::string>(std::size_t cap)> read_input;
  // Writes all of the text to descriptor 1 or 2; false on failure.
  std::function<bool(int fd, std::string_view text)> write;
};
EntryIo process_entry_io();

using HookProxyFunction = std::function<std::optional<HookProxyOutput>(std::string_view, std::string_view)>;

// True when the process arguments select the hook-proxy mode.
bool is_hook_proxy_invocation(const std::vector<std::string_view>& args);

// The exit code of the mode; `args` are all process arguments, the program path first.
int run_hook_proxy_mode(const std::vector<std::string_view>& args, const EntryIo& io,
                        const HookProxyFunction& proxy);

}  // namespace tavik::hook_proxy
