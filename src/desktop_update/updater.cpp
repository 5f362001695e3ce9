#include "desktop_update/updater.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <limits>

#include "desktop_update/archive.h"
#include "desktop_update/install_manifest.h"
#include "desktop_update/status.h"
#include "platform/posix/abandoned_files.h"
#include "support/atomic_file.h"
#include "support/json.h"

namespace tavik {

namespace fs = std::filesystem;

std::string desktop_platform_key() {
  struct utsname u {};
  std::string machine = ::uname(&u) == 0 ? u.machine : "x86_64";
  return "linux-" + machine;
}

std::string desktop_feed_url_for_channel(std::string_view stable_feed_url, bool stable) {
  std::string url(stable_feed_url);
  const std::string_view from = "channel=stable";
  if (!stable) {
    if (auto at = url.find(from); at != std::string::npos) url.replace(at, from.size(), "channel=beta");
  }
  return url;
}

namespace {

std::expected<std::string, std::string> required_text(const JsonNode* node, std::string_view what) {
  if (node == nullptr || node->kind != JsonNode::Kind::String || node->text.empty()) {
    return std::unexpected("The update feed has no valid " + std::string(what) + ".");
  }
  return node->text;
}

std::optional<std::vector<std::uint8_t>> base64_bytes(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace

DesktopCheckAnswer parse_desktop_feed(std::string_view body, std::string_view current_version,
                                      std::string_view platform_key) {
  static constexpr FieldSpec kFeed[4] = {
      {"version", Presence::Required},
      {"notes", Presence::Optional},
      {"pub_date", Presence::Optional},
      {"platforms", Presence::Required},
  };
  static constexpr FieldSpec kEntry[2] = {{"url", Presence::Required}, {"signature", Presence::Required}};
  auto doc = read_json_document(body);
  if (!doc) return std::unexpected(std::string("The update feed is not valid JSON."));
  auto fields = read_record_fields(*doc, kFeed, RecordForms::ObjectOnly);
  if (!fields) return std::unexpected(std::string("The update feed is not a valid update document."));
  DesktopUpdateOffer offer;
  {
    auto version = required_text((*fields)[0], "version");
    if (!version) return std::unexpected(version.error());
    offer.version = *version;
  }
  if (const JsonNode* notes = (*fields)[1]; notes != nullptr && notes->kind == JsonNode::Kind::String) {
    offer.notes = notes->text;
  }
  const JsonNode* platforms = (*fields)[3];
  if (platforms->kind != JsonNode::Kind::Object) {
    return std::unexpected(std::string("The update feed's platforms are not an object."));
  }
  auto candidate = parse_app_version(offer.version);
  if (!candidate) return std::unexpected(std::string("The update feed names a version that cannot be read."));
  auto running = parse_app_version(current_version);
  if (!running) return std::unexpected(std::string("The running version cannot be read."));
  if (!is_newer_app_version(*candidate, *running)) return std::optional<DesktopUpdateOffer>();

  const JsonNode* entry = nullptr;
  for (std::size_t i = 0; i < platforms->keys.size(); ++i) {
    if (platforms->keys[i] == platform_key) {
      if (entry != nullptr) return std::unexpected(std::string("The update feed names this platform twice."));
      entry = &platforms->items[i];
    }
  }
  // A release that is not built for this machine is not an update for it.
  if (entry == nullptr) return std::optional<DesktopUpdateOffer>();
  auto entry_fields = read_record_fields(*entry, kEntry, RecordForms::ObjectOnly);
  if (!entry_fields) return std::unexpected(std::string("The update feed's entry for this platform is not valid."));
  auto url = required_text((*entry_fields)[0], "download address");
  if (!url) return std::unexpected(url.error());
  if (!url->starts_with("https://")) return std::unexpected(std::string("The update feed's download address is not HTTPS."));
  auto signature = required_text((*entry_fields)[1], "signature");
  if (!signature) return std::unexpected(signature.error());
  offer.url = *url;
  offer.signature = *signature;
  return std::optional<DesktopUpdateOffer>(std::move(offer));
}

std::expected<TrustedKey, std::string> parse_updater_public_key(std::string_view setting) {
  const std::string missing = "No update key is configured, so updates cannot be installed.";
  std::string_view text = setting;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return std::unexpected(missing);
  if (auto key = parse_minisign_public_key("", text)) return *key;
  // The .pub file's text in base64: its key is the line after the untrusted comment.
  auto decoded = base64_bytes(text);
  if (!decoded) return std::unexpected(std::string("The configured update key cannot be read."));
  std::string file(decoded->begin(), decoded->end());
  std::size_t start = 0;
  while (start < file.size()) {
    auto nl = file.find('\n', start);
    std::string_view line = std::string_view(file).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && !line.starts_with("untrusted comment:")) {
      if (auto key = parse_minisign_public_key("", line)) return *key;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::unexpected(std::string("The configured update key cannot be read."));
}

std::expected<void, std::string> verify_update_signature(int file, std::string_view signature_base64,
                                                         const TrustedKey& key, std::stop_token stop) {
  auto signature = base64_bytes(signature_base64);
  if (!signature) return std::unexpected(std::string("The update's signature cannot be read."));
  const std::string_view text(reinterpret_cast<const char*>(signature->data()), signature->size());
  auto verified = verify_minisign_descriptor(file, text, {key}, stop);
  if (verified) return {};
  switch (verified.error()) {
    case SignatureFailure::UnknownKey:
      return std::unexpected(std::string("The update is signed with a key this app does not trust."));
    case SignatureFailure::BadSignature:
      return std::unexpected(std::string("The update's signature does not match its contents."));
    case SignatureFailure::Missing:
    case SignatureFailure::Malformed:
      return std::unexpected(std::string("The update's signature is malformed."));
    case SignatureFailure::Stopped:
      return std::unexpected(std::string(kInstallStopped));
    case SignatureFailure::Unreadable:
    case SignatureFailure::LegacyTooLarge:
      break;
  }
  return std::unexpected(std::string("The update's signature could not be checked."));
}

std::uint8_t download_percent(std::uint64_t downloaded, std::uint64_t announced) {
  if (announced == 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = downloaded > kMax / 100 ? kMax : downloaded * 100;
  const std::uint64_t percent = scaled / announced;
  return static_cast<std::uint8_t>(percent > 99 ? 99 : percent);
}

namespace {

bool writable_dir(const fs::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

// A leftover of this process under `what` (a failed earlier attempt, or the folder of the version
// this one replaced by exec, which keeps the pid): removed when it is exactly an install, or when
// it is a staging folder whose owner record (a file, never followed as a link) names this pid,
// the one it was made under; else it is in the way. Never one a running program started from.
bool clear_own_sibling(const fs::path& folder, std::string_view what) {
  const fs::path path = update_sibling(folder, what, ::getpid());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return true;
  if (folder_runs_a_process(path)) return false;
  const auto owner = what == "staging" ? read_folder_owner(path) : std::nullopt;
  if (!(owner && owner->pid == ::getpid()) && !check_application_folder(path)) return false;
  fs::remove_all(path, ec);
  if (owner) remove_owner_record(path);
  return !ec;
}

using Install = std::expected<InstalledUpdate, std::string>;

// The staged folder holds a whole application: the front, a manifest of exactly its files, and
// the companion and library the front needs to start the desktop mode.
std::expected<void, std::string> check_staged_application(const fs::path& staging, const std::string& front,
                                                          std::stop_token stop) {
  std::error_code ec;
  const fs::path new_exe = staging / front;
  if (!fs::is_regular_file(fs::symlink_status(new_exe, ec)) || ::access(new_exe.c_str(), X_OK) != 0) {
    return std::unexpected(std::string("The update does not contain the application."));
  }
  // The new version must be replaceable in turn: it carries a manifest of exactly its files.
  if (auto complete = check_application_folder(staging, stop); !complete) {
    return std::unexpected("The update is not a complete application: " + complete.error());
  }
  auto manifest = read_install_manifest(staging);
  if (!manifest) return std::unexpected("The update is not a complete application: " + manifest.error());
  if (auto holds = check_manifest_holds_application(*manifest, front); !holds) {
    return std::unexpected("The update is not a complete application: " + holds.error());
  }
  return {};
}

}  // namespace

std::expected<InstalledUpdate, std::string> install_update_archive(int verified_archive,
                                                                   const DesktopUpdaterSettings& settings,
                                                                   std::stop_token stop) {
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(settings.install_dir, ec);
  if (ec || dir.empty() || !fs::is_directory(dir, ec)) {
    return std::unexpected(std::string("The application folder could not be found."));
  }
  const fs::path parent = dir.parent_path();
  if (!writable_dir(dir) || !writable_dir(parent)) {
    return std::unexpected(std::string(
        "The application folder cannot be changed by this user (it may belong to a system package)."));
  }
  const auto stopped = [&] { return stop.stop_requested(); };
  // Only a folder that is exactly our install is ever moved: never a build tree, a shared
  // prefix, or a folder where the user keeps files of their own.
  if (auto ours = check_application_folder(dir, stop); !ours) {
    return std::unexpected(stopped() ? std::string(kInstallStopped) : ours.error());
  }
  if (stopped()) return std::unexpected(std::string(kInstallStopped));

  const pid_t self = ::getpid();
  const FolderSwap swap{dir, update_sibling(dir, "staging", self), update_sibling(dir, "previous", self)};
  for (std::string_view what : {"staging", "previous"}) {
    if (!clear_own_sibling(dir, what)) {
      return std::unexpected("The folder " + update_sibling(dir, what, self).string() + " is in the way of the update.");
    }
  }
  const auto owner = read_process_identity(self);
  if (!owner) return std::unexpected(std::string("The update's folder could not be marked as its own."));
  // The record first: from the moment the folder exists, a later start can tell it is ours.
  if (auto marked = write_owner_record(swap.staging, *owner); !marked) return std::unexpected(marked.error());
  if (!fs::create_directory(swap.staging, ec) || ec) {
    remove_owner_record(swap.staging);
    return std::unexpected("The update's folder could not be created: " + ec.message());
  }
  fs::permissions(swap.staging, fs::perms(0755), ec);
  auto fail = [&](std::string text) -> Install {
    std::error_code ignored;
    fs::remove_all(swap.staging, ignored);
    remove_owner_record(swap.staging);
    return std::unexpected(stopped() ? std::string(kInstallStopped) : std::move(text));
  };
  const UnpackControl control{stop, settings.unpack_observer};
  if (auto unpacked = unpack_tar_gz_descriptor(verified_archive, swap.staging, {}, control); !unpacked) {
    return fail(unpacked.error());
  }
  if (stopped()) return fail(kInstallStopped);
  if (auto whole = check_staged_application(swap.staging, settings.executable_name, stop); !whole) {
    return fail(whole.error());
  }
  if (int rc = sync_folder(parent); rc != 0) {
    return fail("The update could not be written to storage: " + describe_os_error(rc));
  }
  if (stopped()) return fail(kInstallStopped);
  // The unpack took a while: a file the user put into the application folder meanwhile would
  // move with the old version, so the folder must still be exactly the install right now.
  if (auto still = check_application_folder(dir, stop); !still) {
    return fail("The application folder changed during the update: " + still.error());
  }
  if (stopped()) return fail(kInstallStopped);
  // Complete and synced: from here a leftover staging folder is exactly an install, which the
  // clean-up of dead processes' folders removes by its manifest.
  remove_owner_record(swap.staging);
  // The new version's first start is watched from the swap on, whatever happens before the
  // restart: a crash, kill or power cut during the shutdown leaves it to the next launch's watch.
  auto record = std::make_shared<const UniqueFd>(write_start_record(dir.string(), swap.previous.string()));
  auto swapped = swap_in_folder(swap, settings.renames);
  if (!swapped) {
    remove_start_record(dir.string());
    return fail(swapped.error());
  }
  return InstalledUpdate{dir, swap.previous, dir / settings.executable_name, swapped->unsynced, {}, std::move(record)};
}

std::expected<void, std::string> roll_back_installed_update(const InstalledUpdate& installed,
                                                            const FolderRenames& renames) {
  std::error_code ec;
  const fs::path failed = update_sibling(installed.install_dir, "failed", ::getpid());
  if (!clear_own_sibling(installed.install_dir, "failed")) {
    return std::unexpected("The folder " + failed.string() + " is in the way.");
  }
  const FolderSwap swap{installed.install_dir, {}, installed.previous_dir};
  if (auto back = swap_back_folder(swap, failed, renames); !back) return back;
  // The version in place is the one that ran: no start is left to watch.
  remove_start_record(installed.install_dir.string());
  (void)clear_own_sibling(installed.install_dir, "failed");
  return {};
}

bool complete_pending_desktop_update(std::optional<std::string> previous_variable, const fs::path& install_dir,
                                     std::string* kept) {
  if (!previous_variable || previous_variable->empty()) return false;
  const fs::path previous(*previous_variable);
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(install_dir, ec);
  if (ec) return false;
  // Only our own sibling beside the application directory, holding our manifest:
  // ".<name>.previous-<pid>" after an update, ".<name>.failed-<pid>" after one was undone.
  const std::string prefix = "." + dir.filename().string() + ".";
  const std::string name = previous.filename().string();
  if (previous.parent_path() != dir.parent_path() ||
      !(name.starts_with(prefix + "previous-") || name.starts_with(prefix + "failed-"))) {
    return false;
  }
  if (!fs::is_directory(fs::symlink_status(previous, ec))) return false;
  if (folder_runs_a_process(previous)) {
    if (kept != nullptr) *kept = kept_in_use(previous);
    return false;
  }
  // Exactly the install it was, or it stays: a file put there since is never deleted.
  if (auto exact = check_application_folder(previous); !exact) {
    if (kept != nullptr) *kept = exact.error();
    return false;
  }
  return fs::remove_all(previous, ec) > 0 && !ec;
}

namespace {

// Whether the folder named for the downloads is this user's own: one another user made at the
// shared temporary name may well hold someone else's files with our names. A link there (to the
// user's own folder, or one planted) leads to a folder this application did not make: the sweep
// itself never follows one.
bool owned_by_this_user(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

constexpr std::string_view kDownloadSuffixes[] = {".tar.gz", ".tar.gz.minisig"};

}  // namespace

std::size_t remove_abandoned_downloads(const fs::path& work_dir, pid_t self, const std::function<bool(pid_t)>& alive) {
  if (!owned_by_this_user(work_dir)) return 0;
  const auto owner_of = [](std::string_view name) { return pid_in_name<pid_t>(name, "update-", kDownloadSuffixes); };
  return remove_files_of_gone_owners(work_dir, owner_of, [&](std::int64_t pid) {
    return pid != self && !alive(static_cast<pid_t>(pid));
  });
}

DesktopCheckAnswer DesktopUpdater::check(std::stop_token stop) const {
  HttpsRequest request;
  request.url = settings_.feed_url;
  request.max_bytes = settings_.max_feed_bytes;
  request.total_timeout = std::chrono::seconds(30);
  request.headers = {"Accept: application/json"};
  auto response = client_->get(request, {}, stop);
  if (!response) {
    return std::unexpected(DesktopCheckFailure("The update feed could not be read: " + response.error().message,
                                               response.error().code == kHostUnreachable));
  }
  if (response->status == 204) return std::optional<DesktopUpdateOffer>();
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("The update feed answered with status: " + std::to_string(response->status) +
                           (response->reason.empty() ? "" : " " + response->reason));
  }
  return parse_desktop_feed(response->body, settings_.current_version, settings_.platform_key);
}

namespace {

bool own_folder(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Whether the folder open at `dir` is the one `path` names itself, not one a link there leads to.
bool named_directly(int dir, const fs::path& path) {
  struct stat named {}, opened {};
  return ::lstat(path.c_str(), &named) == 0 && S_ISDIR(named.st_mode) && ::fstat(dir, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Only this user may enter and write the folder open at `dir` (this user's own).
std::expected<void, std::string> make_private(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return std::unexpected("The update's folder could not be read: " + describe_os_error(errno));
  if ((st.st_mode & 077) != 0 && ::fchmod(dir, 0700) != 0) {
    return std::unexpected("The update's folder could not be made private: " + describe_os_error(errno));
  }
  return {};
}

// A folder of this user's own made beside `taken`, whose name someone else holds.
std::expected<WorkDir, std::string> fresh_private_folder(const fs::path& taken) {
  std::string pattern = taken.string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected("The update's folder could not be created: " + describe_os_error(errno));
  }
  WorkDir made{UniqueFd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), pattern, true};
  if (!made.dir.valid() || !own_folder(made.dir.get())) {
    return std::unexpected("The update's folder could not be created: " + describe_os_error(errno));
  }
  return made;
}

}  // namespace

std::expected<WorkDir, std::string> open_private_work_dir(const fs::path& work_dir, WorkDirPlace place) {
  std::error_code ec;
  fs::create_directories(work_dir.parent_path(), ec);
  if (::mkdir(work_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("The update's folder could not be created: " + describe_os_error(errno));
  }
  // Opened, then checked and narrowed through the descriptor, so what is checked is the folder
  // the download goes into. In the shared temporary folder a link is never followed.
  const int no_follow = place == WorkDirPlace::SharedTemporary ? O_NOFOLLOW : 0;
  WorkDir named{UniqueFd(::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | no_follow | O_CLOEXEC)), work_dir, false};
  if (!named.dir.valid() || !own_folder(named.dir.get())) {
    if (place == WorkDirPlace::SharedTemporary) return fresh_private_folder(work_dir);
    return std::unexpected("The update's folder " + work_dir.string() + " is not a folder of this user's own.");
  }
  // A folder a link leads to is the user's, and so is its mode: the download in it is private all
  // the same (created 0600, read back only through its descriptor).
  if (!named_directly(named.dir.get(), work_dir)) return named;
  if (auto narrowed = make_private(named.dir.get()); !narrowed) return std::unexpected(narrowed.error());
  return named;
}

std::expected<DownloadedUpdate, std::string> DesktopUpdater::download(const DesktopUpdateOffer& offer,
                                                                       const HttpsChunkCallback& on_chunk,
                                                                       std::stop_token stop) const {
  auto work = open_private_work_dir(settings_.work_dir, settings_.work_place);
  if (!work) return std::unexpected(work.error());
  const UniqueFd& dir = work->dir;
  const std::string name = "update-" + std::to_string(::getpid()) + ".tar.gz";
  DownloadedUpdate file{work->path / name, {}, work->fresh ? work->path : fs::path()};
  const auto drop_fresh_dir = [&] {
    if (!file.fresh_dir.empty()) (void)::rmdir(file.fresh_dir.c_str());
  };
  (void)::unlinkat(dir.get(), name.c_str(), 0);
  file.file.reset(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.file.valid()) {
    const int error = errno;
    drop_fresh_dir();
    return std::unexpected("The update could not be stored: " + describe_os_error(error));
  }
  int write_error = 0;
  HttpsRequest request;
  request.url = offer.url;
  request.max_bytes = settings_.max_artifact_bytes;
  request.total_timeout = std::chrono::minutes(30);
  request.headers = {"Accept: application/octet-stream"};
  request.body_sink = [&](std::string_view piece) {
    write_error = write_fully(file.file.get(), piece);
    return write_error == 0;
  };
  auto response = client_->get(request, on_chunk, stop);
  auto fail = [&](std::string text) -> std::expected<DownloadedUpdate, std::string> {
    (void)::unlinkat(dir.get(), name.c_str(), 0);
    drop_fresh_dir();
    return std::unexpected(std::move(text));
  };
  if (write_error != 0) return fail("The update could not be stored: " + describe_os_error(write_error));
  if (!response) return fail("The update could not be downloaded: " + response.error().message);
  if (response->status < 200 || response->status > 299) {
    return fail("Download request failed with status: " + std::to_string(response->status) +
                (response->reason.empty() ? "" : " " + response->reason));
  }
  return file;
}

std::expected<void, std::string> DesktopUpdater::verify(const DownloadedUpdate& file, const DesktopUpdateOffer& offer,
                                                        std::stop_token stop) const {
  auto key = parse_updater_public_key(settings_.public_key);
  if (!key) return std::unexpected(key.error());
  return verify_update_signature(file.file.get(), offer.signature, *key, stop);
}

std::expected<InstalledUpdate, std::string> DesktopUpdater::install(const DownloadedUpdate& verified,
                                                                     std::stop_token stop) const {
  return install_update_archive(verified.file.get(), settings_, stop);
}

}  // namespace tavik
