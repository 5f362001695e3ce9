/*
 * Runs the bundled Core's path on real files in a temporary folder: signature checks, version and
 * digest checks, promotion into the managed runtime, and the match between the Core's team and the
 * app's. A TestKey signs a file by writing a .minisig beside it, and its trusted form goes to the
 * verifier. Signing must follow the last write of the file, because a later write breaks the
 * signature. BundledInstall feeds a signed shell script through install_bundled_core and then
 * inspects the version folder, the pointer and the shim. VerifyBundled places the Core beside the
 * app's executable path and varies signer, team and environment.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/discovery.h"
#include "core_update/bundled.h"
#include "core_update/support.h"
#include "support/minisign_test_key.h"
#include "support/test_support.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;
using tavik::testing::TestKey;

// Forty hex digits in mixed case, so comparing this with the pointer's source_commit also shows
// that a promotion keeps the letters' case.
const std::string kCommit = "0123456789abcdef0123456789ABCDEF01234567";

TEST(MinisignVerifier, AcceptsOnlyIntactSignaturesOfTrustedKeys) {
  TempDir dir;
  // Different numbers stand for different keys. The verifier below is given team_a alone, so a
  // signature by stranger is well formed yet unknown.
  TestKey team_a(1), stranger(50);
  const auto file = dir / "qen-tavik";
  // The lambdas capture nothing, which lets them convert to the plain function pointer; all they
  // need arrives as arguments. An empty failure means that the file must be accepted for TEAMA.
  struct Case {
    std::string name;
    void (*arrange)(const fs::path&, const TestKey&, const TestKey&);
    std::optional<SignatureFailure> failure;
  };
  const Case cases[] = {
      {"plain", [](const fs::path& f, const TestKey& k, const TestKey&) { k.sign(f); }, std::nullopt},
      {"prehashed", [](const fs::path& f, const TestKey& k, const TestKey&) { k.sign(f, true); }, std::nullopt},
      {"unsigned", [](const fs::path& f, const TestKey&, const TestKey&) { fs::remove(f.string() + ".minisig"); },
       SignatureFailure::Missing},
      {"tampered file",
       [](const fs::path& f, const TestKey& k, const TestKey&) {
         // Signed first and changed afterwards: the signature stays intact but belongs to the old
         // bytes, so the answer is BadSignature and not Missing or Malformed.
         k.sign(f);
         write_file(f, "#!/bin/sh\necho evil\n", 0755);
       },
       SignatureFailure::BadSignature},
      {"untrusted key", [](const fs::path& f, const TestKey&, const TestKey& s) { s.sign(f); },
       SignatureFailure::UnknownKey},
      {"edited trusted comment",
       [](const fs::path& f, const TestKey& k, const TestKey&) {
         k.sign(f);
         auto sig = read_file(f.string() + ".minisig");
         // The file and its own signature still agree here; what breaks is minisign's second
         // signature, which covers the trusted comment. The replacement has the same 11
         // characters. If the text were not found, replace would throw, so the case cannot pass
         // without an edit.
         sig.replace(sig.find("timestamp:1"), 11, "timestamp:2");
         write_file(f.string() + ".minisig", sig);
       },
       SignatureFailure::BadSignature},
      {"garbage", [](const fs::path& f, const TestKey&, const TestKey&) { write_file(f.string() + ".minisig", "x\n"); },
       SignatureFailure::Malformed},
      // Above the legacy cap only the prehashed form is checked, over every block of the file.
      {"prehashed, larger than the legacy cap",
       [](const fs::path& f, const TestKey& k, const TestKey&) {
         // One byte over the cap. The same size signed in the plain form is refused in the last
         // case, so the form of the signature decides and not the size alone.
         write_file(f, std::string(kLegacySignedFileCap + 1, 'c'));
         k.sign(f, true);
       },
       std::nullopt},
      {"prehashed, last byte changed",
       [](const fs::path& f, const TestKey& k, const TestKey&) {
         write_file(f, std::string(3 * kLegacySignedFileCap + 7, 'c'));
         k.sign(f, true);
         // The length stays at three caps plus 7 bytes and just the final byte differs. A hash
         // that dropped the short remainder after the full blocks would still accept this file.
         write_file(f, std::string(3 * kLegacySignedFileCap + 6, 'c') + "d");
       },
       SignatureFailure::BadSignature},
      {"plain, at the legacy cap",
       [](const fs::path& f, const TestKey& k, const TestKey&) {
         // The cap itself is still allowed for the plain form; one byte more gives LegacyTooLarge.
         write_file(f, std::string(kLegacySignedFileCap, 'c'));
         k.sign(f);
       },
       std::nullopt},
      {"plain, larger than the legacy cap",
       [](const fs::path& f, const TestKey& k, const TestKey&) {
         write_file(f, std::string(kLegacySignedFileCap + 1, 'c'));
         k.sign(f);
       },
       SignatureFailure::LegacyTooLarge},
  };
  for (const auto& c : cases) {
    // Each round starts from the same small script without a signature, since the round before may
    // have left a large file or a broken .minisig. Removing a signature that is not there is no
    // error.
    write_file(file, "#!/bin/sh\necho core\n", 0755);
    fs::remove(file.string() + ".minisig");
    c.arrange(file, team_a, stranger);
    auto r = verify_minisign_file(file, {team_a.trusted("TEAMA")});
    if (c.failure) {
      // The ASSERT ends the test at once, so error() is not read from a result that holds a value.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->team, "TEAMA");
    }
  }
}

TEST(TrustedKeysSetting, ParsesTeamKeyPairs) {
  TestKey a(1), b(9);
  // Five entries, of which two survive, in their order: " bogus " has no equals sign, "=x" has no
  // team, and "abc" is no usable key. A bad entry is dropped without spoiling its neighbours.
  auto keys = parse_trusted_keys("TEAMA=" + a.public_base64() + "; bogus ;=x;TEAMB=" + b.public_base64() + ";C=abc");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].team, "TEAMA");
  EXPECT_EQ(keys[1].team, "TEAMB");
  EXPECT_TRUE(parse_trusted_keys("").empty());
}

// A build version that is not empty decides alone: surrounding whitespace is trimmed, but "not a
// version" gives no release even though the manifest holds a good one. The manifest is consulted
// when the build version is empty.
TEST(BundledRelease, BuildVersionThenManifest) {
  struct Case {
    std::string version;
    std::string manifest;
    std::optional<std::string> release;
  };
  // The schema names something else on purpose; coreVersion is read regardless.
  const std::string manifest = R"({"schema":"other","coreVersion":"3.0.181"})";
  const Case cases[] = {
      {"", manifest, "3.0.181"},
      {"3.0.193", manifest, "3.0.193"},
      {" 3.0.193\n", manifest, "3.0.193"},
      {"not a version", manifest, std::nullopt},
      {"", R"({"coreVersion":5})", std::nullopt},
      {"", "[]", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The empty middle field is the commit, which the release does not depend on.
    auto r = compute_bundled_core_release({c.version, "", c.manifest});
    EXPECT_EQ(r.has_value(), c.release.has_value()) << c.version;
    if (r && c.release) { EXPECT_EQ(r->text, *c.release); }
  }
}

// The text becomes a folder name, so separators, spaces, non-ASCII bytes and the two special names
// "." and ".." are refused, while "..." is an ordinary name. The length limit includes 80: eighty
// digits pass and eighty-one fail.
TEST(CheckVersionComponent, RefusesUnsafeNames) {
  const std::pair<std::string, bool> cases[] = {
      {"3.0.181", true}, {"3.1.0-alpha.2_x", true}, {std::string(80, '1'), true},
      {std::string(81, '1'), false}, {"", false}, {"3/0", false}, {"3 0", false},
      {".", false}, {"..", false}, {"...", true}, {"3.0\xC3\xA9", false},
  };
  for (const auto& [text, ok] : cases) {
    auto r = check_version_component(text);
    EXPECT_EQ(r.has_value(), ok) << text;
    if (!r) {
      EXPECT_EQ(describe_core_update_error(r.error()), "The Core update manifest is invalid: unsafe version component");
    }
  }
}

TEST(VerifyFileDigest, CaseSizeAndMissing) {
  TempDir dir;
  write_file(dir / "f", "abc");
  // The SHA-256 of the three bytes "abc", in lower case.
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = sha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(verify_file_digest(dir / "f", sha));
  // The optional third argument is the expected size. Three bytes match; with 4 the check below
  // fails although the digest is right.
  EXPECT_TRUE(verify_file_digest(dir / "f", upper, 3));
  EXPECT_EQ(verify_file_digest(dir / "f", sha, 4).error().kind(), CoreUpdateError::Kind::IntegrityFailed);
  EXPECT_EQ(verify_file_digest(dir / "f", std::string(64, '0')).error().kind(), CoreUpdateError::Kind::IntegrityFailed);
  // A file that cannot be read is a staging failure, which keeps it apart from content that was
  // read and did not match.
  EXPECT_EQ(verify_file_digest(dir / "none", sha).error().kind(), CoreUpdateError::Kind::StageFailed);
}

// Names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // directory_iterator promises no order, and the callers compare whole vectors.
  std::sort(names.begin(), names.end());
  return names;
}

// The members build on one another in declaration order: app_dir and layout need dir, and verifier
// needs key. Moving dir or key below its users would read an object not yet constructed.
class BundledInstall : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path app_dir = dir / "app";
  ManagedRuntimeLayout layout = *managed_runtime_layout_at(dir / "data");
  // This is 2026-01-01T00:00:00 UTC, the time the first promotion must write into the pointer.
  FixedWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'767'225'600))};
  TestKey key{3};
  MinisignVerifier verifier{{key.trusted("TEAMA")}};

  void SetUp() override {
    fs::create_directories(app_dir);
    write_file(app_dir / "qen-tavik", "#!/bin/sh\necho bundled\n", 0755);
    key.sign(app_dir / "qen-tavik");
  }
  // The first field is the app's executable, which is not created: its folder is what leads to the
  // Core. The "{}" manifest offers neither version nor commit, so the two arguments are the sole
  // source. The clock is passed by address and must outlive the inputs.
  BundledInstallInputs inputs(std::string version = "3.0.193", std::string commit = kCommit) {
    return {app_dir / "qen-tavik-desktop", {version, commit, "{}"}, &clock};
  }
};

TEST_F(BundledInstall, PromotionIsIdempotentAndLeavesOneVersion) {
  auto first = install_bundled_core(layout, inputs());
  ASSERT_TRUE(first) << describe_core_update_error(first.error());
  EXPECT_EQ(first->version, "3.0.193");
  EXPECT_EQ(first->executable, fs::canonical(layout.versions_dir / "3.0.193/qen-tavik"));
  // Taken now because the second promotion rewrites the pointer file.
  const auto pointer_once = read_file(layout.pointer_path);
  // A quarter of a second later, the new timestamp proves that the pointer was written again, and
  // shows that a fraction is printed when there is one.
  clock.set(clock.now() + std::chrono::milliseconds(250));
  auto second = install_bundled_core(layout, inputs());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->executable, first->executable);

  std::size_t versions = 0;
  // A true adds 1, so this counts folders and leaves out stray files.
  for (const auto& entry : fs::directory_iterator(layout.versions_dir)) versions += entry.is_directory();
  EXPECT_EQ(versions, 1u);
  // The copy carries the bundled Core's signature, so the checks of the Core in use accept it.
  EXPECT_EQ(names_in(layout.versions_dir / "3.0.193"), (std::vector<std::string>{"qen-tavik", "qen-tavik.minisig"}));
  EXPECT_TRUE(verifier.verify(first->executable));
  auto p1 = *parse_managed_pointer(pointer_once);
  auto p2 = *parse_managed_pointer(read_file(layout.pointer_path));
  EXPECT_EQ(p1.installed_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(p2.installed_at, "2026-01-01T00:00:00.250+00:00");
  // With the time levelled, the comparison covers every other field of the two pointers.
  p2.installed_at = p1.installed_at;
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1.source_commit, kCommit);
  EXPECT_EQ(p1.sha256, *sha256_file_hex(app_dir / "qen-tavik"));
  auto checked = read_installed_pointer(layout.pointer_path);
  // Two layers: the outer result says that the pointer file was readable, the inner one that its
  // content is valid.
  ASSERT_TRUE(checked && checked->has_value());
  EXPECT_EQ(tavik::testing::run_process({managed_shim_path(layout.root).string()}).out, "bundled\n");
}

TEST_F(BundledInstall, ReplacesATamperedCopyAndRefusesBadInputs) {
  const fs::path copy = layout.versions_dir / "3.0.193/qen-tavik";
  const fs::path signature = copy.string() + ".minisig";
  ASSERT_TRUE(install_bundled_core(layout, inputs()));
  // The version folder, the file name and the signature all stay as they were, so a promotion that
  // reused a copy because it exists would leave this content in place.
  write_file(copy, "#!/bin/sh\necho tampered\n", 0755);
  ASSERT_TRUE(install_bundled_core(layout, inputs()));
  EXPECT_EQ(read_file(copy), "#!/bin/sh\necho bundled\n");

  // A copy whose signature is missing (as earlier promotions left it) or altered gets it back.
  for (const bool remove : {true, false}) {
    if (remove) {
      fs::remove(signature);
    } else {
      write_file(signature, "untrusted comment: altered\n");
    }
    ASSERT_TRUE(install_bundled_core(layout, inputs()));
    EXPECT_EQ(read_file(signature), read_file(app_dir / "qen-tavik.minisig"));
    EXPECT_TRUE(verifier.verify(copy));
  }
  // A bundled Core without a signature is still promoted, as it is.
  fs::remove(app_dir / "qen-tavik.minisig");
  // Clearing the versions makes the promotion copy afresh, so a signature left by the loop above
  // cannot decide the result.
  fs::remove_all(layout.versions_dir);
  ASSERT_TRUE(install_bundled_core(layout, inputs()));
  EXPECT_FALSE(fs::exists(signature));

  struct Case {
    BundledInstallInputs in;
    std::string error;
  };
  // The third case has an empty commit but succeeds, because the manifest's coreCommit steps in.
  // It also names the executable "x", which shows that the folder matters and not the name. An
  // empty error stands for success.
  const Case cases[] = {
      {inputs("", kCommit), "The Core update manifest is invalid: reviewed bundled Core version is unavailable"},
      {inputs("3.0.193", "xyz"), "The Core update manifest is invalid: reviewed bundled Core commit is unavailable"},
      {{app_dir / "x", {"3.0.193", "", R"({"coreCommit":")" + kCommit + "\"}"}, &clock}, ""},
      {{dir / "elsewhere/x", {"3.0.193", kCommit, "{}"}, &clock},
       "The Core candidate failed its bootstrap preflight: QEN Tavik Core was not found"},
  };
  for (const auto& c : cases) {
    auto r = install_bundled_core(layout, c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(describe_core_update_error(r.error()), c.error);
    }
  }
}

// A copy that cannot be written whole (a full disk: here a file size limit, set in a child so
// that it binds nothing else) leaves no partial file behind, whichever of the two copies fails.
TEST_F(BundledInstall, ACopyThatFailsLeavesNoPartialFile) {
  // The padding is a shell comment, so the script still runs, and it brings the file to 65,561
  // bytes, far above the 16 KiB limit below. New content needs a new signature.
  write_file(app_dir / "qen-tavik", "#!/bin/sh\necho bundled\n#" + std::string(64 * 1024, 'x') + "\n", 0755);
  key.sign(app_dir / "qen-tavik");
  const auto signature_size = fs::file_size(app_dir / "qen-tavik.minisig");
  struct Case {
    const char* name;
    rlim_t limit;
    std::vector<std::string> left;  // in the version folder
  };
  // The signature is copied before the Core. Half its size as the limit stops the first copy and
  // leaves the folder empty; 16 KiB lets the signature through and stops the Core, so the finished
  // signature is all that remains.
  const Case cases[] = {
      {"the signature's copy fails", static_cast<rlim_t>(signature_size / 2), {}},
      {"the Core's copy fails", static_cast<rlim_t>(16 * 1024), {"qen-tavik.minisig"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second round would find the names that the first one left.
    fs::remove_all(layout.root);
    // The child gets its own copy of the fixture in memory but writes to the same disk, so the
    // parent can inspect the result afterwards.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Past the limit a write fails with EFBIG, as on a full disk, instead of ending the process.
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit limit{c.limit, c.limit};
      // Exit code 3 means that the limit could not be set, 1 that the promotion ended in some
      // other way than StageFailed, and 0 the expected failure. _exit runs no destructors, so the
      // child does not tear down the fixture that the parent still uses.
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      auto r = install_bundled_core(layout, inputs());
      ::_exit(!r && r.error().kind() == CoreUpdateError::Kind::StageFailed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning just for a process that ended by itself; one killed by a
    // signal is stopped here.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the promotion did not fail on its copy";
    EXPECT_EQ(names_in(layout.versions_dir / "3.0.193"), c.left);
    // The pointer is written after the copies, so a failed copy selects nothing.
    EXPECT_FALSE(fs::exists(layout.pointer_path));
  }
  // Without the limit the next promotion goes through.
  ASSERT_TRUE(install_bundled_core(layout, inputs()));
  EXPECT_EQ(names_in(layout.versions_dir / "3.0.193"), (std::vector<std::string>{"qen-tavik", "qen-tavik.minisig"}));
}

// A promotion first removes the partial copies that ended processes left in any version folder
// (a crash or a kill during the copy); a running process's stay, and so does every other name,
// what is not a regular file, and what lies behind a link.
TEST_F(BundledInstall, APromotionSweepsOnlyThePartialCopiesOfEndedProcesses) {
  const std::string ended = std::to_string(testing::pid_of_ended_process());
  // The parent is certainly running and is not the test process, so its files must stay although
  // another process made them.
  const std::string running = std::to_string(::getppid());
  const fs::path elsewhere = dir / "elsewhere";
  write_file(elsewhere / "keep.txt", "the user's");
  // The name matches the sweep's pattern exactly, and the folder is linked into versions/ as
  // 3.0.97 below. That the file survives is due to the link alone.
  write_file(elsewhere / (".qen-tavik-" + ended + ".partial"), "behind a link");
  struct Entry {
    std::string path;  // under versions/
    enum Kind { File, Folder, LinkToFile } kind;
    bool stays;
  };
  // To be removed, a name must be .qen-tavik-, the number of an ended process, then .partial or
  // .minisig.partial, with nothing before, between or after. A missing number, a letter after it
  // or a .bak at the end is enough to keep the file.
  const Entry entries[] = {
      {"3.0.193/.qen-tavik-" + ended + ".partial", Entry::File, false},
      {"3.0.193/.qen-tavik-" + ended + ".minisig.partial", Entry::File, false},
      {"3.0.100/.qen-tavik-" + ended + ".partial", Entry::File, false},
      {"3.0.193/.qen-tavik-" + running + ".partial", Entry::File, true},
      {"3.0.100/.qen-tavik-" + running + ".minisig.partial", Entry::File, true},
      {"3.0.100/.qen-tavik-3.0.100-" + ended + "-1.partial", Entry::File, true},  // a staging's own
      {"3.0.100/.qen-tavik-" + ended + ".partial.bak", Entry::File, true},
      {"3.0.100/qen-tavik-" + ended + ".partial", Entry::File, true},
      {"3.0.100/.qen-tavik-.partial", Entry::File, true},
      {"3.0.100/.qen-tavik-" + ended + "x.partial", Entry::File, true},
      {"3.0.99/.qen-tavik-" + ended + ".partial", Entry::Folder, true},
      {"3.0.98/.qen-tavik-" + ended + ".partial", Entry::LinkToFile, true},
  };
  for (const auto& e : entries) {
    const fs::path path = layout.versions_dir / e.path;
    switch (e.kind) {
      case Entry::File: write_file(path, "x"); break;
      case Entry::Folder: write_file(path / "inner", "x"); break;
      case Entry::LinkToFile:
        // create_symlink makes no parent folders.
        fs::create_directories(path.parent_path());
        fs::create_symlink(elsewhere / "keep.txt", path);
        break;
    }
  }
  fs::create_directory_symlink(elsewhere, layout.versions_dir / "3.0.97");

  ASSERT_TRUE(install_bundled_core(layout, inputs()));
  for (const auto& e : entries) {
    // symlink_status looks at the link itself. A plain exists would follow it and report on
    // keep.txt instead.
    EXPECT_EQ(fs::exists(fs::symlink_status(layout.versions_dir / e.path)), e.stays) << e.path;
  }
  EXPECT_EQ(testing::read_file(elsewhere / "keep.txt"), "the user's");
  EXPECT_TRUE(fs::exists(elsewhere / (".qen-tavik-" + ended + ".partial"))) << "the sweep went through a link";
}

class VerifyBundled : public ::testing::Test {
 protected:
  TempDir dir;
  TestKey team_a{1}, team_b{20};
  // The third key is trusted but has no team, which separates "signed by a trusted key" from
  // "belongs to a team". TeamTable builds it again from the same number.
  MinisignVerifier verifier{{team_a.trusted("TEAMA"), team_b.trusted("TEAMB"), TestKey(40).trusted("")}};
  MapEnvironment env;
  AppHandle app;

  void SetUp() override {
    write_file(dir / "qen-tavik", "#!/bin/sh\necho bundled\n", 0755);
    app.executable = dir / "qen-tavik-desktop";
    app.env = &env;
  }
};

TEST_F(VerifyBundled, TeamTable) {
  struct Case {
    std::string name;
    std::string app_team;
    bool adhoc_variable;
    int signer;  // 0 none, 1 team A, 2 team B, 3 a trusted key without a team
    std::optional<CoreRepairError> error;
  };
  // An app with a team accepts a Core of that same team. An app without one needs the variable,
  // and then takes any trusted team, such as team B here, but still not a key whose team is empty.
  const Case cases[] = {
      {"same team", "TEAMA", false, 1, std::nullopt},
      {"other team", "TEAMA", false, 2, CoreRepairError::BundledIdentity},
      {"unsigned", "TEAMA", false, 0, CoreRepairError::BundledIdentity},
      {"ad-hoc app without the variable", "", false, 1, CoreRepairError::BundledIdentity},
      {"ad-hoc app with the variable", "", true, 2, std::nullopt},
      {"ad-hoc app, core without team", "", true, 3, CoreRepairError::BundledIdentity},
  };
  TestKey teamless(40);
  for (const auto& c : cases) {
    fs::remove(dir / "qen-tavik.minisig");
    if (c.signer == 1) team_a.sign(dir / "qen-tavik");
    if (c.signer == 2) team_b.sign(dir / "qen-tavik");
    if (c.signer == 3) teamless.sign(dir / "qen-tavik");
    // Assigning to the fixture's object drops the last round's variable while app.env keeps
    // pointing at it.
    env = MapEnvironment();
    if (c.adhoc_variable) env.set(kAllowAdhocSignatureVariable, "1");
    auto r = verify_bundled_core(app, {&verifier, c.app_team});
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, fs::canonical(dir / "qen-tavik"));
    }
  }
}

TEST_F(VerifyBundled, OverrideAndMissing) {
  team_a.sign(dir / "qen-tavik");
  // An empty value counts as an override too: being set is what matters. The Core is correctly
  // signed, so nothing else can explain the refusal.
  env.set("QEN_TAVIK_DESKTOP_CORE", "");
  EXPECT_EQ(verify_bundled_core(app, {&verifier, "TEAMA"}), std::unexpected(CoreRepairError::ExternalOverride));
  env.unset("QEN_TAVIK_DESKTOP_CORE");
  // The signature stays behind, and the answer is still that the Core is missing.
  fs::remove(dir / "qen-tavik");
  EXPECT_EQ(verify_bundled_core(app, {&verifier, "TEAMA"}), std::unexpected(CoreRepairError::BundledMissing));
}

}  // namespace
}  // namespace tavik
