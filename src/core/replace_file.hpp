// Replacing a file as one step: the new bytes go to a file of their own beside the target (made
// without a name where the file system allows it, else under a temporary name created exclusively
// and never through a link), and only a complete file takes the target's name. Readers see the old
// file or the new one, never a part; a failed or abandoned write leaves the target as it was and no
// temporary file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/unnamed_file.hpp"

namespace core {

struct ReplaceOptions {
  // Where the bytes wait while they are written. Empty: a new random name per write,
  // "{stem}.{pid}.{random}.tmp", so that writers in one or several processes never share one (the
  // last to finish wins). A suffix: the target's one temporary name, target + suffix; whatever lies
  // there is removed first, so a write killed half-way leaves at most that name, and the next write
  // of the target replaces it. Writes of one target must then not overlap.
  std::string_view temp_suffix;
  // Write the file without a name first, when the folder's file system can; a free target name then
  // costs one link instead of a create and a rename.
  bool unnamed_first = false;
  // A target that is a symbolic link: with this, the file it names is replaced and the link stays;
  // without it, the link itself is replaced by the file.
  bool follow_links = false;
  // Flush the file before it takes the name and the folder after. Off for writers of many files
  // that flush the whole file system once at the end, where one flush per file would cost most of
  // the time.
  bool durable = true;
  bool create_parents = true;  // with mode 0777 less the umask
  // The permission bits the file ends up with. None: those of the regular file it replaces, else
  // 0666 less the umask.
  std::optional<mode_t> mode;
  // The process umask, when the caller knows it: with `mode`, it tells whether creating the file
  // with that mode gives it already, which spares a chmod.
  std::optional<mode_t> umask;
};

class ReplacingFile {
 public:
  // Errors are the operating system's text.
  static Result<ReplacingFile, std::string> create(const std::filesystem::path& target, const ReplaceOptions& options = {});
  // An unnamed replacement for `target` made in `folder` instead of the target's own: a folder above
  // it on the same file system, while the target's folder is still to be made (it must be there by
  // the commit). None when no unnamed file can be made there. Parents are not made.
  static std::optional<ReplacingFile> create_unnamed_in(const std::filesystem::path& folder,
                                                        const std::filesystem::path& target,
                                                        const ReplaceOptions& options);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ReplacingFile(const ReplacingFile&) = delete;
  // A file never committed is dropped.
  ~ReplacingFile();

  Status write(std::string_view bytes);
  Status write(std::span<const std::string_view> pieces);
  // Gives the file its mode and the target's name, replacing what was there; with `placed`, fills
  // in the file's status as it is under that name (naming it changes its times). The file is
  // closed either way.
  Status commit(struct stat* placed = nullptr);

 private:
  // What the commit does besides naming the file.
  struct Plan {
    std::string temp_suffix;
    std::optional<mode_t> chmod_to;
    bool mode_from_replaced;  // take the mode of the file replaced, once it is known there is one
    bool follow_links;
    bool durable;
  };
  ReplacingFile(int fd, std::optional<UnnamedFile> unnamed, std::filesystem::path target, std::filesystem::path temp,
                Plan plan);
  static Plan plan_for(const ReplaceOptions& options, mode_t& create_mode);
  static std::optional<ReplacingFile> unnamed_in(const std::filesystem::path& folder, const std::filesystem::path& target,
                                                 Plan plan, mode_t create_mode, bool mode_from_replaced);
  Status name_unnamed();
  Status close_file();

  int fd_;                                 // owned by `unnamed_` while that is set
  std::optional<UnnamedFile> unnamed_;
  std::filesystem::path target_;           // links already resolved when they are followed
  std::filesystem::path temp_;             // the temporary name while it exists and is ours to remove
  Plan plan_;
};

// The whole of `bytes` (or the pieces one after the other) put in place of `path`.
Status replace_file(const std::filesystem::path& path, std::string_view bytes, const ReplaceOptions& options = {});
Status replace_file(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                    const ReplaceOptions& options = {});

// The random temporary name for `path` with the given random part (stem "client" when the target
// has none or it is not valid UTF-8).
std::string temporary_file_name(const std::filesystem::path& path, std::string_view random_part);

}  // namespace core
