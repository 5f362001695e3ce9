/*
 * Checks when a folder counts as one complete install of the application and when a manifest
 * describes a version able to start. The folder tests lay out a real tree in a temporary
 * directory, usually from the shared kInstalled list, then pass its path to the check, which
 * compares disk and manifest. The last test skips the disk and hands the entry check a manifest
 * built in memory. A refusal comes back as an error text, so the tests match on fragments of that
 * text.
 */
#include "desktop_update/install_manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/sha256.h"
#include "support/update_fixtures.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::TempDir;

// Each entry gives path, tar type, content, mode and link target. Type '0' is a regular file and
// '2' a symbolic link. The link target is relative to the link's own folder, so libexec/gui leads
// to the library at the top of the tree.
const std::vector<TarEntry> kInstalled = {
    {"qen-tavik-desktop", '0', "#!/bin/sh\n", 0755, ""},
    {"libqen-tavik-desktop.so", '0', "library", 0644, ""},
    {"share/applications/qen-tavik-desktop.desktop", '0', "[Desktop Entry]\n", 0644, ""},
    {"share/icons/hicolor/scalable/apps/qen-tavik-desktop-symbolic.svg", '0', "<svg/>", 0644, ""},
    {"libexec/gui", '2', "", 0777, "../libqen-tavik-desktop.so"},
};

TEST(InstallManifest, AFolderThatIsExactlyTheInstallIsOurs) {
  TempDir dir;
  testing::write_installed_folder(dir.path(), kInstalled);
  // The second call in the message runs only if the assertion fails, so error() is not read from a
  // successful result.
  ASSERT_TRUE(check_application_folder(dir.path()).has_value()) << check_application_folder(dir.path()).error();
  auto manifest = read_install_manifest(dir.path());
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->product, "org.qen.tavik.desktop");
  // One entry per listed file or link, five here. The folders that hold them and the manifest
  // itself are not counted.
  EXPECT_EQ(manifest->entries.size(), kInstalled.size());
  // The digest is SHA-256 as the install writes it (lower-case hex).
  testing::write_file(dir.path() / "abc", "abc");
  // The file abc is written only after the folder checks, because an unlisted file would make the
  // folder fail them. The expected value is the well-known SHA-256 test vector for these three
  // bytes.
  EXPECT_EQ(*sha256_file_hex(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Every folder that is not exactly one install is refused, with the reason for the log, and
// nothing in it is touched.
TEST(InstallManifest, EverythingElseIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    // A fragment the error must contain, not the whole message.
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a build tree",
       [](const fs::path& d) {
         testing::write_file(d / "qen-tavik-desktop", "exe", 0755);
         testing::write_file(d / "CMakeCache.txt", "cache");
       },
       "holds no install manifest"},
      {"a shared prefix with the application's own data",
       [](const fs::path& d) {
         // Two unlisted files are present and directory iteration order is unspecified, so the
         // expected reason names neither of them.
         testing::write_installed_folder(d, kInstalled);
         testing::write_file(d / "share/org.qen.tavik.desktop/desktop-update-state.json", "{}");
         testing::write_file(d / "bin/other-tool", "x", 0755);
       },
       "which the install did not put there"},
      {"a user's file beside the application",
       [](const fs::path& d) {
         testing::write_installed_folder(d, kInstalled);
         testing::write_file(d / "notes.txt", "mine");
       },
       "holds notes.txt"},
      {"a user's empty folder",
       [](const fs::path& d) {
         testing::write_installed_folder(d, kInstalled);
         // No file lies inside, so a check that looked at files alone would miss this folder.
         fs::create_directories(d / "share/mine");
       },
       "holds share/mine"},
      {"a listed file missing",
       [](const fs::path& d) {
         testing::write_installed_folder(d, kInstalled);
         fs::remove(d / "libqen-tavik-desktop.so");
       },
       "libqen-tavik-desktop.so, which the install put there, is missing"},
      {"a listed file changed, same size",
       [](const fs::path& d) {
         testing::write_installed_folder(d, kInstalled);
         // "LIBRARY" and "library" are both seven bytes long, so a size comparison passes and only
         // the digest shows the change.
         testing::write_file(d / "libqen-tavik-desktop.so", "LIBRARY");
       },
       "libqen-tavik-desktop.so was changed"},
      {"a listed link replaced by a file",
       [](const fs::path& d) {
         testing::write_installed_folder(d, kInstalled);
         // The link goes first, since opening it for writing would follow it and change the
         // library instead.
         fs::remove(d / "libexec/gui");
         testing::write_file(d / "libexec/gui", "x");
       },
       "no longer the link"},
      {"another product's manifest",
       [](const fs::path& d) {
         testing::write_file(d / "qen-tavik-desktop", "exe", 0755);
         testing::write_file(d / kInstallManifestPath, "qen-tavik-desktop install manifest v1\nproduct org.example\n");
       },
       "another product"},
      {"a manifest naming a path outside",
       [](const fs::path& d) {
         testing::write_file(d / kInstallManifestPath,
                             "qen-tavik-desktop install manifest v1\nproduct org.qen.tavik.desktop\nlink ../../etc\n");
       },
       "cannot be read"},
      {"a manifest that is a link",
       [](const fs::path& d) {
         testing::write_installed_folder(d / "real", kInstalled);
         // create_symlink does not make parent folders, so the one that holds the manifest must
         // exist beforehand.
         fs::create_directories(d / "share/qen-tavik-desktop");
         // The target is a valid manifest of a complete install, yet the result is the same as for
         // no manifest at all: the link is not accepted in its place.
         fs::create_symlink(d / "real" / kInstallManifestPath, d / kInstallManifestPath);
       },
       "holds no install manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.arrange(dir.path());
    std::vector<fs::path> before;
    // Taken after arrange, so the case's own setup does not count as a change. The comparison
    // covers paths and their order, not file contents.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) before.push_back(e.path());
    auto checked = check_application_folder(dir.path());
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().find(c.reason), std::string::npos) << checked.error();
    EXPECT_NE(checked.error().find(dir.path().string()), std::string::npos) << checked.error();
    std::vector<fs::path> after;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) after.push_back(e.path());
    EXPECT_EQ(before, after);
  }
}

