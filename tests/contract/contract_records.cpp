// Writes, one JSON line each, the records the native side sends the interface for a generated set
// of Core documents: the snapshot of a fresh bootstrap, of a live status read on top of a ready
// warmup, the repair reply, the Core update command's reply after an externally installed Core's
// update, and the snapshot of a warmup that found no usable Core. Every record comes out of the
// real command bodies, which run a stand-in Core (a /bin/sh script) that prints the document; the
// interface's own validators judge the lines (check_records.mjs).
//
// Each line: {"case": name, "path": "bootstrap" | "status" | "repair" | "update" | "not_found",
//             "kind": "snapshot" | "action", "accepted": whether the Core reader took the document,
//             "record": the record as sent}.
// The set: one case per value class the Core may send (each applied to an otherwise valid
// document), then seeded random mixes of them; the seed and the count are the arguments.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/core_update_command.h"
#include "bridge/startup_commands.h"
#include "core/contract.h"
#include "core/discovery.h"
#include "core_update/types.h"
#include "core_update/update_run.h"
#include "records/action_response.h"
#include "records/diagnostics.h"
#include "startup/snapshot.h"
#include "support/env.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using nlohmann::ordered_json;
using testing::TempDir;
using testing::repeated;
using testing::write_file;

constexpr const char* kStandInCore = R"(#!/bin/sh
# Prints the document the contract run put in the Core home for each command.
home=${QEN_TAVIK_HOME:?}
case "$1 $2" in
  "desktop bootstrap") exec cat "$home/bootstrap.json" ;;
  "desktop status") exec cat "$home/status.json" ;;
  "daemon stop") echo '{"stopped": true}'; exit 0 ;;
  "update --json"|"update --alpha") exec cat "$home/update.json" ;;
  "--version ") echo "qen-tavik 3.1.0"; exit 0 ;;
esac
echo "unknown command: $*" >&2
exit 2
)";

constexpr const char* kTime = "2026-03-01T09:15:42Z";
const std::string kSessionPrefix = "http://127.0.0.1:4100/?desktop_embed=1#tavik-token=tvs1.";

ordered_json valid_document() {
  return ordered_json::parse(R"({
    "schema": "tavik-desktop-bootstrap.v1", "coreVersion": "3.1.0", "observedAt": "2026-03-01T09:15:42Z",
    "statusReadSupported": true, "status": "ready", "runtimeSource": "external", "message": "Protection is on.",
    "daemon": {"running": true}, "protection": {"state": "protected", "detail": "Every app is protected."},
    "apps": [{"id": "agent-one", "name": "Agent One", "kind": "cli", "detected": true, "protection": "protected",
              "version": "1.2.3", "lastVerifiedAt": "2026-03-01T09:00:00Z", "detail": "Hooks are in place."}],
    "approvals": {"pending": 1, "resolvedToday": 2, "oldestPendingAt": "2026-03-01T08:00:00Z"},
    "pendingApprovals": [{"id": "approval-1", "harness": "agent-one", "title": "Run the installer",
                          "summary": "The agent asks to run a package installer.", "risk": "medium",
                          "createdAt": "2026-03-01T08:00:00Z", "scope": "request"}],
    "receipts": {"total": 3, "blockedToday": 1, "approvedToday": 2, "latestAt": "2026-03-01T09:10:00Z"},
    "recentReceipts": [{"id": "receipt-1", "decision": "allowed", "harness": "agent-one", "title": "Read a file",
                        "summary": "The agent read a file of the workspace.", "createdAt": "2026-03-01T09:10:00Z",
                        "verified": true}],
    "cloud": {"status": "connected", "workspaceName": "Team", "lastSyncAt": "2026-03-01T09:00:00Z",
              "detail": "Synced.", "policyBundleVersion": "7", "policyBundleHash": "ab12", "policyRolloutState": "done",
              "policySyncError": "none", "policyLastAckAt": "2026-03-01T09:00:00Z", "appliedRevision": "r7"},
    "dashboard": {"available": true, "launchCommandSupported": true, "canonical": true,
                  "sessionUrl": "http://127.0.0.1:4100/?desktop_embed=1#tavik-token=tvs1.abcdef"}
  })");
}

// One change to the valid document: the value at `pointer` replaced (or removed when absent).
struct Change {
  std::string name;
  std::string pointer;
  std::optional<ordered_json> value;
};

