// The install manifest: the file share/qen-tavik-desktop/install-manifest that every install of
// the application (scripts/install, cmake --install, the release archive) writes into the
// application folder, naming the product and every file it put there with its size and SHA-256.
// The self-update replaces only a folder that this manifest describes exactly, so a build folder,
// a shared prefix such as ~/.local, or a folder where the user keeps a file of their own is never
// moved or deleted. Stateless; any thread; reads the disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "support/install_layout.h"

namespace tavik {

inline constexpr const char* kInstallManifestProduct = "org.qen.tavik.desktop";
// The desktop library beside the front (the companion finds it through its run path).
inline constexpr const char* kDesktopLibraryPath = "libqen-tavik-desktop.so";

struct InstallManifestEntry {
  std::string path;  // relative to the application folder
  bool link = false;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct InstallManifest {
  std::string product;
  std::vector<InstallManifestEntry> entries;
};

// The manifest of the folder when it holds ours (first line and product), else the reason.
std::expected<InstallManifest, std::string> read_install_manifest(const std::filesystem::path& folder);

// The manifest's text for `entries` (tests and the release tools write it the way the install does).
std::string format_install_manifest(const std::vector<InstallManifestEntry>& entries);

// Whether the folder is exactly one installed application: our manifest, every file it lists in
// place with its size and digest, and nothing else (no file, link or folder it does not account
// for). The error is one sentence naming what is wrong, for the diagnostic log.
// Hashing looks at `stop` before each block; a requested stop ends the check as a failure.
std::expected<void, std::string> check_application_folder(const std::filesystem::path& folder,
                                                          std::stop_token stop = {});

// Whether the manifest lists, as files, what the application needs to start: the front
// (`front`, relative to the folder), the desktop companion and the desktop library. The error
// names the first one missing.
std::expected<void, std::string> check_manifest_holds_application(const InstallManifest& manifest,
                                                                  const std::string& front);

}  // namespace tavik
