/*
 * Runs the gzipped tar unpacker on archives it must accept and on archives it must refuse. Most
 * archives are built in memory from TarEntry lists (name, type flag, contents, mode, link target),
 * which allows entries an ordinary packer would not write; the sparse case runs the system tar
 * instead. An accepted archive is checked by reading the unpacked files back, a refused one mostly
 * by a fragment of its error text, so rewording those messages in the unpacker breaks tests here.
 */
#include "desktop_update/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Type '0' is a regular file, '5' a folder and '2' a symbolic link. No entry names
  // icons/hicolor, so the unpacker has to create that parent folder itself.
  auto archive = testing::make_tar_gz({
      {"./", '5', "", 0755, ""},
      {"./qen-tavik-desktop", '0', "#!/bin/sh\n", 04755, ""},
      {"./icons/", '5', "", 0755, ""},
      {"./icons/hicolor/app.png", '0', "png", 0644, ""},
      {"./icon.png", '2', "", 0777, "icons/hicolor/app.png"},
      {"./icons/up", '2', "", 0777, ".."},
      {"./exe-again", '2', "", 0777, "icons/up/qen-tavik-desktop"},  // through a link, still inside
  });
  ASSERT_TRUE(unpack_tar_gz(archive, out).has_value());
  EXPECT_EQ(testing::read_file(out / "qen-tavik-desktop"), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat((out / "qen-tavik-desktop").c_str(), &st), 0);
  // Masking with 07777 rather than 0777 keeps the set-id and sticky bits in the comparison, so a
  // surviving 04000 would show.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the set-id bit is dropped
  EXPECT_EQ(fs::read_symlink(out / "icon.png"), "icons/hicolor/app.png");
  EXPECT_EQ(testing::read_file(out / "icon.png"), "png");
  // The path resolves in two steps: icons/up points to "..", which is out itself, and
  // qen-tavik-desktop is then found there.
  EXPECT_EQ(testing::read_file(out / "exe-again"), "#!/bin/sh\n");
}

