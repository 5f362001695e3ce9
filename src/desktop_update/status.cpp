/*
 * Keeps the update status in memory and a smaller record on disk, and turns both into JSON. The
 * status only goes out: a publication replaces the controller's copy, then tells the web views and
 * the tray. The record goes both ways, and its reading is all or nothing, so a caller gets either
 * every field the text holds or a default record. Saving writes the schema the record carries,
 * which is empty in a default record until it is stamped.
 */
#include "desktop_update/status.h"

#include <mutex>

#include "core_update/state_file.h"
#include "core_update/support.h"
#include "support/atomic_file.h"
#include "support/json.h"
#include "support/utf8.h"

namespace tavik {

DesktopUpdateStatus default_desktop_update_status(std::string_view app_version) {
  DesktopUpdateStatus status;
  status.current_version = std::string(app_version);
  return status;
}

nlohmann::ordered_json desktop_update_status_json(const DesktopUpdateStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = status.phase;
  out["currentVersion"] = status.current_version;
  out["latestVersion"] = json_text_or_null(status.latest_version);
  out["checkedAt"] = json_text_or_null(status.checked_at);
  out["message"] = status.message;
  out["dismissed"] = status.dismissed;
  // The test is on the optional, not on its value: a percent of 0 is written as 0, and only an
  // absent one as null.
  out["percent"] = status.percent ? nlohmann::ordered_json(static_cast<unsigned>(*status.percent))
                                  : nlohmann::ordered_json(nullptr);
  return out;
}

std::string serialize_desktop_update_status(const DesktopUpdateStatus& status) {
  return write_json_compact(desktop_update_status_json(status));
}

DesktopUpdateStatus DesktopUpdateController::status() const {
  // The copy is made before the lock is released, so a reader gets one whole record and never a
  // mix of two.
  std::shared_lock lock(mutex_);
  return status_;
}

void DesktopUpdateController::store(DesktopUpdateStatus status) {
  std::unique_lock lock(mutex_);
  status_ = std::move(status);
}

DesktopUpdateStatus desktop_update_status(const DesktopUpdateController& controller) { return controller.status(); }

void publish_desktop_update_status(DesktopUpdateController& controller, const DesktopUpdateSink& sink,
                                   const DesktopUpdateStatus& status) {
  // Stored first, and the lock is released again before the sink runs, so a callback that asks the
  // controller for its status gets this one and does not deadlock.
  controller.store(status);
  try {
    if (sink.emit) sink.emit(kDesktopUpdateEvent, serialize_desktop_update_status(status));
  } catch (...) {
    // An event that cannot be emitted is dropped; the stored status stays current.
  }
  // A try block of its own, so that a failed emit does not skip the tray.
  try {
    if (sink.refresh_tray) sink.refresh_tray();
  } catch (...) {
  }
}

std::filesystem::path desktop_update_state_path(const AppHandle& app) {
  if (app.data_dir) return *app.data_dir / kDesktopUpdateStateFile;
  return std::filesystem::path(".") / kDesktopUpdateStateFile;
}

namespace {

// Two layers of optional give three answers: a missing or null node is an empty text (inner
// empty), a string is its text, and any other kind, such as the number 5, is an error (outer
// empty).
std::optional<std::optional<std::string>> optional_text(const JsonNode* node) {
  if (node == nullptr || node->is_null()) return std::optional<std::string>();
  if (node->kind != JsonNode::Kind::String) return std::nullopt;
  return std::optional<std::string>(node->text);
}

}  // namespace

PersistentDesktopUpdateState parse_desktop_update_state(std::string_view bytes) {
  // The order is fixed: the schema is at index 0, and field i + 1 fills slot i below.
  static constexpr FieldSpec kFields[6] = {
      {"schema", Presence::Required},
      {"lastCheckedAt", Presence::RequiredInArray},
      {"lastResult", Presence::RequiredInArray},
      {"lastKnownLatest", Presence::RequiredInArray},
      {"lastNotifiedVersion", Presence::Optional},
      {"lastFailedVersion", Presence::Optional},
  };
  if (!is_valid_utf8(bytes)) return {};
  auto doc = read_json_document(bytes);
  if (!doc) return {};
  // The array form has the first five places only; the failed version is a key of the object form.
  const std::size_t known = doc->kind == JsonNode::Kind::Object ? 6 : 5;
  auto fields = read_record_fields(*doc, std::span<const FieldSpec>(kFields, known));
  if (!fields) return {};
  const JsonNode* schema = (*fields)[0];
  if (schema == nullptr || schema->kind != JsonNode::Kind::String) return {};
  PersistentDesktopUpdateState state;
  state.schema = schema->text;
  std::optional<std::string>* slots[5] = {&state.last_checked_at, &state.last_result, &state.last_known_latest,
                                          &state.last_notified_version, &state.last_failed_version};
  // With 6 known fields i runs from 0 to 4 and fills all five slots; with 5 it stops at 3, leaving
  // last_failed_version empty.
  for (std::size_t i = 0; i + 1 < known; ++i) {
    auto value = optional_text((*fields)[i + 1]);
    // Returns a new record, so the slots already filled are dropped with the bad one.
    if (!value) return {};
    *slots[i] = std::move(*value);
  }
  return state;
}

PersistentDesktopUpdateState load_desktop_update_state(const AppHandle& app) {
  // The record is a few hundred bytes; the cap only keeps a stray file from being read whole.
  auto bytes = read_regular_file_capped(desktop_update_state_path(app), 1 << 20);
  // A file that cannot be read counts as no record yet, not as an error.
  if (!bytes) return {};
  return parse_desktop_update_state(*bytes);
}

std::string serialize_desktop_update_state(const PersistentDesktopUpdateState& state) {
  std::string out = "{";
  write_json_text_entry(out, "schema", state.schema, true);
  write_json_text_entry(out, "lastCheckedAt", state.last_checked_at, false);
  write_json_text_entry(out, "lastResult", state.last_result, false);
  write_json_text_entry(out, "lastKnownLatest", state.last_known_latest, false);
  write_json_text_entry(out, "lastNotifiedVersion", state.last_notified_version, false);
  // Only after an undone update, so the file of every other state keeps its five keys.
  if (state.last_failed_version) write_json_text_entry(out, "lastFailedVersion", state.last_failed_version, false);
  out += "\n}";
  return out;
}

void save_desktop_update_state(const AppHandle& app, const PersistentDesktopUpdateState& state) {
  AtomicWriteOptions options;
  options.temporary_extension = "json.tmp";
  (void)write_file_atomically(desktop_update_state_path(app), serialize_desktop_update_state(state), options);
}

void stamp_desktop_update_state_schema(PersistentDesktopUpdateState& state) { state.schema = kDesktopUpdateStateSchema; }

std::optional<CoreVersion> parse_app_version(std::string_view text) {
  // White space goes first, or a "v" behind it would stay: " vv1.4.0" is read as 1.4.0. A capital
  // "V" is not dropped.
  std::string_view rest = trim_white_space(text);
  while (rest.starts_with('v')) rest.remove_prefix(1);
  return parse_semver(rest);
}

bool is_newer_app_version(const CoreVersion& candidate, const CoreVersion& running) {
  // Works on copies, as the build text is cleared: 1.4.0+8 against 1.4.0+7 compares as equal and
  // is not newer.
  CoreVersion a = candidate, b = running;
  a.build.clear();
  b.build.clear();
  return a > b;
}

bool is_stable_desktop_version(std::string_view app_version) {
  auto version = parse_app_version(app_version);
  // A version that cannot be read counts as not stable, just like a pre-release such as
  // 1.4.0-rc.1.
  return version && version->pre_release.empty();
}

bool uses_stable_desktop_channel(std::string_view update_channel, std::string_view app_version) {
  if (update_channel == "beta") return false;
  if (update_channel == "stable") return true;
  // "Beta" with a capital also ends here: under 1.4.0 it gives the stable channel, under
  // 1.4.0-rc.1 the other one.
  return is_stable_desktop_version(app_version);
}


}  // namespace tavik
