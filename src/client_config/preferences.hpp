// The game client's "client.toml" as far as the launcher shares it: full screen, vertical sync and
// interface language, plus the one-time move of the file out of an old installation folder.
// Every other table and key belongs to the client and is carried through writes unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/json.hpp"
#include "core/result.hpp"

namespace client_config {

namespace fs = std::filesystem;

inline constexpr std::string_view kClientConfigFileName = "client.toml";

struct ClientConfigError {
  enum class Kind { Io, Parse, Serialize };
  Kind kind;
  std::string detail;

  // "I/O error accessing client.toml: ...", "Failed to parse client.toml: ...",
  // "Failed to serialize client.toml: ...".
  std::string message() const;
};

template <class T>
using ConfigResult = core::Result<T, ClientConfigError>;

struct ClientPreferencesDto {
  bool fullscreen = false;
  bool vsync = false;
  std::string locale = "pt-BR";  // always one of "pt-BR", "en-US", "es-ES"
  bool exists = false;

  bool operator==(const ClientPreferencesDto&) const = default;
};

core::Json to_json(const ClientPreferencesDto& dto);  // fullscreen, vsync, locale, exists

// Members that are absent leave the setting unchanged.
struct ClientPreferencesUpdate {
  std::optional<bool> fullscreen;
  std::optional<bool> vsync;
  std::optional<std::string> locale;  // a BCP 47 tag
};

// BCP 47 tag → "pt_br" | "en_us" | "es_es" (anything unknown: "pt_br").
std::string bcp47_to_client_locale(std::string_view tag);
// Client locale name → "pt-BR" | "en-US" | "es-ES" (anything unknown: "pt-BR").
std::string client_locale_to_bcp47(std::string_view name);

ClientPreferencesDto extract_preferences(const toml::table& table);
// The sub-table under `key`, inserted (or replacing a value of another type) when needed.
toml::table& ensure_subtable(toml::table& table, std::string_view key);

// The file as the launcher writes it: flat layout, double-quoted strings, keys sorted.
ConfigResult<std::string> serialize_table(const toml::table& table);

ConfigResult<ClientPreferencesDto> read_preferences_from_path(const fs::path& path,
                                                              const std::optional<fs::path>& legacy_dir);
ConfigResult<ClientPreferencesDto> write_preferences_to_path(const fs::path& path,
                                                             const ClientPreferencesUpdate& update,
                                                             const std::optional<fs::path>& legacy_dir);

// Copies "client.toml" from the legacy (installation) folder to `target` when the target does not
// exist yet, dropping asset paths that point into the old installation layout. True when a file
// was written; the legacy file stays where it is.
ConfigResult<bool> migrate_legacy_config_if_needed(const fs::path& target, const std::optional<fs::path>& legacy_dir);

}  // namespace client_config
