#include "client_config/preferences.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs.hpp"
#include "../core/folder_contents.hpp"
#include "../core/temp_dir.hpp"
#include "../core/unprivileged.hpp"

namespace client_config {
namespace {

using core_test::names_in;
using core_test::read;
using core_test::TempDir;

// A failed ASSERT returns from this helper only, so the calling test carries on with the file
// absent or unchanged.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(core::write_file(path, text)) << path;
}

toml::table parse(const fs::path& path) { return toml::parse(read(path)); }

// Both functions accept either spelling, ignoring case and surrounding spaces. A bare language
// gets its one supported region, but an unsupported region does not fall back to its language:
// "en" gives en_us while "en-GB" gives the default pt_br.
TEST(Locales, MapBothWays) {
  struct Case {
    const char* input;
    const char* client;
    const char* bcp47;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pt", "pt_br", "pt-BR"},
           {" PT-br ", "pt_br", "pt-BR"},
           {"en", "en_us", "en-US"},
           {"EN_US", "en_us", "en-US"},
           {"en-US", "en_us", "en-US"},
           {"es", "es_es", "es-ES"},
           {"es_ES", "es_es", "es-ES"},
           {"fr", "pt_br", "pt-BR"},
           {"fr-FR", "pt_br", "pt-BR"},
           {"en-GB", "pt_br", "pt-BR"},
           {"", "pt_br", "pt-BR"},
       }) {
    EXPECT_EQ(bcp47_to_client_locale(c.input), c.client) << c.input;
    EXPECT_EQ(client_locale_to_bcp47(c.input), c.bcp47) << c.input;
  }
}

TEST(ExtractPreferences, ReadsTypedValuesOnly) {
  // The last member is true even for an empty document; it turns false only when there is no file,
  // as ReadPreferences shows.
  EXPECT_EQ(extract_preferences(toml::parse("")), (ClientPreferencesDto{false, false, "pt-BR", true}));
  // The string "yes" is not converted to a boolean, so vsync keeps its default of false, while the
  // language is normalised from "EN_US" to "en-US".
  EXPECT_EQ(extract_preferences(toml::parse("[graphics]\nfullscreen = true\nvsync = \"yes\"\n[interface]\nlanguage = \"EN_US\"\n")),
            (ClientPreferencesDto{true, false, "en-US", true}));
  // A value of the wrong type, even where a whole table is expected, counts as absent and raises
  // no error.
  EXPECT_EQ(extract_preferences(toml::parse("graphics = 1\ninterface = { language = 3 }\n")),
            (ClientPreferencesDto{false, false, "pt-BR", true}));
}

TEST(EnsureSubtable, InsertsOrReplaces) {
  toml::table t = toml::parse("a = \"text\"\n[b]\nkeep = 1\n");
  // The string under "a" gives way to a table. The insert must go through the returned reference
  // into t itself, or t["a"]["x"] below would find nothing.
  ensure_subtable(t, "a").insert("x", 1);
  // An existing table is returned as it is, so "keep" survives next to the new key.
  ensure_subtable(t, "b").insert("y", 2);
  ensure_subtable(t, "c");
  EXPECT_EQ(t["a"]["x"].value<int>(), 1);
  EXPECT_EQ(t["b"]["keep"].value<int>(), 1);
  EXPECT_EQ(t["b"]["y"].value<int>(), 2);
  EXPECT_TRUE(t["c"].is_table());
}

TEST(ReadPreferences, DefaultsWithoutFileAndErrors) {
  TempDir dir;
  // Neither the file nor the install folder exists, and that is still a success with defaults.
  EXPECT_EQ(*read_preferences_from_path(dir / "client.toml", dir / "install"),
            (ClientPreferencesDto{false, false, "pt-BR", false}));
  write(dir / "client.toml", "[interface]\nlanguage = \"fr\"\n");
  EXPECT_EQ(*read_preferences_from_path(dir / "client.toml", std::nullopt), (ClientPreferencesDto{false, false, "pt-BR", true}));

  // The section header is never closed. Only the start of the message is compared, since the
  // parser's own text follows it.
  write(dir / "client.toml", "[graphics\nfullscreen = true\n");
  auto bad = read_preferences_from_path(dir / "client.toml", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ClientConfigError::Kind::Parse);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to parse client.toml: ")) << bad.error().message();

  // The byte 0xFF cannot occur in UTF-8. This is reported as an I/O error, before TOML syntax
  // comes into play.
  write(dir / "client.toml", "a = \"\xff\"\n");
  EXPECT_EQ(read_preferences_from_path(dir / "client.toml", std::nullopt).error().message(),
            "I/O error accessing client.toml: stream did not contain valid UTF-8");

  // The file has to go first, because a folder cannot be created under a name already in use.
  fs::remove(dir / "client.toml");
  fs::create_directory(dir / "client.toml");
  EXPECT_EQ(read_preferences_from_path(dir / "client.toml", std::nullopt).error().message(),
            "I/O error accessing client.toml: Is a directory");
}

