/*
 * Checks the environment built for a Core child process: which variables are added, which are
 * inherited from the parent, and which source wins. A real file in a temporary directory stands
 * for the Core where its path must resolve, and a map replaces the process environment so the
 * parent's variables are known.
 */
#include <gtest/gtest.h>

#include "core/process.h"
#include "support/test_support.h"

namespace tavik {
namespace {

// Returns the first match, so a test expecting the later of two values also proves that no earlier
// entry with that name precedes it.
std::optional<std::string> find(const std::vector<std::string>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

TEST(CoreChildEnvironment, RuntimeOwnerIsLeftOutForMountedImages) {
  struct Case {
    const char* dir;
    bool owner;
  };
  // The owner is dropped for a directory starting with ".mount_" under tmp, in either letter case;
  // without the dot, as in tmp/mount_x, it stays.
  const Case cases[] = {
      {"plain", true},
      {"tmp/.mount_abc", false},
      {"TMP/.Mount_ABC", false},
      {"private/tmp/.mount_x", false},
      {"tmp/mount_x", true},
  };
  testing::TempDir root;
  MapEnvironment base(MapEnvironment::Vars{{"HOME", "/h"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto core = root.path() / c.dir / "qen-tavik";
    testing::write_file(core, "", 0700);
    auto env = core_child_environment(core, base, std::filesystem::path("/x/desk"), {});
    EXPECT_EQ(find(env, "QEN_TAVIK_DESKTOP"), "1");
    EXPECT_EQ(find(env, "HOME"), "/h");
    EXPECT_EQ(find(env, "QEN_TAVIK_DESKTOP_HOOK_PROXY"), "/x/desk");
    EXPECT_EQ(find(env, "QEN_TAVIK_DESKTOP_RUNTIME_OWNER").has_value(), c.owner);
    if (c.owner) {
      // The expected path is made canonical too, since the temporary root may itself lie behind a
      // symlink.
      EXPECT_EQ(find(env, "QEN_TAVIK_DESKTOP_RUNTIME_OWNER"), std::filesystem::canonical(core).string());
    }
  }
}

TEST(CoreChildEnvironment, MissingCoreGetsNoOwnerAndExtrasWinInOrder) {
  MapEnvironment base(MapEnvironment::Vars{{"QEN_TAVIK_DESKTOP_RUNTIME_OWNER", "stale"}});
  auto env = core_child_environment("/nonexistent/qen-tavik", base, std::filesystem::path("/x"),
                                    {{"QEN_TAVIK_DESKTOP", "override"}, {"A", "1"}, {"A", "2"}});
  EXPECT_EQ(find(env, "QEN_TAVIK_DESKTOP"), "override");
  EXPECT_EQ(find(env, "A"), "2");
  // An inherited owner is kept as the parent had it; only a resolvable Core sets a new one.
  EXPECT_EQ(find(env, "QEN_TAVIK_DESKTOP_RUNTIME_OWNER"), "stale");
}

}  // namespace
}  // namespace tavik
