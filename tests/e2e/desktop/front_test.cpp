// The front outside the hook-proxy mode: it replaces itself with the desktop companion beside it
// (same process, arguments, standard streams and environment) and names itself to it; the real
// companion refuses to run when anything else starts it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/self_executable.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_process;
using testing::TempDir;
using testing::write_file;

// A copy of the front with a stand-in companion that records what it was given and passes its
// standard input through.
class FrontWithRecordingCompanion {
 public:
  FrontWithRecordingCompanion() : front_(dir_ / "qen-tavik-desktop"), companion_(dir_.path() / kDesktopCompanionPath) {
    fs::copy_file(testing::executable_path(), front_);
    fs::create_directories(companion_.parent_path());
    write_file(companion_,
               "#!/bin/sh\n"
               "{ printf 'ppid=%s\\n' \"$PPID\"; printf 'front=%s\\n' \"$" +
                   std::string(kFrontExecutableVariable) +
                   "\"; printf 'keep=%s\\n' \"$KEEP\"; for a in \"$@\"; do printf 'arg=[%s]\\n' \"$a\"; done; } "
                   "> \"$0.seen\"\n"
                   "cat\n"
                   "printf 'companion stderr' >&2\n"
                   "exit 7\n",
               0755);
  }
  const fs::path& front() const { return front_; }
  std::string seen() const { return read_file(companion_.string() + ".seen"); }

 private:
  TempDir dir_;
  fs::path front_;
  fs::path companion_;
};

TEST(DesktopFront, ExecsTheCompanionWithItsArgumentsStreamsAndEnvironmentNamingItself) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"no arguments", {}},
      {"a second launch's arguments", {"--from-second-launch", "two words", ""}},
      {"a claim link", {"qen-tavik-desktop://claim?token=abc"}},
      {"the flag with a trailing space", {"__tavik-hook-proxy ", "{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrontWithRecordingCompanion app;
    std::vector<std::string> argv = {app.front().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A stale value from whoever started the front is replaced by the front's own path.
    const auto r = run_process(argv, "input for the companion",
                               std::vector<std::string>{"PATH=/usr/bin:/bin", "KEEP=kept",
                                                        std::string(kFrontExecutableVariable) + "=/elsewhere/app"});
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_EQ(r.out, "input for the companion");
    EXPECT_EQ(r.err, "companion stderr");
    std::string expected = "ppid=" + std::to_string(::getpid()) + "\n";  // the same process: no child of the front
    expected += "front=" + fs::canonical(app.front()).string() + "\nkeep=kept\n";
    for (const auto& a : c.args) expected += "arg=[" + a + "]\n";
    EXPECT_EQ(app.seen(), expected);
  }
}

TEST(DesktopFront, TheCompanionRefusesToStartWithoutTheFront) {
  const fs::path companion = testing::build_dir() / kDesktopCompanionPath;
  if (!fs::exists(companion)) GTEST_SKIP() << "this build has no desktop companion";
  const std::string refusal = "QEN Tavik Desktop failed to start: this program is started by " +
                              (fs::canonical(testing::build_dir()) / "qen-tavik-desktop").string() +
                              "; run that instead.\n";
  for (const std::vector<std::string>& env : {std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                              {"PATH=/usr/bin:/bin", std::string(kFrontExecutableVariable) + "="},
                                              {"PATH=/usr/bin:/bin", std::string(kFrontExecutableVariable) + "=bin/qen-tavik-desktop"}}) {
    SCOPED_TRACE(env.back());
    const auto r = run_process({companion.string()}, "", env);
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal);
  }
}

}  // namespace
}  // namespace tavik