TEST(WritePreferences, UpdatesSharedKeysAndKeepsTheRest) {
  TempDir dir;
  const fs::path path = dir / "client.toml";
  // "graphics" starts as a string, so storing fullscreen has to replace it with a table, while
  // [network] must come through unchanged.
  write(path, "# client comment\ngraphics = \"low\"\n[network]\nport = 7171\nhosts = [\"a\", \"b\"]\n");
  // The update lists fullscreen, vsync and language; nullopt means leave that key alone. The
  // language is stored in the client's form, es_es, but returned as es-ES.
  auto result = write_preferences_to_path(path, {true, std::nullopt, "es"}, std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (ClientPreferencesDto{true, false, "es-ES", true}));

  const toml::table written = parse(path);
  ASSERT_TRUE(written["graphics"].is_table());
  // Just fullscreen is there: the vsync that was not given is reported as false but not written to
  // the file.
  EXPECT_EQ(written["graphics"].as_table()->size(), 1u);
  EXPECT_EQ(written["graphics"]["fullscreen"].value<bool>(), true);
  EXPECT_EQ(written["interface"]["language"].value<std::string>(), "es_es");
  EXPECT_EQ(written["network"]["port"].value<int>(), 7171);
  EXPECT_EQ(written["network"]["hosts"][1].value<std::string>(), "b");

  // fullscreen stays true from the first write, since this update does not mention it. The
  // unsupported "fr-FR" is not refused but stored as the default locale.
  result = write_preferences_to_path(path, {std::nullopt, true, "fr-FR"}, std::nullopt);
  EXPECT_EQ(*result, (ClientPreferencesDto{true, true, "pt-BR", true}));
  EXPECT_EQ(parse(path)["interface"]["language"].value<std::string>(), "pt_br");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"client.toml"});
}

// An update with nothing set still creates the missing folder and the file, so the result reports
// the file as present.
TEST(WritePreferences, EmptyUpdateCreatesAnEmptyDocument) {
  TempDir dir;
  auto result = write_preferences_to_path(dir / "sub/client.toml", {}, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (ClientPreferencesDto{false, false, "pt-BR", true}));
  EXPECT_TRUE(parse(dir / "sub/client.toml").empty());
}

// Merging needs the old document, so a parse failure must end the write before the file is
// touched; otherwise the user's text would be lost.
TEST(WritePreferences, UnparsableFileIsLeftAlone) {
  TempDir dir;
  write(dir / "client.toml", "not toml [");
  auto result = write_preferences_to_path(dir / "client.toml", {true, {}, {}}, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ClientConfigError::Kind::Parse);
  EXPECT_EQ(read(dir / "client.toml"), "not toml [");
}

using test_support::run_unprivileged;

// Creating or renaming an entry needs write permission on the folder, not on the file, so mode
// 0555 blocks the replacement although the old file stays readable. The mode is put back
// afterwards, as entries cannot be removed from such a folder either.
TEST(WritePreferences, ReadOnlyFolderKeepsTheOldFileAndNoTemporary) {
  TempDir dir;
  const fs::path folder = dir / "user";
  write(folder / "client.toml", "[graphics]\nvsync = true\n");
  ::chmod(folder.c_str(), 0555);
  ::chmod((folder / "client.toml").c_str(), 0644);
  // Root is not held back by mode bits, so the write has to run without those rights. The outcome
  // comes back as plain text: "written" or the error message.
  const std::string outcome = run_unprivileged([&] {
    auto result = write_preferences_to_path(folder / "client.toml", {true, {}, {}}, std::nullopt);
    return result ? std::string("written") : result.error().message();
  });
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(outcome, "I/O error accessing client.toml: Permission denied");
  EXPECT_EQ(read(folder / "client.toml"), "[graphics]\nvsync = true\n");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"client.toml"});
}

