// Our updater for the Desktop's own signed releases: the feed (JSON over HTTPS), the download
// into a file with a per-chunk callback, the minisign check of that file against the configured
// key (before anything is unpacked), and the install: only into an application folder that our
// install manifest describes exactly, streamed into a synced sibling staging folder and swapped in
// whole (folder_swap.h), with the previous folder kept until the new version has started. Blocks
// the calling thread; never call it on the main thread. Every failure is a sentence, never a throw.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_update/folder_swap.h"
#include "platform/net/https_client.h"
#include "platform/posix/signature.h"
#include "support/start_watch.h"
#include "support/unique_fd.h"

namespace tavik {

inline constexpr const char* kDesktopFeedPath = "/api/tavik/desktop/updater/latest.json";
// An install that ended because the application is quitting: the running version stays.
inline constexpr const char* kInstallStopped = "The install was stopped because QEN Tavik is quitting.";

// Where the download's folder lies: in the user's own data folder (where a link the user made to
// a folder of their own is theirs to make), or in the shared temporary folder (where the name can
// be taken first by anyone: a folder there that is not this user's own is passed over for a fresh
// one).
enum class WorkDirPlace { OwnDataFolder, SharedTemporary };

struct DesktopUpdaterSettings {
  std::string feed_url;                   // the chosen channel's feed
  std::string public_key;                 // the build's key: the .pub file's text in base64, or the bare key
  std::string platform_key;               // "linux-x86_64"
  std::string current_version;
  std::filesystem::path install_dir;      // the application directory (the executable's)
  std::string executable_name = "qen-tavik-desktop";
  std::filesystem::path work_dir;         // where the download is kept while it is checked
  WorkDirPlace work_place = WorkDirPlace::OwnDataFolder;
  std::uint64_t max_feed_bytes = 1 << 20;
  std::uint64_t max_artifact_bytes = 512ull << 20;
  FolderRenames renames = system_folder_renames();
  // Told each entry's name as the unpack writes it (tests use it to act in the middle of an install).
  std::function<void(std::string_view name)> unpack_observer;
};

struct DesktopUpdateOffer {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;  // the .minisig text, base64-encoded
};

// Why a check failed: the text for the log, and whether the feed's host could not be reached at
// all (the user is told to look at the connection only then).
struct DesktopCheckFailure {
  // Implicit: every other failure is a plain text.
  DesktopCheckFailure(std::string text, bool host_unreachable = false)
      : text(std::move(text)), host_unreachable(host_unreachable) {}
  std::string text;
  bool host_unreachable = false;
};

// Nothing newer (nullopt), an offer, or the failure.
using DesktopCheckAnswer = std::expected<std::optional<DesktopUpdateOffer>, DesktopCheckFailure>;

// "linux-" and the machine word.
std::string desktop_platform_key();
// The stable feed URL with its channel query set to "stable" or "beta".
std::string desktop_feed_url_for_channel(std::string_view stable_feed_url, bool stable);

// Reads a feed document: an offer when it names a version newer than `current_version` and an
// entry for `platform_key`; nothing when the version is not newer; a text for anything malformed.
DesktopCheckAnswer parse_desktop_feed(std::string_view body, std::string_view current_version,
                                      std::string_view platform_key);

// The configured key, or "No update key is configured, so updates cannot be installed.".
std::expected<TrustedKey, std::string> parse_updater_public_key(std::string_view setting);

// Checks the open download against the base64 .minisig text with the key; a requested stop ends
// the check (the file is up to max_artifact_bytes) with kInstallStopped; any failure is a sentence.
std::expected<void, std::string> verify_update_signature(int file, std::string_view signature_base64,
                                                         const TrustedKey& key, std::stop_token stop = {});

struct InstalledUpdate {
  std::filesystem::path install_dir;
  std::filesystem::path previous_dir;
  std::filesystem::path executable;
  std::string note;  // empty, or what went wrong after the new version was in place (for the log)
  std::string version;  // the offer's, once the install knows which offer it installed
  // The new version's start record, written at the swap and held locked (support/start_watch.h)
  // until the restart hands it to the new version's front; invalid: the start goes unwatched.
  std::shared_ptr<const UniqueFd> start_record = std::make_shared<const UniqueFd>();
};

// Refuses unless the application folder is exactly what our install put there; streams the
// verified archive into a sibling staging folder (its owner record written first), checks that it
// holds the executable and a complete manifest of its own that lists what the application needs
// to start, checks the application folder exactly once more, writes the start record, then swaps
// it in (a failed swap takes the record away). The previous folder stays beside it. `stop` is looked at between the steps and inside the long ones (per
// entry, per hashed block): a requested stop ends with kInstallStopped, the staging folder gone.
std::expected<InstalledUpdate, std::string> install_update_archive(int verified_archive,
                                                                   const DesktopUpdaterSettings& settings,
                                                                   std::stop_token stop = {});
// Puts the previous directory back (after a failed start) and takes the start record away; the
// failed one is removed.
std::expected<void, std::string> roll_back_installed_update(const InstalledUpdate& installed,
                                                            const FolderRenames& renames = system_folder_renames());

// The folder the version before this process ran from (the previous directory of an update that
// restarted into it, or the failed directory of an update the front undid), when it is the
// application directory's own sibling and carries our manifest; removes it. Whether something
// was removed. Called once this version has started (its window or tray is up).
// A directory that is not exactly an install, or that a running program started from, is left,
// with the reason in `kept`.
bool complete_pending_desktop_update(std::optional<std::string> previous_variable,
                                     const std::filesystem::path& install_dir, std::string* kept = nullptr);

// The downloads ("update-<pid>.tar.gz" and its ".minisig") that processes other than `self` left
// in `work_dir` when `alive` says they are gone. Only a `work_dir` that is itself a folder of this
// user's own is swept, never through a link. The number removed.
std::size_t remove_abandoned_downloads(const std::filesystem::path& work_dir, pid_t self,
                                       const std::function<bool(pid_t)>& alive);

// Percent of the download: total * 100 (saturating) / announced, capped at 99.
std::uint8_t download_percent(std::uint64_t downloaded, std::uint64_t announced);

// The download: its name in work_dir (the caller removes it) and the descriptor it was written
// through, from which it is checked and unpacked, so nothing opens it again by name.
struct DownloadedUpdate {
  std::filesystem::path path;
  UniqueFd file;
  // The fresh folder made for this download alone, removed with it (empty: none).
  std::filesystem::path fresh_dir;
};

// The folder a download is created in, open, and its path.
struct WorkDir {
  UniqueFd dir;
  std::filesystem::path path;
  bool fresh = false;  // made for this download alone
};

// work_dir, made a folder that only this user can enter and write (created so, or narrowed to
// that when it is already this user's own folder), open as a descriptor to create the download
// in. In the user's data folder a link to a folder of this user's own is followed, and that
// folder's mode left as the user set it; another user's folder is refused. In the shared
// temporary folder a name that is not this user's own folder (a link, another user's folder) is
// left alone and a fresh private folder beside it used.
std::expected<WorkDir, std::string> open_private_work_dir(const std::filesystem::path& work_dir,
                                                          WorkDirPlace place = WorkDirPlace::OwnDataFolder);

class DesktopUpdater {
 public:
  DesktopUpdater(DesktopUpdaterSettings settings, const HttpsClient& client)
      : settings_(std::move(settings)), client_(&client) {}

  const DesktopUpdaterSettings& settings() const { return settings_; }
  DesktopCheckAnswer check(std::stop_token stop = {}) const;
  // The artifact, stored in a file of work_dir; a status outside 200..299 is "Download request
  // failed with status: ...".
  std::expected<DownloadedUpdate, std::string> download(const DesktopUpdateOffer& offer,
                                                        const HttpsChunkCallback& on_chunk,
                                                        std::stop_token stop = {}) const;
  std::expected<void, std::string> verify(const DownloadedUpdate& file, const DesktopUpdateOffer& offer,
                                          std::stop_token stop = {}) const;
  std::expected<InstalledUpdate, std::string> install(const DownloadedUpdate& verified,
                                                      std::stop_token stop = {}) const;

 private:
  DesktopUpdaterSettings settings_;
  const HttpsClient* client_;
};

}  // namespace tavik
