// Bootstrap and version reads against the demo Core in its fault scenarios.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/daemon.h"
#include "core/process.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;

// Runs the real bootstrap reader, version probe and discovery against a demo Core whose behavior a
// JSON scenario file dictates. The fixture points one environment at a home inside a temporary
// directory, and the read settings and the daemon control hold that environment's address, so a
// later change to it reaches the next call. A test writes its scenario first, calls the reader,
// then compares the record or the error. At the end, processes tied to the home are terminated
// before the directory itself goes away.
class CoreBootstrapTest : public ::testing::Test {
 protected:
  CoreBootstrapTest() : env(MapEnvironment::copy_of(process_environment())) {
    env.set("QEN_TAVIK_HOME", home().string());
    settings.run.env = &env;
    settings.run.timing.poll_interval = 5ms;
    settings.run.timing.reader_grace = 300ms;
    control.env = &env;
    control.timing.term_wait = 300ms;
  }
  ~CoreBootstrapTest() override { terminate_core_processes_of_home(home(), control); }

  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path core() const { return testing::source_dir() / "tests/fixtures/demo-core/qen-tavik"; }
  void scenario(json value) {
    // emplace leaves an existing key alone, so a scenario may set start_daemon itself; otherwise
    // the reads bring up no daemon.
    value.emplace("start_daemon", false);
    write_file(home() / "demo-scenario.json", value.dump());
  }

  TempDir dir;
  MapEnvironment env;
  CoreReadSettings settings;
  DaemonControl control;
};

TEST_F(CoreBootstrapTest, OutcomesByScenario) {
  const std::string bad_schema_reply =
      R"({"schema":"tavik-desktop-bootstrap.v2","coreVersion":"3.1.0"})";
  struct Case {
    const char* name;
    json scenario;
    std::optional<CoreError> error;
    std::string version = "3.1.0";
  };
  // A row without an error must succeed with its version, 3.1.0 unless it names another. The two
  // old-Core rows differ in the fallback: with 2.4.0 still readable the refusal becomes an
  // unsupported version, and with the version command failing too, an unsupported contract. Exit
  // status 2 alone is no such refusal: with a stderr about 'x' it stays a command failure. The
  // huge output is 2,097,153 bytes, one more than 2 MiB.
  const std::vector<Case> cases = {
      {"healthy", json::object(), std::nullopt},
      {"pre-release accepted", {{"version", "3.0.0rc1"}}, std::nullopt, "3.0.0rc1"},
      {"other major", {{"version", "4.0.0"}}, CoreError::unsupported_version("4.0.0")},
      {"unparsable version", {{"version", "banana"}}, CoreError::unsupported_version("unknown")},
      {"foreign schema", {{"schema", "tavik-desktop-bootstrap.v1.1"}}, CoreError::unsupported_contract()},
      {"schema letter case", {{"schema", "Tavik-desktop-bootstrap.v1"}}, CoreError::unsupported_contract()},
      {"old Core refuses", {{"refuse_desktop", true}, {"version", "2.4.0"}}, CoreError::unsupported_version("2.4.0")},
      {"old Core without version", {{"refuse_desktop", true}, {"version_fails", true}},
       CoreError::unsupported_contract()},
      {"refusal not naming desktop", {{"bootstrap", {{"exit", 2}, {"stderr", "error: invalid choice: 'x'"}}}},
       CoreError::command_failed("The Core at " + core().string() + " exited with status 2.")},
      {"failure with empty stderr", {{"bootstrap", {{"exit", 1}}}},
       CoreError::command_failed("The Core at " + core().string() + " exited with status 1.")},
      {"invalid json", {{"bootstrap", {{"stdout", "{not json"}}}},
       CoreError::invalid_json("The response did not match the Desktop contract.")},
      {"huge output", {{"bootstrap", {{"stdout_bytes", 2'097'153}}}}, CoreError::output_too_large()},
      {"hang", {{"bootstrap", {{"hang", true}}}}, CoreError::timeout()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario(c.scenario);
    // Generous for a loaded machine; the hanging Core is the one case meant to reach it.
    const auto deadline = c.error == CoreError::timeout() ? std::chrono::milliseconds(1500) : 60'000ms;
    auto result = read_core_bootstrap(core(), deadline, settings);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error) << describe_core_error(result.error());
    } else {
      ASSERT_TRUE(result) << describe_core_error(result.error());
      EXPECT_EQ(result->schema, kBootstrapSchema);
      EXPECT_EQ(result->core_version, c.version);
    }
  }
}

