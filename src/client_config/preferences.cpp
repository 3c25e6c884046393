#include "client_config/preferences.hpp"

#include <array>
#include <sstream>

#include "core/fs.hpp"
#include "core/replace_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace client_config {
namespace {

ClientConfigError io_error(std::string detail) { return {ClientConfigError::Kind::Io, std::move(detail)}; }

// Lower-cased with one separator, so "PT-br", "pt_BR" and " pt-br " compare alike.
std::string locale_key(std::string_view text, char separator) {
  // With '_' as separator, " PT-br " becomes "pt_br".
  std::string key = core::ascii_lower(core::trim(text));
  for (char& c : key) {
    if (c == '-' || c == '_') c = separator;
  }
  return key;
}

// One row ties together the spellings of a locale, so both conversions search the same table.
struct LocaleNames {
  std::string_view language;  // "pt"
  std::string_view client;    // "pt_br"
  std::string_view bcp47;     // "pt-BR"
};

// The first row is the fallback of both conversions, so reordering the rows changes what an
// unknown locale becomes.
constexpr std::array<LocaleNames, 3> kLocales = {{
    {"pt", "pt_br", "pt-BR"},
    {"en", "en_us", "en-US"},
    {"es", "es_es", "es-ES"},
}};

ConfigResult<std::string> read_utf8_file(const fs::path& path) {
  auto content = core::read_file(path);
  if (!content) return core::fail(io_error(content.error()));
  // Checked ahead of the parser, so bad encoding is reported as an Io error and not as a Parse
  // error.
  if (!core::is_valid_utf8(*content)) return core::fail(io_error("stream did not contain valid UTF-8"));
  return std::move(*content);
}

ConfigResult<toml::table> parse_table(const std::string& text, const fs::path& path) {
  // The parser reports bad input by throwing; it is turned into a result here so that callers
  // handle one kind of failure. The path only names the source for the parser.
  try {
    return toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return core::fail(ClientConfigError{ClientConfigError::Kind::Parse,
                                        std::string(e.description()) + " at line " + std::to_string(where.line) +
                                            ", column " + std::to_string(where.column)});
  }
}

ConfigResult<toml::table> read_table(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return core::fail(std::move(text).error());
  return parse_table(*text, path);
}

ConfigResult<bool> write_table(const fs::path& path, const toml::table& table) {
  auto text = serialize_table(table);
  if (!text) return core::fail(std::move(text).error());
  // The user's file may be a link into a folder of theirs: the file it names is replaced.
  if (auto written = core::replace_file(path, *text, {.follow_links = true}); !written) {
    return core::fail(io_error(written.error()));
  }
  return true;
}

// Asset paths of the old installation layout, which mean nothing outside that folder.
bool points_into_old_layout(std::string_view value) {
  // Case and slashes are evened out before the search, so "D:\Game\Packages\Game-Data\x" matches
  // "packages/game-data". The match may be anywhere in the value.
  std::string normalized = core::ascii_lower(core::trim(value));
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  return normalized.find("packages/game-data") != std::string::npos ||
         normalized.find("content/appearances") != std::string::npos;
}

void drop_old_asset_paths(toml::table& table) {
  toml::table* assets = table.get_as<toml::table>("assets");
  if (assets == nullptr) return;
  // Only string values under these keys are examined; anything else in "assets" is kept.
  for (std::string_view key : {"path", "appearances_file", "catalog_file", "minimap_dir"}) {
    const auto* value = assets->get_as<std::string>(key);
    if (value != nullptr && points_into_old_layout(value->get())) assets->erase(key);
  }
  // A table with nothing left in it is removed as well, so no bare "assets" heading is written.
  if (assets->empty()) table.erase("assets");
}

}  // namespace

std::string ClientConfigError::message() const {
  switch (kind) {
    case Kind::Io: return "I/O error accessing client.toml: " + detail;
    case Kind::Parse: return "Failed to parse client.toml: " + detail;
    case Kind::Serialize: return "Failed to serialize client.toml: " + detail;
  }
  // Reached only if `kind` holds a value outside the enum.
  return detail;
}

core::Json to_json(const ClientPreferencesDto& dto) {
  core::Json j = core::Json::object();
  j["fullscreen"] = dto.fullscreen;
  j["vsync"] = dto.vsync;
  j["locale"] = dto.locale;
  j["exists"] = dto.exists;
  return j;
}

std::string bcp47_to_client_locale(std::string_view tag) {
  const std::string key = locale_key(tag, '_');
  for (const auto& names : kLocales) {
    // "en" and "en-US" both find "en_us", while "en-GB" becomes "en_gb", matches no row and falls
    // back to "pt_br".
    if (key == names.language || key == names.client) return std::string(names.client);
  }
  return std::string(kLocales[0].client);
}