// Texts around a limit of `n` UTF-16 units: one unit over; a character outside the Basic
// Multilingual Plane (two units) across the limit; many bytes but few units (fits).
std::vector<std::pair<std::string, std::string>> texts_around(std::size_t n) {
  return {{"over", repeated("a", n + 1)},
          {"astral_across", repeated("a", n - 1) + "\xF0\x9F\x9B\xA1"},
          {"wide_fits", repeated("\xE2\x82\xAC", n)},
          {"far_over", repeated("b", n * 8)}};
}

std::vector<Change> value_classes() {
  std::vector<Change> out;
  const auto add = [&](std::string name, std::string pointer, std::optional<ordered_json> value) {
    out.push_back({std::move(name), std::move(pointer), std::move(value)});
  };
  for (const char* word : {"allow", "block", "warn", "deny", "ask", "sandbox-required", "require-reapproval", "review",
                           "Allowed", ""}) {
    add(std::string("decision:") + word, "/recentReceipts/0/decision", word);
  }
  add("decision:absent", "/recentReceipts/0/decision", std::nullopt);
  for (const char* word : {"agent", "ide", "CLI", "extension", ""}) {
    add(std::string("kind:") + word, "/apps/0/kind", word);
  }
  for (const char* word : {"partial", "degraded", "not_configured", "unknown", "PROTECTED", "enabled", ""}) {
    add(std::string("app_protection:") + word, "/apps/0/protection", word);
  }
  const std::vector<std::pair<std::string, std::string>> times = {
      {"offset_without_colon", "2026-03-01T09:15:42+0000"},
      {"space_for_t", "2026-03-01 09:15:42Z"},
      {"no_offset", "2026-03-01T09:15:42"},
      {"lower_case", "2026-03-01t09:15:42z"},
      {"long_fraction", "2026-03-01T09:15:42." + repeated("1", 60) + "Z"},
      {"date_only", "2026-03-01"},
      {"empty", ""},
      {"words", "yesterday"}};
  for (const char* pointer : {"/apps/0/lastVerifiedAt", "/pendingApprovals/0/createdAt", "/recentReceipts/0/createdAt",
                              "/approvals/oldestPendingAt", "/receipts/latestAt", "/cloud/lastSyncAt",
                              "/cloud/policyLastAckAt", "/observedAt"}) {
    for (const auto& [name, text] : times) add(std::string("time:") + pointer + ":" + name, pointer, text);
  }
  for (const char* pointer : {"/apps/0/id", "/apps/0/name", "/apps/0/version", "/pendingApprovals/0/id",
                              "/pendingApprovals/0/harness", "/recentReceipts/0/id", "/recentReceipts/0/harness",
                              "/cloud/workspaceName", "/cloud/policyBundleVersion", "/cloud/policyBundleHash",
                              "/cloud/policyRolloutState", "/cloud/policySyncError", "/cloud/appliedRevision"}) {
    for (const auto& [name, text] : texts_around(256)) add(std::string("short:") + pointer + ":" + name, pointer, text);
  }
  for (const char* pointer : {"/message", "/protection/detail", "/apps/0/detail", "/pendingApprovals/0/title",
                              "/pendingApprovals/0/summary", "/recentReceipts/0/title", "/recentReceipts/0/summary",
                              "/cloud/detail"}) {
    for (const auto& [name, text] : texts_around(2048)) add(std::string("long:") + pointer + ":" + name, pointer, text);
  }
  for (const char* pointer : {"/approvals/pending", "/approvals/resolvedToday", "/receipts/total",
                              "/receipts/blockedToday", "/receipts/approvedToday"}) {
    for (std::uint64_t n : {std::uint64_t{1'000'000'000}, std::uint64_t{1'000'000'001}, std::uint64_t{1} << 53,
                            UINT64_MAX}) {
      add(std::string("counter:") + pointer + ":" + std::to_string(n), pointer, n);
    }
  }
  for (std::size_t length : {2048, 2049, 4000, 8192}) {
    add("session_url:" + std::to_string(length), "/dashboard/sessionUrl",
        kSessionPrefix + repeated("t", length - kSessionPrefix.size()));
  }
  add("cloud_status:Connected", "/cloud/status", "Connected");
  return out;
}

ordered_json with_change(ordered_json document, const Change& change) {
  const ordered_json::json_pointer pointer(change.pointer);
  if (change.value) {
    document[pointer] = *change.value;
  } else {
    document[pointer.parent_pointer()].erase(pointer.back());
  }
  return document;
}

struct Case {
  std::string name;
  ordered_json document;
};

