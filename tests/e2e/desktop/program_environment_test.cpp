// What the programs we start find in their environment: each way this application starts a
// program runs a small script that writes its environment to a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/process.h"
#include "core_update/release_fetch.h"
#include "notifications/notify.h"
#include "shell/diagnostics_reveal.h"
#include "shell/navigation.h"
#include "support/env.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kOurs = "TAVIK_TEST_SPAWN_OWN_SETTING";
constexpr const char* kTheirs = "TAVIK_TEST_SPAWN_USERS_SETTING";

// A variable this process set for its display libraries never reaches a program we start; one the
// user had set already (the same setter leaves it alone) does, as does the rest of their
// environment. The Core's daemon, started by a Core command, keeps what that command got.
TEST(ProgramEnvironment, EveryProgramWeStartGetsTheUsersEnvironmentWithoutOurDisplaySettings) {
  ::setenv(kTheirs, "theirs", 1);
  set_own_display_variable(kTheirs, "ours");
  set_own_display_variable(kOurs, "ours");
  // What the process environment holds now, both settings among it.
  const MapEnvironment env(
      MapEnvironment::Vars{{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}, {kOurs, "ours"}, {kTheirs, "theirs"}});
  TempDir dir;
  write_file(dir / "log", "");
  const fs::path out = dir / "env";
  const fs::path program = dir / "program";
  write_file(program, "#!/bin/sh\nenv > '" + out.string() + ".part' && mv '" + out.string() + ".part' '" +
                          out.string() + "'\n", 0700);

  struct Place {
    const char* name;
    std::function<void()> start;
  };
  const Place places[] = {
      {"a Core command",
       [&] {
         CoreRunSettings settings;
         settings.env = &env;
         (void)run_core_command(program, {"daemon", "ensure"}, 20s, {}, settings);
       }},
      {"the notification settings program",
       [&] {
         AppHandle app;
         app.env = &env;
         (void)start_detached_program(app, {program.string(), {}});
       }},
      {"curl",
       [&] {
         ReleaseFetchSettings settings;
         settings.curl = program;
         settings.env = &env;
         (void)run_curl({}, {}, settings);
       }},
      {"the file manager", [&] { (void)reveal_in_file_manager(dir / "log", env, {.gdbus = program}); }},
      {"the browser", [&] { (void)run_browser_open_command({program.string(), {}}, 10s); }},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    fs::remove(out);
    place.start();
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(out); }));
    const std::string seen = "\n" + read_file(out);
    EXPECT_EQ(seen.find("\n" + std::string(kOurs) + "="), std::string::npos) << seen;
    EXPECT_NE(seen.find("\n" + std::string(kTheirs) + "=theirs\n"), std::string::npos) << seen;
  }
  ::unsetenv(kOurs);
  ::unsetenv(kTheirs);
}

}  // namespace
}  // namespace tavik