// From a file, in pieces: entry headers and contents cross every buffer boundary.
TEST(UpdateArchive, StreamsAnArchiveFileLargerThanItsBuffers) {
  TempDir dir;
  std::vector<TarEntry> entries;
  // A fixed seed gives the same bytes on every run. Noise hardly compresses, so the gzip stream
  // stays large as well as the tar inside it.
  std::uint32_t seed = 7;
  auto noise = [&](std::size_t n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 24);
    }
    return bytes;
  };
  // Sizes run from 1000 to 58643 bytes. The step of 977 gives every file a different remainder
  // against the 512-byte tar block, so padding and the next header keep shifting.
  for (int i = 0; i < 60; ++i) entries.push_back({"f" + std::to_string(i), '0', noise(1000 + 977 * i), 0644, ""});
  entries.push_back({"big", '0', noise(300'000), 0644, ""});
  testing::write_file(dir / "app.tar.gz", testing::make_tar_gz(entries));
  fs::create_directory(dir / "out");
  ASSERT_TRUE(unpack_tar_gz_file(dir / "app.tar.gz", dir / "out").has_value());
  for (const auto& e : entries) EXPECT_EQ(testing::read_file(dir / "out" / e.name), e.data) << e.name;
  EXPECT_FALSE(unpack_tar_gz_file(dir / "missing.tar.gz", dir / "out2").has_value());
}

TEST(UpdateArchive, RefusesEntriesThatLeaveOrAreSpecial) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* error;
  };
  // Links are judged by where they really lead, not by their spelling. In "in/up/../evil", in/up
  // is out itself, so ".." climbs to its parent, although the text alone reads as in/evil. In the
  // later-link case "l/../evil" looks harmless until l is added and points to in/up, so a check
  // made only when each link is read would miss it. The link d to "." stays inside, yet writing
  // d/x through it is still refused.
  const std::vector<Case> cases = {
      {"absolute name", {{"/tmp/evil", '0', "x", 0644, ""}}, "outside its folder"},
      {"climbing name", {{"a/../../evil", '0', "x", 0644, ""}}, "outside its folder"},
      {"link out by ..", {{"a", '2', "", 0777, "../outside"}}, "link that leaves"},
      {"absolute link", {{"a", '2', "", 0777, "/etc/passwd"}}, "link that leaves"},
      {"file through a link", {{"d", '2', "", 0777, "."}, {"d/x", '0', "x", 0644, ""}}, "through a link"},
      {"device", {{"dev", '3', "", 0644, ""}}, "device file"},
      {"hard link", {{"a", '0', "x", 0644, ""}, {"b", '1', "", 0644, "a"}}, "hard link"},
      {"FIFO", {{"pipe", '6', "", 0644, ""}}, "device file"},
      {"link out through an earlier link",
       {{"in/", '5', "", 0755, ""}, {"in/up", '2', "", 0777, ".."}, {"out", '2', "", 0777, "in/up/../evil"}},
       "link that leaves"},
      {"link sent out by a later link",
       {{"in/", '5', "", 0755, ""},
        {"in/up", '2', "", 0777, ".."},
        {"out", '2', "", 0777, "l/../evil"},
        {"l", '2', "", 0777, "in/up"}},
       "link that leaves"},
      {"link loop", {{"a", '2', "", 0777, "b"}, {"b", '2', "", 0777, "a/x"}}, "link that leaves"},
      {"duplicate file", {{"a", '0', "x", 0644, ""}, {"a", '0', "y", 0644, ""}}, "could not be written"},
      {"nothing in it", {}, "empty"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps files left by one refused archive from affecting the
    // next.
    TempDir dir;
    fs::create_directory(dir / "out");
    auto result = unpack_tar_gz(testing::make_tar_gz(c.entries), dir / "out");
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
    // This is where a/../../evil would land: a/.. is out, and one more step up is the temporary
    // folder.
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
  // XOR with a nonzero value always changes the byte, here in the middle of the compressed stream.
  flipped[flipped.size() / 2] ^= 0x5a;
  EXPECT_FALSE(unpack_tar_gz("not gzip at all", dir / "out").has_value());
  EXPECT_FALSE(unpack_tar_gz(gz.substr(0, gz.size() / 2), dir / "out").has_value());
  EXPECT_FALSE(unpack_tar_gz(flipped, dir / "out").has_value());
  // 1024 bytes are the 512-byte header plus the first 512 of 5000 content bytes. The cut tar is
  // compressed again, so the gzip layer is intact and the tar reader itself must notice the
  // missing data.
  EXPECT_FALSE(unpack_tar_gz(testing::gzip(tar.substr(0, 1024)), dir / "out").has_value());  // cut inside the file
  ArchiveLimits small;
  // The limit is below the 5000 bytes of the file, while its repeated letter compresses to far
  // less, so the count must be of unpacked bytes.
  small.max_unpacked_bytes = 4096;
  auto big = unpack_tar_gz(gz, dir / "out", small);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().find("larger"), std::string::npos);
}

// What must be held in memory while it is read (a long name, an extended header) has a cap of
// its own, far below the archive's: such an archive is refused, not buffered.
TEST(UpdateArchive, RefusesHeadersTooLargeToHold) {
  TempDir dir;
  fs::create_directory(dir / "out");
  const std::string huge_name(1 << 20, 'n');
  // 'x' is a pax extended header; 'L' and 'K' are GNU long name and long link target. The 1 MiB
  // body is no valid pax record, so the size has to be refused before the contents are parsed.
  for (char type : {'x', 'L', 'K'}) {
    auto result = unpack_tar_gz(testing::make_tar_gz({{"meta", type, huge_name, 0644, ""}, {"a", '0', "x", 0644, ""}}),
                                dir / "out");
    ASSERT_FALSE(result.has_value()) << type;
    EXPECT_NE(result.error().find("header too large"), std::string::npos) << result.error();
  }
}

// A real packer's sparse file (Debian's GNU tar, posix format: a pax header of GNU.sparse records
// and a stand-in name; gnu format: an 'S' entry) holds only its data blocks: unpacked as a plain
// file it would be wrong, so it is refused at the entry, by name. So is any other entry kind the
// reader does not write, and an extended header giving a size the reader would not use.
TEST(UpdateArchive, RefusesSparseFilesAndEntryKindsItDoesNotWrite) {
  TempDir dir;
  {
    const int fd = ::open((dir / "holey").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    // Writing at 4 MiB after only four bytes at the start leaves a hole between them.
    ASSERT_EQ(::pwrite(fd, "tail", 4, 4 << 20), 4);
    ::close(fd);
  }
  for (const char* format : {"posix", "gnu"}) {
    SCOPED_TRACE(format);
    const fs::path tar = dir / (std::string(format) + ".tar");
    auto made = testing::run_process({"/usr/bin/tar", "--sparse", std::string("--format=") + format, "-cf",
                                      tar.string(), "-C", dir.path().string(), "holey"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string bytes = testing::read_file(tar);
    // A sparse archive holds little more than the two small data blocks, while a plain one would
    // exceed 4 MiB, so 2 MiB separates them.
    if (bytes.size() > (2u << 20)) GTEST_SKIP() << "this file system keeps no holes, so tar wrote a plain file";
    const fs::path out = dir / (std::string(format) + "-out");
    fs::create_directory(out);
    auto result = unpack_tar_gz(testing::gzip(bytes), out);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("sparse file"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("holey"), std::string::npos) << result.error();
    EXPECT_TRUE(fs::is_empty(out));
  }

  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* error;
  };
  // A pax record begins with its own total length: "11 size=99" and its newline make 11 bytes. It
  // claims 99 bytes for an entry whose own header says 1.
  const std::vector<Case> cases = {
      {"a multi-volume entry", {{"part", 'M', "x", 0644, ""}}, "type 'M', part"},
      {"an unknown kind", {{"odd", 'Q', "", 0644, ""}}, "type 'Q', odd"},
      {"a pax size the header does not carry", {{"meta", 'x', "11 size=99\n", 0644, ""}, {"a", '0', "x", 0644, ""}},
       "size in its extended header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    fs::create_directory(other / "out");
    auto result = unpack_tar_gz(testing::make_tar_gz(c.entries), other / "out");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
}

// A stop requested while an unpack runs ends it before the next entry is written.
TEST(UpdateArchive, AStopEndsTheUnpackBeforeTheNextEntry) {
  TempDir dir;
  fs::create_directory(dir / "out");
  std::stop_source stop;
  std::vector<std::string> written;
  // The callback requests the stop on its first call, from inside the running unpack. The token
  // shares state with the source, so the unpacker can see the request before it reaches b.
  UnpackControl control{stop.get_token(), [&](std::string_view name) {
                          written.emplace_back(name);
                          stop.request_stop();
                        }};
  auto result = unpack_tar_gz(
      testing::make_tar_gz({{"a", '0', "x", 0644, ""}, {"b", '0', "y", 0644, ""}, {"c", '0', "z", 0644, ""}}),
      dir / "out", {}, control);
  ASSERT_FALSE(result.has_value());
  // The whole text is compared, not a fragment, so a caller can tell a requested stop from a
  // failure.
  EXPECT_EQ(result.error(), kUnpackStopped);
  EXPECT_EQ(written, std::vector<std::string>{"a"});
  EXPECT_FALSE(fs::exists(dir / "out" / "b"));
}

}  // namespace
}  // namespace tavik