std::vector<Case> generated_cases(std::uint32_t seed, std::size_t mixes) {
  const std::vector<Change> classes = value_classes();
  std::vector<Case> cases;
  cases.push_back({"valid", valid_document()});
  for (const Change& change : classes) cases.push_back({change.name, with_change(valid_document(), change)});
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, classes.size() - 1);
  std::uniform_int_distribution<int> how_many(2, 8);
  for (std::size_t i = 0; i < mixes; ++i) {
    ordered_json document = valid_document();
    // A second entry of each list, so a change may meet an entry it does not touch.
    if (random() % 2) {
      for (const char* list : {"apps", "pendingApprovals", "recentReceipts"}) document[list].push_back(document[list][0]);
    }
    std::string name = "mix" + std::to_string(i);
    for (int n = how_many(random); n > 0; --n) {
      const Change& change = classes[pick(random)];
      document = with_change(std::move(document), change);
      name += "+" + change.name;
    }
    cases.push_back({std::move(name), std::move(document)});
  }
  return cases;
}

// The application of one contract run: a temporary home, the stand-in Core as the override, and
// the same home with that Core on the PATH instead (an externally installed Core).
struct Rig {
  Rig() {
    std::filesystem::create_directories(core_home);
    std::filesystem::create_directories(bin);
    write_file(bin / "qen-tavik", kStandInCore, 0700);
    env.set("PATH", "/usr/bin:/bin");
    env.set("HOME", (dir / "user").string());
    env.set("QEN_TAVIK_HOME", core_home.string());
    env.set(std::string(kCoreOverrideVariable), (bin / "qen-tavik").string());
    app.version = "3.0.96";
    app.data_dir = dir / "data";
    app.env = &env;
    app.executable = dir / "app" / "qen-tavik-desktop";
    external_env = env;
    external_env.unset(std::string(kCoreOverrideVariable));
    external_env.set("PATH", bin.string() + ":/usr/bin:/bin");
    external_app = app;
    external_app.env = &external_env;
    services = default_startup_services();
    services.retire_stale_daemon = nullptr;
    services.install_user_shim = nullptr;
    services.e2e_line = [](const std::string&) {};
    repair.startup = &services;
    update.wall_clock = &system_wall_clock();
  }

  void serve(const char* file, const ordered_json& document) { write_file(core_home / file, document.dump()); }

  TempDir dir;
  std::filesystem::path core_home = dir / "tavik-home";
  std::filesystem::path bin = dir / "bin";
  MapEnvironment env;
  MapEnvironment external_env;
  AppHandle app;
  AppHandle external_app;
  StartupServices services;
  RepairServices repair;
  CoreUpdateServices update;
};

void emit(const std::string& name, const char* path, const char* kind, bool accepted, const ordered_json& record) {
  ordered_json line;
  line["case"] = name;
  line["path"] = path;
  line["kind"] = kind;
  line["accepted"] = accepted;
  line["record"] = record;
  std::cout << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
}

ordered_json snapshot_reply(Rig& rig, CoreWarmup& warmup) {
  SnapshotCache cache;
  CoreUpdateController updates;
  CoreStatusReader reader;
  auto reply = desktop_get_snapshot(rig.app, cache, updates, warmup, reader, rig.services);
  return reply ? *reply : ordered_json(reply.error());
}

// The bootstrap path: no warmup ran, so the snapshot command bootstraps the Core itself.
void bootstrap_path(Rig& rig, const Case& c, bool accepted) {
  CoreWarmup warmup;
  emit(c.name, "bootstrap", "snapshot", accepted, snapshot_reply(rig, warmup));
}

// The status path: the warmup holds a plain valid bootstrap; the live status read brings the document.
void status_path(Rig& rig, const Case& c, const CoreBootstrap& base) {
  ordered_json status = c.document;
  status["statusReadSupported"] = true;
  if (status.contains("dashboard") && status["dashboard"].is_object()) status["dashboard"].erase("sessionUrl");
  rig.serve("status.json", status);
  CoreWarmup warmup;
  store_warmup_bootstrap(warmup, base, CoreSource::Override, 900);
  emit(c.name, "status", "snapshot", parse_core_bootstrap(status.dump()).has_value(), snapshot_reply(rig, warmup));
}

// The repair reply on top of a warmup that read the document.
void repair_path(Rig& rig, const Case& c, const CoreBootstrap& bootstrap) {
  CoreWarmup warmup;
  store_warmup_bootstrap(warmup, bootstrap, CoreSource::Override, 900);
  SnapshotCache cache;
  CoreUpdateController updates;
  emit(c.name, "repair", "action", true,
       action_response_value(desktop_repair_core_runtime(rig.app, cache, updates, warmup, rig.repair)));
}