TEST(WritePreferences, WritesThroughASymbolicLink) {
  TempDir dir;
  write(dir / "real/client.toml", "[graphics]\nfullscreen = false\n");
  ::chmod((dir / "real/client.toml").c_str(), 0600);
  fs::create_symlink("real/client.toml", dir / "client.toml");
  ASSERT_TRUE(write_preferences_to_path(dir / "client.toml", {true, {}, {}}, std::nullopt));
  EXPECT_TRUE(fs::is_symlink(dir / "client.toml"));
  EXPECT_EQ(parse(dir / "real/client.toml")["graphics"]["fullscreen"].value<bool>(), true);
  EXPECT_EQ(fs::status(dir / "real/client.toml").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"client.toml", "real"}));
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"client.toml"});
}

TEST(Migration, DropsOldAssetPathsOnce) {
  TempDir dir;
  const fs::path target = dir / "user/client.toml";
  const fs::path install = dir / "install";
  // The text is unescaped twice, by C++ and by TOML, so four backslashes here end up as one in the
  // value. The old path is recognised in spite of its backslashes and capitals.
  write(install / "client.toml",
        "[assets]\npath = \"C:\\\\Games\\\\Talvex\\\\Packages\\\\Game-Data\"\n[graphics]\nfullscreen = true\n");
  auto migrated = migrate_legacy_config_if_needed(target, install);
  ASSERT_TRUE(migrated);
  EXPECT_TRUE(*migrated);
  const toml::table t = parse(target);
  // "path" was the only key in the table, so the emptied table is dropped as well.
  EXPECT_FALSE(t.contains("assets"));
  EXPECT_EQ(t["graphics"]["fullscreen"].value<bool>(), true);
  // The old file is copied, not moved.
  EXPECT_TRUE(fs::exists(install / "client.toml"));

  // The target exists now: a different legacy file is ignored.
  write(install / "client.toml", "[graphics]\nvsync = true\n");
  EXPECT_FALSE(*migrate_legacy_config_if_needed(target, install));
  EXPECT_FALSE(parse(target)["graphics"]["vsync"]);
}

// Each asset key is judged by itself. Old locations are dropped even with spaces around them or in
// another case, while a path elsewhere and a value that is not a string are kept. The table stays
// because something in it remains.
TEST(Migration, KeepsOtherAssetPathsAndTypes) {
  TempDir dir;
  write(dir / "install/client.toml",
        "[assets]\npath = \"/opt/my-assets\"\nappearances_file = \" X/Content/Appearances/a.dat \"\n"
        "catalog_file = 5\nminimap_dir = \"packages/game-data/minimap\"\n");
  ASSERT_TRUE(*migrate_legacy_config_if_needed(dir / "user/client.toml", dir / "install"));
  const toml::table t = parse(dir / "user/client.toml");
  EXPECT_EQ(t["assets"]["path"].value<std::string>(), "/opt/my-assets");
  EXPECT_FALSE(t["assets"]["appearances_file"]);
  EXPECT_EQ(t["assets"]["catalog_file"].value<int>(), 5);
  EXPECT_FALSE(t["assets"]["minimap_dir"]);
}

TEST(Migration, NothingToDo) {
  TempDir dir;
  // False means that nothing was migrated, which is a success, not an error: here there is no
  // install folder at all, and next one without a file.
  EXPECT_FALSE(*migrate_legacy_config_if_needed(dir / "client.toml", std::nullopt));
  EXPECT_FALSE(*migrate_legacy_config_if_needed(dir / "client.toml", dir / "empty"));
  // The legacy folder is the target's own folder; the target is then missing only when both are.
  EXPECT_FALSE(*migrate_legacy_config_if_needed(dir / "client.toml", dir.path()));
  // A broken old file is reported and nothing is written, so the target still counts as missing on
  // the next call.
  write(dir / "install/client.toml", "broken = [");
  auto bad = migrate_legacy_config_if_needed(dir / "user/client.toml", dir / "install");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ClientConfigError::Kind::Parse);
  EXPECT_FALSE(fs::exists(dir / "user/client.toml"));
}

TEST(Migration, ReadingAndWritingMigrateFirst) {
  TempDir dir;
  write(dir / "install/client.toml", "[interface]\nlanguage = \"es_es\"\n");
  EXPECT_EQ(*read_preferences_from_path(dir / "user/client.toml", dir / "install"),
            (ClientPreferencesDto{false, false, "es-ES", true}));
  // The read above left a migrated target behind. Without removing it, the write would find that
  // file and skip the migration this step is about.
  fs::remove(dir / "user/client.toml");
  // The update sets only fullscreen, so es-ES can come only from the install folder's file.
  EXPECT_EQ(*write_preferences_to_path(dir / "user/client.toml", {true, {}, {}}, dir / "install"),
            (ClientPreferencesDto{true, false, "es-ES", true}));
}

}  // namespace
}  // namespace client_config