// An archive built without the desktop target carries a complete manifest of a front alone: such
// a version could not start, so its manifest must list the front, the companion and the library.
TEST(InstallManifest, AnApplicationThatCanStartListsItsFrontCompanionAndLibrary) {
  // A regular file of one byte with a digest of the right shape: 64 hex digits for 32 bytes. No
  // such file exists, as this check looks at the list alone.
  const auto file = [](const std::string& path) { return InstallManifestEntry{path, false, 1, std::string(64, 'a')}; };
  const InstallManifestEntry front = file("qen-tavik-desktop"), companion = file("libexec/qen-tavik-desktop-gui"),
                             library = file("libqen-tavik-desktop.so");
  struct Case {
    const char* name;
    std::vector<InstallManifestEntry> entries;
    // The name expected right after "does not list ". With the front alone, companion and library
    // are both absent and the companion is the one reported. The comma in the "no front" case
    // marks the end of the name, so a longer name with the same beginning would not match.
    const char* missing;  // nullptr: whole
  };
  const std::vector<Case> cases = {
      {"whole", {front, companion, library}, nullptr},
      {"no companion", {front, library}, "libexec/qen-tavik-desktop-gui"},
      {"no library", {front, companion}, "libqen-tavik-desktop.so"},
      {"front alone", {front}, "libexec/qen-tavik-desktop-gui"},
      {"no front", {companion, library}, "qen-tavik-desktop,"},
      {"companion only a link", {front, {"libexec/qen-tavik-desktop-gui", true, 0, ""}, library},
       "libexec/qen-tavik-desktop-gui"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The product is the right one in each case, so the outcome depends on the entries alone.
    auto holds = check_manifest_holds_application(InstallManifest{kInstallManifestProduct, c.entries}, "qen-tavik-desktop");
    if (c.missing == nullptr) {
      EXPECT_TRUE(holds.has_value()) << holds.error();
    } else {
      ASSERT_FALSE(holds.has_value());
      EXPECT_NE(holds.error().find(std::string("does not list ") + c.missing), std::string::npos) << holds.error();
    }
  }
}

}  // namespace
}  // namespace tavik
