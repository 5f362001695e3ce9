/*
 * Carries one hook call between the process and the proxy function, with process_entry_io
 * supplying the real descriptors. The argument and input checks all come before the single proxy
 * call, and output is written only after it has returned a result.
 */
#include "hook_proxy/proxy_entry.h"

#include <unistd.h>

#include <cerrno>

#include "hook_proxy/text.h"
#include "support/capped_read.h"

namespace tavik::hook_proxy {
namespace {

std::optional<std::string> read_stdin_capped(std::size_t cap) {
  // Cutting off is no error here: the caller asks for one byte more than it accepts and judges by
  // the size.
  auto data = read_fd_capped(STDIN_FILENO, cap, CapOverflow::Truncate);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// A write may take only part of the text, so the rest is offered again. A return of zero counts as
// failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

EntryIo process_entry_io() { return EntryIo{read_stdin_capped, write_all}; }

bool is_hook_proxy_invocation(const std::vector<std::string_view>& args) {
  return args.size() >= 2 && args[1] == kHookProxyFlag;
}

int run_hook_proxy_mode(const std::vector<std::string_view>& args, const EntryIo& io,
                        const HookProxyFunction& proxy) {
  if (args.size() != 3) return HOOK_PROXY_EXIT_FAILURE;
  const std::string_view config = args[2];
  if (!is_valid_utf8(config) || config.size() > kMaxConfigBytes) return HOOK_PROXY_EXIT_FAILURE;
  // An input of 1048576 bytes passes; a 1048577th byte shows that it is too long without reading
  // the rest.
  const auto input = io.read_input(kMaxInputBytes + 1);
  if (!input || input->size() > kMaxInputBytes) return HOOK_PROXY_EXIT_FAILURE;
  const auto output = proxy(config, decode_utf8_lossy(*input));
  if (!output) return HOOK_PROXY_EXIT_FAILURE;
  // Writes go straight to the descriptors: nothing is buffered, so there is nothing left to flush.
  if (!output->stdout_text.empty() && !io.write(STDOUT_FILENO, output->stdout_text)) return HOOK_PROXY_EXIT_FAILURE;
  if (!output->stderr_text.empty() && !io.write(STDERR_FILENO, output->stderr_text)) return HOOK_PROXY_EXIT_FAILURE;
  return output->exit_code;
}

}  // namespace tavik::hook_proxy
