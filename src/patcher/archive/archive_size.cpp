#include "patcher/archive/archive_size.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "core/fs.hpp"
#include "patcher/archive/tar_gz_reader.hpp"
#include "patcher/archive/zip_handle.hpp"
#include "patcher/files/safe_path.hpp"

namespace patcher {
namespace {

std::uint64_t existing_file_size(const fs::path& path) {
  const auto meta = core::metadata(path);
  return meta && meta->is_file ? meta->size : 0;
}

// Adds what writing `size` bytes over the file at `target` adds, at most up to UINT64_MAX:
// sizes are the archive's claims, and two huge ones must not wrap round to a small sum.
void add_growth(std::uint64_t& growth, std::uint64_t size, const fs::path& target) {
  const std::uint64_t replaced = existing_file_size(target);
  if (size <= replaced) return;
  const std::uint64_t added = size - replaced;
  growth = added > UINT64_MAX - growth ? UINT64_MAX : growth + added;
}

}  // namespace

core::Result<std::uint64_t, PatcherError> zip_extraction_growth(const fs::path& archive, const fs::path& destination,
                                                                std::uint64_t limit) {
  auto opened = open_zip_readonly(archive);
  if (!opened) return core::fail(PatcherError::extraction(std::move(opened).error()));
  const ZipHandle zip = std::move(opened).value();
  std::uint64_t growth = 0;
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count && growth <= limit; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0) {
      return core::fail(PatcherError::extraction(zip_strerror(zip.get())));
    }
    if ((st.valid & ZIP_STAT_NAME) == 0 || (st.valid & ZIP_STAT_SIZE) == 0) continue;
    const std::string name = st.name;
    // Only what the extraction writes: no folders, nothing outside, never the user's config.
    if (name.empty() || name.back() == '/' || name.back() == '\\' || !is_safe_relative_name(name) ||
        is_protected_user_config_entry(name)) {
      continue;
    }
    add_growth(growth, st.size, destination / name);
  }
  return growth;
}

core::Result<std::uint64_t, PatcherError> tar_gz_extraction_growth(const fs::path& archive,
                                                                   const fs::path& destination, std::uint64_t limit) {
  auto reader = TarGzReader::open(archive);
  if (!reader) return core::fail(std::move(reader).error());
  struct archive* tar = (*reader)->get();
  std::uint64_t growth = 0;
  while (growth <= limit) {
    struct archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(tar, &entry);
    if (rc == ARCHIVE_EOF) {
      if (auto finished = (*reader)->finish(); !finished) return core::fail(std::move(finished).error());
      return growth;
    }
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return core::fail(PatcherError::extraction(tar_error_text(tar)));
    const auto relative = tar_entry_target(entry);
    if (relative && archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry) != 0 &&
        archive_entry_size(entry) > 0) {
      add_growth(growth, static_cast<std::uint64_t>(archive_entry_size(entry)), destination / *relative);
    }
    if (archive_read_data_skip(tar) != ARCHIVE_OK) return core::fail(PatcherError::extraction(tar_error_text(tar)));
  }
  return growth;
}

core::Result<std::uint64_t, PatcherError> package_extraction_growth(const fs::path& package, std::string_view name,
                                                                    const fs::path& destination, std::uint64_t limit) {
  if (name.ends_with(".zip")) return zip_extraction_growth(package, destination, limit);
  if (name.ends_with(".tar.gz")) return tar_gz_extraction_growth(package, destination, limit);
  return std::uint64_t{0};
}

}  // namespace patcher
