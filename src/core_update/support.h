// Small shared helpers of the managed-runtime and update code: the hex checks, capped regular-file
// read and file digest from support, and the synced temporary-file-and-rename write with the
// process id in the temporary name. No state; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/capped_read.h"
#include "support/hex.h"
#include "support/sha256.h"

namespace tavik {

// Writes `text` to ".<name>.<pid>.tmp" beside `path` ("state" for a missing or non-UTF-8 name),
// syncs it to storage and renames it over `path`. The parent must exist. Errors: the system's text.
std::expected<void, std::string> write_synced_then_rename(const std::filesystem::path& path, std::string_view text);

}  // namespace tavik
