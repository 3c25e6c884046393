// Replacing the installed launcher. On this platform the launcher is one executable that carries
// its interface inside, so the install is that file; an update download is the new executable.
//
// The download is staged next to the installed file (same folder, hence the same file system),
// and only a verified, complete file is renamed onto it: the rename is atomic, so the installed
// launcher is either the old or the new one, never a mix. A running process keeps its old image.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace platform::updater {

namespace fs = std::filesystem;

// The absolute path of the running executable (resolved once; later it may be replaced).
core::Result<fs::path, std::string> running_executable();

// Removes ".NAME.update-*" files beside `installed` that earlier runs left behind (a crash or a
// kill during a download). A file written to within the last few minutes may belong to a download
// of a launcher that is still running, and is kept.
void sweep_stale_staged_files(const fs::path& installed);

class StagedFile {
 public:
  // Creates a fresh hidden file beside `installed`.
  static core::Result<std::unique_ptr<StagedFile>, std::string> create(const fs::path& installed);
  ~StagedFile();  // removes the staged file unless it was installed
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  core::Status write(std::string_view chunk);
  // Flushes and closes the file; needed before install().
  core::Status close();
  // Checks that the file is an executable for this platform, gives it the installed file's
  // permission bits and renames it onto the installed file.
  core::Status install();
  const fs::path& path() const { return path_; }

 private:
  StagedFile(fs::path installed, fs::path path, int fd);
  fs::path installed_;
  fs::path path_;
  int fd_ = -1;
  bool installed_done_ = false;
};

}  // namespace platform::updater
