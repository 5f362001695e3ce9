/*
 * Decides whether a folder is exactly what an install put there, so that a caller can replace or
 * delete it without losing anything else. The manifest inside the folder is parsed line by line
 * into entries, and one bad line rejects the whole manifest. The check then goes both ways: first
 * from the entries to the disk, for missing or changed files, then from the disk back to the
 * entries, for additions. The formatter writes the same text form that the parser reads, so the
 * two must change together. Refusals come back as sentences, not error codes.
 */
#include "desktop_update/install_manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <set>

#include "support/atomic_file.h"
#include "support/self_executable.h"
#include "support/sha256.h"

namespace tavik {

namespace fs = std::filesystem;

namespace {

// 4 << 20 is 4,194,304 bytes; the size is tested before any line is read into memory.
constexpr std::uint64_t kMaxManifestBytes = 4 << 20;

std::unexpected<std::string> not_ours(const fs::path& folder, const std::string& why) {
  return std::unexpected("The folder " + folder.string() + " is not replaced: " + why);
}

// Takes "link <path>" or "file <size> <64 hex digits> <path>". The path is the rest of the line,
// so it may contain spaces.
std::optional<InstallManifestEntry> parse_entry(std::string_view line) {
  InstallManifestEntry entry;
  if (line.starts_with("link ")) {
    entry.link = true;
    entry.path = std::string(line.substr(5));
    return entry.path.empty() ? std::nullopt : std::optional(entry);
  }
  if (!line.starts_with("file ")) return std::nullopt;
  line.remove_prefix(5);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(line.data(), line.data() + space, entry.size);
  // The number must reach right up to the space: "12x" stops at the x and is refused, as is an
  // empty size.
  if (ec != std::errc() || end != line.data() + space) return std::nullopt;
  line.remove_prefix(space + 1);
  // 64 digits, a space and at least one path character make 66. The length test comes first so
  // that line[64] exists.
  if (line.size() < 66 || line[64] != ' ') return std::nullopt;
  entry.sha256 = std::string(line.substr(0, 64));
  if (entry.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  entry.path = std::string(line.substr(65));
  return entry;
}

// A listed path is relative, without "." or ".." parts.
bool plain_relative(const std::string& path) {
  // An absolute path would replace the folder it is joined to, and ".." would climb out of it.
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (const auto& part : fs::path(path)) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

}  // namespace

std::expected<InstallManifest, std::string> read_install_manifest(const fs::path& folder) {
  const fs::path file = folder / kInstallManifestPath;
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) {
    return not_ours(folder, "it holds no install manifest of QEN Tavik Desktop (it may be a build folder or a "
                            "folder shared with other programs).");
  }
  // When the size cannot be read, file_size returns the largest uintmax_t, so that case is refused
  // here too.
  if (fs::file_size(file, ec) > kMaxManifestBytes || ec) return not_ours(folder, "its install manifest is too large.");
  std::ifstream in(file, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || line != kInstallManifestFirstLine) {
    return not_ours(folder, "its install manifest is not one this version reads.");
  }
  InstallManifest manifest;
  if (!std::getline(in, line) || !line.starts_with("product ")) {
    return not_ours(folder, "its install manifest names no product.");
  }
  manifest.product = line.substr(8);
  if (manifest.product != kInstallManifestProduct) {
    return not_ours(folder, "its install manifest belongs to another product.");
  }
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto entry = parse_entry(line);
    if (!entry || !plain_relative(entry->path)) return not_ours(folder, "its install manifest cannot be read.");
    manifest.entries.push_back(std::move(*entry));
  }
  return manifest;
}

std::string format_install_manifest(const std::vector<InstallManifestEntry>& entries) {
  std::string text = std::string(kInstallManifestFirstLine) + "\nproduct " + kInstallManifestProduct + "\n";
  for (const auto& e : entries) {
    text += e.link ? "link " + e.path + "\n" : "file " + std::to_string(e.size) + " " + e.sha256 + " " + e.path + "\n";
  }
  return text;
}

// Looks only at the entries, not the disk. A link under a needed name does not count.
std::expected<void, std::string> check_manifest_holds_application(const InstallManifest& manifest,
                                                                  const std::string& front) {
  for (const std::string& needed : {front, std::string(kDesktopCompanionPath), std::string(kDesktopLibraryPath)}) {
    const bool listed = std::any_of(manifest.entries.begin(), manifest.entries.end(),
                                    [&](const InstallManifestEntry& e) { return !e.link && e.path == needed; });
    if (!listed) return std::unexpected("its install manifest does not list " + needed + ", which the application needs to start.");
  }
  return {};
}

std::expected<void, std::string> check_application_folder(const fs::path& folder, std::stop_token stop) {
  auto manifest = read_install_manifest(folder);
  if (!manifest) return std::unexpected(manifest.error());

  // What the manifest accounts for: its entries, the manifest itself and the folders above them.
  std::set<std::string> listed;
  std::set<std::string> folders;
  auto add_parents = [&](const std::string& path) {
    // "a/b/c" adds "a/b" and "a", then the parent is empty and the loop ends. This needs a
    // relative path: the parent of "/" is "/" again.
    for (fs::path p = fs::path(path).parent_path(); !p.empty(); p = p.parent_path()) folders.insert(p.string());
  };
  for (const auto& e : manifest->entries) {
    listed.insert(e.path);
    add_parents(e.path);
  }
  // The walk below meets the manifest itself, so it must count as listed even if no entry names
  // it.
  listed.insert(kInstallManifestPath);
  add_parents(kInstallManifestPath);

  for (const auto& e : manifest->entries) {
    const fs::path at = folder / e.path;
    struct stat st {};
    // lstat, not stat: a file swapped for a link to identical content must still fail.
    if (::lstat(at.c_str(), &st) != 0) return not_ours(folder, e.path + ", which the install put there, is missing.");
    if (e.link) {
      if (!S_ISLNK(st.st_mode)) return not_ours(folder, e.path + " is no longer the link the install made.");
      // The manifest records no link target, so only the type is compared.
      continue;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size) {
      return not_ours(folder, e.path + " was changed since the install.");
    }
    auto digest = sha256_file_hex(at, stop);
    if (!digest || *digest != e.sha256) return not_ours(folder, e.path + " was changed since the install.");
  }

  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return not_ours(folder, "it cannot be read: " + ec.message() + ".");
  for (const auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return not_ours(folder, "it cannot be read: " + ec.message() + ".");
    const std::string relative = it->path().lexically_relative(folder).string();
    // is_directory follows links, so a link to a folder is ruled out here and must be listed by
    // its own name.
    const bool is_folder = it->is_directory(ec) && !it->is_symlink(ec);
    // A folder passes only as the parent of something listed, so even an extra empty one causes a
    // refusal.
    if (is_folder ? folders.contains(relative) : listed.contains(relative)) continue;
    return not_ours(folder, "it holds " + relative +
                                ", which the install did not put there (a file of the user's is never deleted).");
  }
  return {};
}

}  // namespace tavik
