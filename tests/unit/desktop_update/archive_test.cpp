#include "desktop_update/archive.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/update_fixtures.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::TempDir;

TEST(UpdateArchive, UnpacksFilesFoldersAndInsideLinks) {
  TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directory(out);
  auto archive = testing::make_tar_gz({
      {"./", '5', "", 0755, ""},
      {"./qen-tavik-desktop", '0', "#!/bin/sh\n", 04755, ""},
      {"./icons/", '5', "", 0755, ""},
      {"./icons/hicolor/app.png", '0', "png", 0644, ""},
      {"./icon.png", '2', "", 0777, "icons/hicolor/app.png"},
  });
  ASSERT_TRUE(unpack_tar_gz(archive, out).has_value());
  EXPECT_EQ(testing::read_file(out / "qen-tavik-desktop"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((out / "qen-tavik-desktop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the set-id bit is dropped
  EXPECT_EQ(fs::read_symlink(out / "icon.png"), "icons/hicolor/app.png");
  EXPECT_EQ(testing::read_file(out / "icon.png"), "png");
}

TEST(UpdateArchive, RefusesEntriesThatLeaveOrAreSpecial) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"absolute name", {{"/tmp/evil", '0', "x", 0644, ""}}, "outside its folder"},
      {"climbing name", {{"a/../../evil", '0', "x", 0644, ""}}, "outside its folder"},
      {"link out by ..", {{"a", '2', "", 0777, "../outside"}}, "link that leaves"},
      {"absolute link", {{"a", '2', "", 0777, "/etc/passwd"}}, "link that leaves"},
      {"file through a link", {{"d", '2', "", 0777, "."}, {"d/x", '0', "x", 0644, ""}}, "through a link"},
      {"device", {{"dev", '3', "", 0644, ""}}, "device file"},
      {"hard link", {{"a", '0', "x", 0644, ""}, {"b", '1', "", 0644, "a"}}, "hard link"},
      {"duplicate file", {{"a", '0', "x", 0644, ""}, {"a", '0', "y", 0644, ""}}, "could not be written"},
      {"nothing in it", {}, "empty"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directory(dir / "out");
    auto result = unpack_tar_gz(testing::make_tar_gz(c.entries), dir / "out");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
    EXPECT_FALSE(fs::exists(dir / "evil")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/evil")) << c.name;
  }
}

TEST(UpdateArchive, RefusesCorruptTruncatedAndOversizedArchives) {
  TempDir dir;
  fs::create_directory(dir / "out");
  const std::string tar = testing::make_tar({{"a", '0', std::string(5000, 'a'), 0644, ""}});
  std::string gz = testing::gzip(tar);
  std::string flipped = gz;
  flipped[flipped.size() / 2] ^= 0x5a;
  EXPECT_FALSE(unpack_tar_gz("not gzip at all", dir / "out").has_value());
  EXPECT_FALSE(unpack_tar_gz(gz.substr(0, gz.size() / 2), dir / "out").has_value());
  EXPECT_FALSE(unpack_tar_gz(flipped, dir / "out").has_value());
  EXPECT_FALSE(unpack_tar_gz(testing::gzip(tar.substr(0, 1024)), dir / "out").has_value());  // cut inside the file
  ArchiveLimits small;
  small.max_unpacked_bytes = 4096;
  auto big = unpack_tar_gz(gz, dir / "out", small);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().find("larger"), std::string::npos);
}

}  // namespace
}  // namespace tavik
