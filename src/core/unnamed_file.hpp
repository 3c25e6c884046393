// A new file written without a name in a folder and named only once it is complete: a failure or a
// crash before then leaves nothing behind, and a new name costs one folder update where creating a
// temporary name and renaming it cost two (which tells when thousands of small files are written).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace core {

class UnnamedFile {
 public:
  // None when this system cannot make unnamed files in `folder` or cannot name them: the caller
  // writes under a temporary name instead. An error is the OS's text.
  static std::optional<Result<UnnamedFile, std::string>> create(const std::filesystem::path& folder, mode_t mode);

  UnnamedFile(UnnamedFile&& other) noexcept;
  UnnamedFile& operator=(UnnamedFile&&) = delete;
  UnnamedFile(const UnnamedFile&) = delete;
  ~UnnamedFile();

  int fd() const { return fd_; }
  // Gives the file `name` (a new link: an existing name is left alone and answers EEXIST). The
  // error is the errno value.
  Result<void, int> link_as(const std::filesystem::path& name) const;
  Status close();

 private:
  explicit UnnamedFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace core
