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

// The mode of the regular file at `target` (its link followed or not), if there is one.
std::optional<mode_t> replaced_mode(const fs::path& target, bool follow_links) {
  struct stat existing {};
  const int looked = follow_links ? ::stat(target.c_str(), &existing) : ::lstat(target.c_str(), &existing);
  if (looked != 0 || !S_ISREG(existing.st_mode)) return std::nullopt;
  return static_cast<mode_t>(existing.st_mode & 07777);
}

}  // namespace

std::string temporary_file_name(const fs::path& path, std::string_view random) {
  std::string stem = path.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) stem = "client";
  return stem + "." + std::to_string(::getpid()) + "." + std::string(random) + ".tmp";
}

// What the commit does; `create_mode` is the mode to create the file with.
ReplacingFile::Plan ReplacingFile::plan_for(const ReplaceOptions& options, mode_t& create_mode) {
  Plan plan{std::string(options.temp_suffix), std::nullopt, false, options.follow_links, options.durable};
  create_mode = 0666;
  if (options.mode) {
    const mode_t mode = *options.mode & 07777;
    create_mode = mode & 0777;
    const bool created_right = options.umask && (mode & 0777 & ~*options.umask) == mode;
    if (!created_right) plan.chmod_to = mode;
  }
  return plan;
}

std::optional<ReplacingFile> ReplacingFile::unnamed_in(const fs::path& folder, const fs::path& target, Plan plan,
                                                       mode_t create_mode, bool mode_from_replaced) {
  auto unnamed = UnnamedFile::create(folder, create_mode);
  if (!unnamed || !*unnamed) return std::nullopt;
  // No one can open an unnamed file, so the mode to keep can wait until its name turns out to be
  // taken: a new file costs no look at the target.
  plan.mode_from_replaced = mode_from_replaced;
  const int fd = (*unnamed)->fd();
  return ReplacingFile(fd, std::move(**unnamed), target, {}, std::move(plan));
}

std::optional<ReplacingFile> ReplacingFile::create_unnamed_in(const fs::path& folder, const fs::path& target,
                                                              const ReplaceOptions& options) {
  mode_t create_mode = 0666;
  Plan plan = plan_for(options, create_mode);
  return unnamed_in(folder, options.follow_links ? resolve_links(target) : target, std::move(plan), create_mode,
                    !options.mode);
}

Result<ReplacingFile, std::string> ReplacingFile::create(const fs::path& path, const ReplaceOptions& options) {
  if (options.create_parents && !path.parent_path().empty()) {
    if (auto created = create_dirs(path.parent_path(), 0777); !created) return fail(std::move(created).error());
  }
  const fs::path target = options.follow_links ? resolve_links(path) : path;
  mode_t create_mode = 0666;
  Plan plan = plan_for(options, create_mode);
  if (options.unnamed_first) {
    // A folder that refuses unnamed files may still take a named one: the named way decides.
    if (auto unnamed = unnamed_in(target.parent_path(), target, plan, create_mode, !options.mode)) {
      return std::move(*unnamed);
    }
  }
  if (!options.mode) {
    // Owner-only until the file is complete: the mode kept may be stricter than the usual one.
    plan.chmod_to = replaced_mode(target, options.follow_links);
    if (plan.chmod_to) create_mode = 0600;
  }
  for (int attempt = 0;; ++attempt) {
    auto temp = temporary_name(target, plan.temp_suffix);
    if (!temp) return fail(std::move(temp).error());
    const int fd = ::open(temp->c_str(), kCreateFlags, create_mode);
    if (fd >= 0) return ReplacingFile(fd, std::nullopt, target, std::move(temp).value(), std::move(plan));
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) return fail(os_error_text(errno));
  }
}

ReplacingFile::ReplacingFile(int fd, std::optional<UnnamedFile> unnamed, fs::path target, fs::path temp, Plan plan)
    : fd_(fd), unnamed_(std::move(unnamed)), target_(std::move(target)), temp_(std::move(temp)), plan_(std::move(plan)) {}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      unnamed_(std::move(other.unnamed_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      plan_(std::move(other.plan_)) {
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
// the mode of the file it replaces, if it is to keep that, and a temporary name for the rename
// onto the target.
Status ReplacingFile::name_unnamed() {
  auto linked = unnamed_->link_as(target_);
  if (linked) return {};
  if (linked.error() == EEXIST && plan_.mode_from_replaced) {
    if (auto kept = replaced_mode(target_, plan_.follow_links)) {
      if (::fchmod(fd_, *kept) != 0 || (plan_.durable && ::fsync(fd_) != 0)) return fail(os_error_text(errno));
    }
  }
  for (int attempt = 0; linked.error() == EEXIST && attempt < kNameAttempts; ++attempt) {
    auto temp = temporary_name(target_, plan_.temp_suffix);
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
  if (plan_.chmod_to && ::fchmod(fd_, *plan_.chmod_to) != 0) return closing_with(errno);
  if (plan_.durable && ::fsync(fd_) != 0) return closing_with(errno);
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
  if (plan_.durable) (void)sync_dir(folder_of(target_));  // the file is in place; a folder that cannot be flushed changes nothing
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
