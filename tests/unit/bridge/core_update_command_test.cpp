// The Core update command: the update's status word decides the reply, the snapshot comes through
// the compatibility gate, and a task that died answers with its fixed text.
#include <gtest/gtest.h>

#include "bridge/core_update_command.h"
#include "records/diagnostics.h"
#include "unit/startup/startup_test_records.h"

namespace tavik {
namespace {

TEST(CoreUpdateCommand, StatusAndSnapshotTable) {
  reset_diagnostic_state();
  tavik::testing::TempDir home;
  AppHandle app;
  app.version = "3.0.96";
  app.data_dir = home.path() / "data";
  auto status_of = [](std::string word, std::string message) {
    CoreUpdateStatus s = default_core_update_status();
    s.status = std::move(word);
    s.message = std::move(message);
    return s;
  };
  auto ready = [] {
    auto b = tavik::testing::bootstrap_of("3.1.0");
    b.status = SnapshotStatus::Ready;
    return b;
  };
  struct Case {
    const char* name;
    CoreUpdateStatus status;
    std::expected<CoreBootstrap, CoreError> probe;
    bool ok;
    std::string snapshot_status;
    // Set when the probe result carries a version, even a refused one:
    // unsupported_version("9.0.0") still reports 9.0.0, while the contract error and a Core that
    // was not found leave it empty.
    std::optional<std::string> snapshot_version;
  };
  const Case cases[] = {
      {"current", status_of("current", "Core is up to date."), ready(), true, "ready",
       "3.1.0"},
      {"failed update", status_of("failed", "The download failed."), ready(), false,
       "ready", "3.1.0"},
      {"not installed", status_of("failed", "No Core."), std::unexpected(CoreError::not_found()), false,
       "runtime_unavailable", std::nullopt},
      {"version out of range", status_of("updated", "Updated."), std::unexpected(CoreError::unsupported_version("9.0.0")),
       true, "incompatible", "9.0.0"},
      {"no contract", status_of("updated", "Updated."), std::unexpected(CoreError::unsupported_contract()), true,
       "incompatible", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new cache per row, so the last comparison can only match what this call stored.
    SnapshotCache cache;
    CoreUpdateCommandServices services;
    services.update = [&] { return c.status; };
    services.probe = [&] { return c.probe; };
    auto reply = desktop_check_core_update(app, cache, services);
    EXPECT_EQ(reply.ok, c.ok) << c.name;
    EXPECT_EQ(reply.message, c.status.message) << c.name;
    // Stops here on a missing snapshot, because the checks below dereference it.
    ASSERT_TRUE(reply.snapshot) << c.name;
    EXPECT_EQ(reply.snapshot->status, c.snapshot_status) << c.name;
    EXPECT_EQ(reply.snapshot->core_version, c.snapshot_version) << c.name;
    EXPECT_EQ(reply.snapshot->core_update.status, c.status.status) << c.name;
    EXPECT_EQ(cache.copy(), reply.snapshot) << c.name;
  }

  SnapshotCache cache;
  CoreUpdateCommandServices died;
  // Only `update` is set here; its exception has to come back as a reply and not leave the
  // command.
  died.update = []() -> CoreUpdateStatus { throw std::runtime_error("x"); };
  auto reply = desktop_check_core_update(app, cache, died);
  EXPECT_EQ(reply.message, "Core update task failed.");
  // A task that died has no snapshot to store, so the cache stays empty.
  EXPECT_FALSE(cache.copy());
  EXPECT_EQ(last_support_code(), "update_task_failed");
  reset_diagnostic_state();
}

}  // namespace
}  // namespace tavik
