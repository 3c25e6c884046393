#include "core/replace_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/utf8.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// Tries at a temporary name that turns out to be taken (by chance, or by someone racing us).
constexpr int kNameAttempts = 8;

fs::path folder_of(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

// The file a path finally names: symbolic links are followed (up to the system's usual depth).
fs::path resolve_links(fs::path path) {
  for (int depth = 0; depth < 40; ++depth) {
    auto meta = symlink_metadata(path);
    if (!meta || !meta->is_symlink) return path;
    std::error_code ec;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

std::string random_part() {
  // Without the random source a counter still names distinct files; O_EXCL catches the rest.
  static std::atomic<std::uint64_t> fallback{0};
  auto bytes = random_bytes(8);
  if (!bytes) return "n" + std::to_string(fallback.fetch_add(1));
  return hex_lower(bytes->data(), bytes->size());
}

// A temporary name for `target`: a fresh random one, or its one fixed name with whatever lay
// there removed (a link there is removed, not followed; a folder goes with all it holds).
Result<fs::path, std::string> temporary_name(const fs::path& target, std::string_view suffix) {
  if (suffix.empty()) return fs::path(target.parent_path() / temporary_file_name(target, random_part()));
  fs::path temp = target;
  temp += suffix;
  if (auto removed = remove_whatever_is_at(temp); !removed) return fail(std::move(removed).error());
  return temp;
}

// The mode the new file is created with, and the one it is given at commit when that differs.
struct Modes {
  mode_t create;
  std::optional<mode_t> chmod_to;
};

Modes modes_for(const fs::path& target, const ReplaceOptions& options) {
  if (options.mode) {
    const mode_t mode = *options.mode & 07777;
    const bool created_right = options.umask && (mode & 0777 & ~*options.umask) == mode;
    return {static_cast<mode_t>(mode & 0777), created_right ? std::nullopt : std::optional<mode_t>(mode)};
  }
  struct stat existing {};
  const int looked = options.follow_links ? ::stat(target.c_str(), &existing) : ::lstat(target.c_str(), &existing);
  // Owner-only until the file is complete: the mode kept may be stricter than the usual one.
  if (looked == 0 && S_ISREG(existing.st_mode)) return {0600, static_cast<mode_t>(existing.st_mode & 07777)};
  return {0666, std::nullopt};
}

}  // namespace

std::string temporary_file_name(const fs::path& path, std::string_view random) {
  std::string stem = path.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) stem = "client";
  return stem + "." + std::to_string(::getpid()) + "." + std::string(random) + ".tmp";
}

Result<ReplacingFile, std::string> ReplacingFile::create(const fs::path& path, const ReplaceOptions& options) {
  if (options.create_parents && !path.parent_path().empty()) {
    if (auto created = create_dirs(path.parent_path(), 0777); !created) return fail(std::move(created).error());
  }
  const fs::path target = options.follow_links ? resolve_links(path) : path;
  const Modes modes = modes_for(target, options);
  if (options.unnamed_first) {
    // A folder that refuses unnamed files may still take a named one: the named way decides.
    if (auto unnamed = UnnamedFile::create(target.parent_path(), modes.create); unnamed && *unnamed) {
      const int fd = (*unnamed)->fd();
      return ReplacingFile(fd, std::move(**unnamed), target, {}, options.temp_suffix, modes.chmod_to, options.durable);
    }
  }
  for (int attempt = 0;; ++attempt) {
    auto temp = temporary_name(target, options.temp_suffix);
    if (!temp) return fail(std::move(temp).error());
    const int fd = ::open(temp->c_str(), kCreateFlags, modes.create);
    if (fd >= 0) {
      return ReplacingFile(fd, std::nullopt, target, std::move(temp).value(), options.temp_suffix, modes.chmod_to,
                           options.durable);
    }
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) return fail(os_error_text(errno));
  }
}

ReplacingFile::ReplacingFile(int fd, std::optional<UnnamedFile> unnamed, fs::path target, fs::path temp,
                             std::string_view temp_suffix, std::optional<mode_t> chmod_to, bool durable)
    : fd_(fd),
      unnamed_(std::move(unnamed)),
      target_(std::move(target)),
      temp_(std::move(temp)),
      temp_suffix_(temp_suffix),
      chmod_to_(chmod_to),
      durable_(durable) {}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      unnamed_(std::move(other.unnamed_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      temp_suffix_(std::move(other.temp_suffix_)),
      chmod_to_(other.chmod_to_),
      durable_(other.durable_) {
  other.unnamed_.reset();
}

ReplacingFile::~ReplacingFile() {
  (void)close_file();
  if (!temp_.empty()) (void)::unlink(temp_.c_str());
}

Status ReplacingFile::write(std::string_view bytes) { return write_all(fd_, bytes); }

Status ReplacingFile::write(std::span<const std::string_view> pieces) { return write_all(fd_, pieces); }

Status ReplacingFile::close_file() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  if (unnamed_) {
    Status closed = unnamed_->close();
    unnamed_.reset();
    return closed;
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

// An unnamed file takes the target's name with one link when that name is free; otherwise it gets
// a temporary name for the rename onto the target.
Status ReplacingFile::name_unnamed() {
  auto linked = unnamed_->link_as(target_);
  if (linked) return {};
  for (int attempt = 0; linked.error() == EEXIST && attempt < kNameAttempts; ++attempt) {
    auto temp = temporary_name(target_, temp_suffix_);
    if (!temp) return fail(std::move(temp).error());
    linked = unnamed_->link_as(*temp);
    if (linked) {
      temp_ = std::move(temp).value();
      return {};
    }
  }
  return fail(os_error_text(linked.error()));
}

Status ReplacingFile::commit(struct stat* placed) {
  if (fd_ < 0) return fail(os_error_text(EBADF));
  const auto closing_with = [this](int err) {
    (void)close_file();
    return fail(os_error_text(err));
  };
  if (chmod_to_ && ::fchmod(fd_, *chmod_to_) != 0) return closing_with(errno);
  if (durable_ && ::fsync(fd_) != 0) return closing_with(errno);
  if (unnamed_) {
    if (auto named = name_unnamed(); !named) {
      (void)close_file();
      return named;
    }
  }
  if (!temp_.empty()) {
    if (auto renamed = rename_path(temp_, target_); !renamed) {
      (void)close_file();
      return renamed;
    }
    temp_.clear();
  }
  const bool stated = placed == nullptr || ::fstat(fd_, placed) == 0;
  const int stat_error = errno;
  if (auto closed = close_file(); !closed) return closed;
  if (!stated) return fail(os_error_text(stat_error));
  if (durable_) (void)sync_dir(folder_of(target_));  // the file is in place; a folder that cannot be flushed changes nothing
  return {};
}

Status replace_file(const fs::path& path, std::span<const std::string_view> pieces, const ReplaceOptions& options) {
  auto file = ReplacingFile::create(path, options);
  if (!file) return fail(std::move(file).error());
  if (auto written = file->write(pieces); !written) return written;
  return file->commit();
}

Status replace_file(const fs::path& path, std::string_view bytes, const ReplaceOptions& options) {
  return replace_file(path, std::span<const std::string_view>(&bytes, 1), options);
}

}  // namespace core
