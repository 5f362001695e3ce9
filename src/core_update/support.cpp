/*
 * Replaces a small text file through write_file_atomically, under a temporary name that carries
 * the process id, and passes a failure back as plain text.
 */
#include "core_update/support.h"

#include <unistd.h>

#include "support/atomic_file.h"
#include "support/utf8.h"

namespace tavik {

std::expected<void, std::string> write_synced_then_rename(const std::filesystem::path& path, std::string_view text) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "state";
  AtomicWriteOptions options;
  options.temporary_name = "." + name + "." + std::to_string(::getpid()) + ".tmp";
  // The caller makes the parent directory first, as save_core_update_state does.
  options.create_parent = false;
  if (auto written = write_file_atomically(path, text, options); !written) {
    return std::unexpected(std::move(written.error().message));
  }
  return {};
}

}  // namespace tavik
