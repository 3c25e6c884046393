// The names of what an installation holds besides the package's own files: the markers, the
// module folders and the files the modules fetch. Every part of the patcher takes them from here.
#pragma once

#include <filesystem>
#include <string_view>

namespace patcher {

namespace fs = std::filesystem;

inline constexpr std::string_view kReleaseMarker = ".current_version";
inline constexpr std::string_view kInstallationRecord = "version.json";

inline constexpr std::string_view kAppearancesFile = "appearances.dat";
inline constexpr std::string_view kSpriteCatalogFile = "catalog-content.json";
inline constexpr std::string_view kSpritesMarker = ".sprites_version";

inline constexpr std::string_view kMinimapPackage = "minimap.zip";
inline constexpr std::string_view kMinimapCatalogFile = "catalog-minimap.json";
inline constexpr std::string_view kMinimapChunksDir = "chunks";
inline constexpr std::string_view kMinimapMarker = ".minimap_version";

inline constexpr std::string_view kLocaleFiles[] = {"en-US.toml", "pt-BR.toml", "es-ES.toml"};
inline constexpr std::string_view kLocalesMarker = ".locales_version";

// A chunked install keeps the content index it installed (to know next time which files the
// release owns) and, while it runs, the chunks it fetched (so that a killed run continues).
inline constexpr std::string_view kInstalledContentIndex = ".content-index.json";
inline constexpr std::string_view kChunkStagingDir = ".chunk-staging";
// A file being put together from chunks, beside its target until its digest is checked.
inline constexpr std::string_view kAssemblySuffix = ".tmp.assemble";

inline fs::path assets_dir(const fs::path& install_dir) { return install_dir / "assets"; }
inline fs::path minimap_dir(const fs::path& assets) { return assets / "minimap" / "hd"; }
inline fs::path locales_dir(const fs::path& assets) { return assets / "locales"; }

}  // namespace patcher