// The Core update command after an externally installed Core answered its update with `reply`.
void update_path(Rig& rig, const std::string& name, const ordered_json& reply) {
  rig.serve("bootstrap.json", valid_document());
  rig.serve("update.json", reply);
  SnapshotCache cache;
  CoreUpdateController updates;
  CoreUpdateCommandServices services;
  services.update = [&] {
    return run_core_update(rig.external_app, updates, CoreUpdateRunMode::Forced, std::nullopt, std::nullopt,
                           rig.update);
  };
  services.read.run.env = &rig.external_env;
  emit(name, "update", "action", true, action_response_value(desktop_check_core_update(rig.external_app, cache, services)));
}

std::vector<std::pair<std::string, ordered_json>> update_replies() {
  std::vector<std::pair<std::string, ordered_json>> out;
  for (const auto& [name, text] : texts_around(2048)) {
    out.push_back({"update_message:" + name, {{"changed", false}, {"message", text}}});
  }
  for (const auto& [name, text] : texts_around(256)) {
    out.push_back({"update_versions:" + name,
                   {{"changed", false}, {"resulting_version", text}, {"version_check", {{"latest_version", text}}}}});
  }
  return out;
}

// A warmup that found no usable Core among many unusable ones with long paths.
void not_found_path(Rig& rig) {
  MapEnvironment env = rig.external_env;
  std::string path_list;
  for (int i = 0; i < 40; ++i) {
    const auto folder = rig.dir / ("unusable-" + std::to_string(i) + "-" + repeated("d", 120));
    std::filesystem::create_directories(folder);
    write_file(folder / "qen-tavik", "#!/bin/sh\n", 0600);
    path_list += (path_list.empty() ? "" : ":") + folder.string();
  }
  env.set("PATH", path_list);
  AppHandle app = rig.app;
  app.env = &env;
  const auto now = std::chrono::steady_clock::now();
  CoreWarmup warmup;
  set_warmup_result(warmup, attempt_warmup_bootstrap(app, now, now + std::chrono::seconds(120), rig.services));
  SnapshotCache cache;
  CoreUpdateController updates;
  CoreStatusReader reader;
  auto reply = desktop_get_snapshot(app, cache, updates, warmup, reader, rig.services);
  emit("not_found:many_unusable", "not_found", "snapshot", false, reply ? *reply : ordered_json(reply.error()));
}

// The application's own preferences file naming a channel the interface does not know.
void preferences_path(Rig& rig) {
  write_file(*rig.app.data_dir / kPreferencesFileName,
             R"({"schema":"qen-tavik-desktop-preferences.v3","launchAtLogin":false,"notifications":true,)"
             R"("hideOnClose":true,"updateChannel":"alpha"})");
  rig.serve("bootstrap.json", valid_document());
  CoreWarmup warmup;
  emit("preferences:channel_alpha", "bootstrap", "snapshot", true, snapshot_reply(rig, warmup));
  std::filesystem::remove(*rig.app.data_dir / kPreferencesFileName);
}

int run(std::uint32_t seed, std::size_t mixes) {
  Rig rig;
  std::filesystem::create_directories(*rig.app.data_dir);
  const auto base = parse_core_bootstrap(valid_document().dump());
  if (!base) {
    std::cerr << "the valid document is refused: " << base.error().description << '\n';
    return 1;
  }
  const auto settings = core_read_settings(rig.app, rig.services);
  for (const Case& c : generated_cases(seed, mixes)) {
    rig.serve("bootstrap.json", c.document);
    // What the warmup would hold: the reader's record after the gate, or nothing.
    auto read = read_core_bootstrap(rig.bin / "qen-tavik", std::chrono::seconds(30), settings);
    bootstrap_path(rig, c, read.has_value());
    status_path(rig, c, *base);
    if (read) repair_path(rig, c, *read);
  }
  for (const auto& [name, reply] : update_replies()) update_path(rig, name, reply);
  not_found_path(rig);
  preferences_path(rig);
  std::cout.flush();
  return std::cout ? 0 : 1;
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  const std::uint32_t seed = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 46;
  const std::size_t mixes = argc > 2 ? static_cast<std::size_t>(std::stoul(argv[2])) : 300;
  return tavik::run(seed, mixes);
}