std::string client_locale_to_bcp47(std::string_view name) {
  const std::string key = locale_key(name, '-');
  for (const auto& names : kLocales) {
    // The key is already lower case, so the tag must be lowered too: "en_US" gives "en-us", which
    // equals the lowered "en-US".
    if (key == names.language || key == core::ascii_lower(names.bcp47)) return std::string(names.bcp47);
  }
  return std::string(kLocales[0].bcp47);
}

ClientPreferencesDto extract_preferences(const toml::table& table) {
  // A missing key or a value of another type is not an error: the flags end up false and the
  // locale stays "pt-BR".
  ClientPreferencesDto dto;
  if (const auto* graphics = table.get_as<toml::table>("graphics")) {
    dto.fullscreen = graphics->get_as<bool>("fullscreen") != nullptr && graphics->get_as<bool>("fullscreen")->get();
    dto.vsync = graphics->get_as<bool>("vsync") != nullptr && graphics->get_as<bool>("vsync")->get();
  }
  if (const auto* interface = table.get_as<toml::table>("interface")) {
    if (const auto* language = interface->get_as<std::string>("language")) {
      dto.locale = client_locale_to_bcp47(language->get());
    }
  }
  // Having a table at all counts as existing, even when it holds none of these settings.
  dto.exists = true;
  return dto;
}

// The reference points into `table`, so it must not be used after that entry is replaced or
// erased.
toml::table& ensure_subtable(toml::table& table, std::string_view key) {
  if (table.get_as<toml::table>(key) == nullptr) table.insert_or_assign(key, toml::table{});
  return *table.get_as<toml::table>(key);
}

ConfigResult<std::string> serialize_table(const toml::table& table) {
  try {
    std::ostringstream out;
    // Only these two flags are cleared; the formatter's other defaults stay in force.
    out << toml::toml_formatter{table, toml::toml_formatter::default_flags &
                                           ~(toml::format_flags::indentation | toml::format_flags::allow_literal_strings)};
    std::string text = out.str();
    // Text that is not empty ends with a newline, while an empty table stays an empty file.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    return text;
  } catch (const std::exception& e) {
    return core::fail(ClientConfigError{ClientConfigError::Kind::Serialize, e.what()});
  }
}

ConfigResult<bool> migrate_legacy_config_if_needed(const fs::path& target, const std::optional<fs::path>& legacy_dir) {
  // An existing target ends the migration before the legacy folder is looked at, so client
  // settings already there are not overwritten.
  if (core::metadata(target)) return false;
  if (!legacy_dir) return false;
  const fs::path legacy = *legacy_dir / kClientConfigFileName;
  if (!core::metadata(legacy)) return false;
  if (legacy == target) return false;
  // The file is parsed and written anew, not copied byte for byte. A legacy file that cannot be
  // read or parsed returns the error and leaves the target uncreated.
  auto table = read_table(legacy);
  if (!table) return core::fail(std::move(table).error());
  drop_old_asset_paths(*table);
  return write_table(target, *table);
}

ConfigResult<ClientPreferencesDto> read_preferences_from_path(const fs::path& path,
                                                              const std::optional<fs::path>& legacy_dir) {
  (void)migrate_legacy_config_if_needed(path, legacy_dir);  // best effort: retried on the next call
  // Checked after the migration, which may just have created the file. A file still missing gives
  // the defaults with `exists` false, not an error.
  if (!core::metadata(path)) return ClientPreferencesDto{};
  auto table = read_table(path);
  if (!table) return core::fail(std::move(table).error());
  return extract_preferences(*table);
}

ConfigResult<ClientPreferencesDto> write_preferences_to_path(const fs::path& path,
                                                             const ClientPreferencesUpdate& update,
                                                             const std::optional<fs::path>& legacy_dir) {
  (void)migrate_legacy_config_if_needed(path, legacy_dir);
  toml::table table;
  if (core::metadata(path)) {
    auto existing = read_table(path);
    // Stopping here protects a file that could not be read: carrying on with an empty table would
    // replace all of the client's settings.
    if (!existing) return core::fail(std::move(existing).error());
    table = std::move(*existing);
  }
  // Without this check, an update of the locale alone would add an empty "graphics" table.
  if (update.fullscreen || update.vsync) {
    toml::table& graphics = ensure_subtable(table, "graphics");
    if (update.fullscreen) graphics.insert_or_assign("fullscreen", *update.fullscreen);
    if (update.vsync) graphics.insert_or_assign("vsync", *update.vsync);
  }
  if (update.locale) {
    ensure_subtable(table, "interface").insert_or_assign("language", bcp47_to_client_locale(*update.locale));
  }
  auto written = write_table(path, table);
  if (!written) return core::fail(std::move(written).error());
  // The answer comes from the table just written, so the caller sees the stored form: a requested
  // "en" is saved as "en_us" and returned as "en-US".
  return extract_preferences(table);
}

}  // namespace client_config
