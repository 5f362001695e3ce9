/*
 * Pins how the Core update state is read from and written to its JSON file. Loading accepts an
 * object or a five-value array and gives nothing when the text breaks a rule; the "or_empty"
 * variant turns that into a fresh state with the current schema. Saving writes a fixed layout,
 * byte for byte, creating the folder if needed. Each test works in its own temporary directory,
 * and most write a text, load it and compare the whole state.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core_update/state_file.h"
#include "support/test_support.h"

namespace tavik {
namespace {

using tavik::testing::read_file;
using tavik::testing::TempDir;
using tavik::testing::write_file;

// Only the schema is required, and it may be empty. A wrong type in schema or lastVersion refuses
// the whole file, while an unreadable time merely reads as none. The array form must have exactly
// five values, so four or six are refused. Times are brought to one form: a space becomes "T" and
// "+0000" becomes "+00:00"; a time without an offset does not count as one.
TEST(CoreUpdateStateFile, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<PersistentUpdateState> state;
  };
  const PersistentUpdateState schema_only{"s"};
  const Case cases[] = {
      {R"({"schema":"s"})", schema_only},
      {R"({"schema":"","lastVersion":"3.1.0"})", PersistentUpdateState{"", {}, {}, "3.1.0", {}}},
      {R"( {"lastError":null,"other":[1,{"x":2}],"schema":"s"} )" "\n", schema_only},
      {R"(["s",null,null,null,null])", schema_only},
      {R"(["s","2026-03-01T09:00:00Z","2026-03-01T10:00:00+01:00","c","d"])",
       PersistentUpdateState{"s", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00+01:00", "c", "d"}},
      // Times read in the interface's form; what is no time reads as none.
      {R"({"schema":"s","lastCheckedAt":"2026-03-01 09:00:00+0000","lastUpdatedAt":"yesterday"})",
       PersistentUpdateState{"s", "2026-03-01T09:00:00+00:00", {}, {}, {}}},
      {R"({"schema":"s","lastCheckedAt":"","lastUpdatedAt":"2026-03-01T09:00:00"})", schema_only},
      {R"(["s",null,null,null])", std::nullopt},
      {R"(["s",null,null,null,null,null])", std::nullopt},
      {R"({"schema":"s"} x)", std::nullopt},
      {R"({"schema":"s","schema":"t"})", std::nullopt},
      {R"({"lastVersion":"1"})", std::nullopt},
      {R"({"schema":1})", std::nullopt},
      {R"({"schema":"s","lastVersion":3})", std::nullopt},
      {"", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "update-state.json", c.text);
    EXPECT_EQ(load_core_update_state(dir / "update-state.json"), c.state) << c.text;
  }
  EXPECT_FALSE(load_core_update_state(dir / "missing.json"));
}

TEST(CoreUpdateStateFile, SaveWritesTheExactFormatAndRoundTrips) {
  TempDir dir;
  const auto path = dir / "core/update-state.json";
  // The "core" folder does not exist yet, so this also shows that saving creates it.
  ASSERT_TRUE(save_core_update_state(path, {"qen-tavik-core-update-state.v1"}));
  EXPECT_EQ(read_file(path),
            "{\n  \"schema\": \"qen-tavik-core-update-state.v1\",\n  \"lastCheckedAt\": null,\n"
            "  \"lastUpdatedAt\": null,\n  \"lastVersion\": null,\n  \"lastError\": null\n}\n");
  // The error text holds a quote, a backslash and a line break, so the round trip fails if
  // escaping and unescaping disagree.
  const PersistentUpdateState full{"other-schema", "2026-01-01T00:00:00+00:00", "2026-01-02T00:00:00Z", "3.1.0",
                                   "quote \" and \\ \n"};
  ASSERT_TRUE(save_core_update_state(path, full));
  EXPECT_EQ(load_core_update_state(path), full);
  // After two saves the folder holds the state file alone, so no temporary file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "core")) {
    EXPECT_EQ(entry.path().filename(), "update-state.json");
  }
}

TEST(CoreUpdateStateFile, EmptySchemaIsFilledAndUnknownKeysDrop) {
  TempDir dir;
  const auto path = dir / "update-state.json";
  write_file(path, R"({"schema":"","extra":true,"lastVersion":"3.0.1"})");
  auto state = load_core_update_state_or_empty(path);
  EXPECT_EQ(state.schema, "qen-tavik-core-update-state.v1");
  ASSERT_TRUE(save_core_update_state(path, state));
  EXPECT_EQ(read_file(path).find("extra"), std::string::npos);
  // Text that is no JSON gives an empty state here, not an error, so the next save replaces the
  // file.
  write_file(path, "garbage");
  EXPECT_EQ(load_core_update_state_or_empty(path), PersistentUpdateState{"qen-tavik-core-update-state.v1"});
}

// The hooks a rollback could not point back: a list in the object form, written after the five
// entries only when there is one; a value of another kind is skipped like an unknown member.
TEST(CoreUpdateStateFile, PendingHookRebindIsAnOptionalList) {
  TempDir dir;
  const auto path = dir / "update-state.json";
  PersistentUpdateState pending{"qen-tavik-core-update-state.v1", {}, {}, "3.1.0", {}};
  // Set by name because the positional initialiser above covers only the five older entries.
  pending.pending_hook_rebind = {"cursor", "omp"};
  ASSERT_TRUE(save_core_update_state(path, pending));
  EXPECT_EQ(read_file(path),
            "{\n  \"schema\": \"qen-tavik-core-update-state.v1\",\n  \"lastCheckedAt\": null,\n"
            "  \"lastUpdatedAt\": null,\n  \"lastVersion\": \"3.1.0\",\n  \"lastError\": null,\n"
            "  \"pendingHookRebind\": [\"cursor\",\"omp\"]\n}\n");
  EXPECT_EQ(load_core_update_state(path), pending);

  struct Case {
    std::string text;
    std::vector<std::string> pending;
  };
  // A list with one entry that is no string is dropped whole: ["a",1] gives nothing, not "a". The
  // rest of the state still loads, unlike with a wrong type in lastVersion.
  const Case cases[] = {
      {R"({"schema":"s","pendingHookRebind":["a","b"]})", {"a", "b"}},
      {R"({"schema":"s","pendingHookRebind":null})", {}},
      {R"({"schema":"s","pendingHookRebind":"a"})", {}},
      {R"({"schema":"s","pendingHookRebind":["a",1]})", {}},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto state = load_core_update_state(path);
    ASSERT_TRUE(state.has_value()) << c.text;
    EXPECT_EQ(state->schema, "s");
    EXPECT_EQ(state->pending_hook_rebind, c.pending) << c.text;
  }
}

TEST(CoreUpdateStateFile, SaveFailures) {
  // A bare file name has no parent directory, and the save fails instead of falling back to the
  // working directory.
  auto no_parent = save_core_update_state("update-state.json", {"s"});
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(describe_core_update_error(no_parent.error()),
            "The Core update could not be staged: missing parent directory");
  TempDir dir;
  // A regular file stands where the parent folder should be, so the folder cannot be made.
  write_file(dir / "file", "x");
  EXPECT_EQ(save_core_update_state(dir / "file/update-state.json", {"s"}).error().kind(),
            CoreUpdateError::Kind::StageFailed);
}

// The result tells the caller whether the field changed. An empty text never clears a value that
// is there, and an unset field counts as different from any text that is not empty.
TEST(ReplaceTextIfChanged, OnlyNonEmptyDifferentTexts) {
  std::optional<std::string> field = "a";
  EXPECT_FALSE(replace_text_if_changed(field, ""));
  EXPECT_EQ(field, "a");
  EXPECT_FALSE(replace_text_if_changed(field, "a"));
  EXPECT_TRUE(replace_text_if_changed(field, "b"));
  EXPECT_EQ(field, "b");
  std::optional<std::string> none;
  EXPECT_TRUE(replace_text_if_changed(none, "x"));
}

}  // namespace
}  // namespace tavik