TEST_F(CoreBootstrapTest, ObservedAtIsFilledOnlyWhenMissing) {
  // 1 March 2026 plus nine hours is 09:00:00 UTC, the time expected in the record when the reply
  // has no observedAt.
  FixedWallClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{9});
  settings.clock = &clock;
  scenario({{"bootstrap", {{"stdout", R"({"schema":"tavik-desktop-bootstrap.v1","coreVersion":"3.2.0"})"}}}});
  EXPECT_EQ(read_core_bootstrap(core(), 60s, settings)->observed_at, "2026-03-01T09:00:00Z");
  // An observedAt that is present is kept even when it is no time at all, so the clock must not
  // replace "then".
  scenario({{"bootstrap",
             {{"stdout", R"({"schema":"tavik-desktop-bootstrap.v1","coreVersion":"3.2.0","observedAt":"then"})"}}}});
  EXPECT_EQ(read_core_bootstrap(core(), 60s, settings)->observed_at, "then");
}

TEST_F(CoreBootstrapTest, VersionProbeTakesTheLastWordUnchanged) {
  struct Case {
    const char* stdout_text;
    int exit;
    std::optional<std::string> version;
  };
  // The last word counts as it stands: v3.1.0 keeps its v, while "(build x)" ends in "x)" and
  // gives no version. A well-formed line with exit status 1 is refused too.
  const Case cases[] = {
      {"qen-tavik 3.0.193\n", 0, "3.0.193"},
      {"QEN Tavik Core v3.1.0", 0, "v3.1.0"},
      {"qen-tavik 3.1.0 (build x)\n", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"qen-tavik 3.1.0\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stdout_text);
    scenario({{"version_command", {{"stdout", c.stdout_text}, {"exit", c.exit}}}});
    auto result = probe_core_version(core(), settings);
    if (c.version) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, *c.version);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CoreError::command_failed("Unable to read Core version"));
    }
  }
}

TEST(SupportedCoreVersion, OnlyMajorThree) {
  EXPECT_TRUE(check_supported_core_version("3.0.0rc1"));
  EXPECT_TRUE(check_supported_core_version("3.9.1.post2"));
  // The refused version is reported without its pre-release suffix, 4.1.0rc2 as 4.1.0, and an
  // empty text as unknown.
  EXPECT_EQ(check_supported_core_version("4.1.0rc2").error(), CoreError::unsupported_version("4.1.0"));
  EXPECT_EQ(check_supported_core_version("2.0.0").error(), CoreError::unsupported_version("2.0.0"));
  EXPECT_EQ(check_supported_core_version("").error(), CoreError::unsupported_version("unknown"));
}

TEST_F(CoreBootstrapTest, DiscoveredBootstrapUsesTheOverride) {
  env.set("QEN_TAVIK_DESKTOP_CORE", core().string());
  scenario(json::object());
  AppHandle app;
  app.env = &env;
  app.executable = dir / "app" / "qen-tavik-desktop";
  auto result = bootstrap_discovered_core(app, 60s, settings);
  ASSERT_TRUE(result) << describe_core_error(result.error());
  EXPECT_EQ(result->discovery.source, CoreSource::Override);
  // Discovery reports the resolved path, so the expected side is resolved too; otherwise a symlink
  // on the way to the source tree would fail the comparison.
  EXPECT_EQ(result->discovery.path, std::filesystem::canonical(core()));
  auto doctor = run_discovered_core_command({"doctor", "--json"}, app, settings.run);
  ASSERT_TRUE(doctor);
  EXPECT_EQ(json::parse(doctor->stdout_bytes)["tables"], json::array());

  // app holds a pointer to env, so the new override takes effect without rebuilding it. An
  // override naming a missing file is an error for both calls, not a reason to look for another
  // Core.
  env.set("QEN_TAVIK_DESKTOP_CORE", (dir / "missing").string());
  EXPECT_EQ(bootstrap_discovered_core(app, 60s, settings).error(), CoreError::invalid_executable());
  EXPECT_EQ(run_discovered_core_command({"doctor", "--json"}, app, settings.run).error(),
            CoreError::invalid_executable());
}

}  // namespace
}  // namespace tavik
