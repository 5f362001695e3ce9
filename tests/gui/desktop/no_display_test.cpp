// The desktop mode without any display fails with a clear sentence and a non-zero status, and
// never crashes; the hook-proxy mode does not care whether a display exists.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tavik {
namespace {

using tavik::testing::executable_path;
using tavik::testing::run_process;
using tavik::testing::TempDir;

std::vector<std::string> no_display_env(const TempDir& home) {
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  return {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(), "PATH=/usr/bin:/bin"};
}

TEST(NoDisplay, DesktopModeFailsClearlyWithANonZeroStatus) {
  TempDir home;
  auto r = run_process({executable_path().string()}, "", no_display_env(home));
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find("QEN Tavik Desktop failed to start: No graphical display could be opened"), std::string::npos)
      << r.err;
}

TEST(NoDisplay, HookProxyModeIsUnaffected) {
  TempDir home;
  auto r = run_process({executable_path().string(), "__tavik-hook-proxy", "{}"}, "{}", no_display_env(home));
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 2 || r.exit_code == 125) << r.exit_code;
  EXPECT_EQ(r.err.find("display"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tavik
