#include "patcher/install/move_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/replace_file.hpp"
#include "patcher/install/uninstall.hpp"

namespace patcher {
namespace {

using core::fail;

constexpr std::string_view kCopySuffix = ".tmp.move";
constexpr std::size_t kCopyBlock = 1 << 20;
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

PatcherError io_at(const fs::path& path, int err) { return PatcherError::io(path.string() + ": " + core::os_error_text(err)); }

std::optional<dev_t> device_of(const fs::path& folder) {
  struct stat st {};
  if (::stat(nearest_existing_folder(folder).c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto a = fs::weakly_canonical(inner).lexically_normal();
  auto b = fs::weakly_canonical(outer).lexically_normal();
  auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
  return end == b.end();
}

// Creates the folders above `relative` inside `root`.
core::Result<void, PatcherError> make_parents(const fs::path& root, const std::string& relative) {
  const fs::path parent = (root / relative).parent_path();
  if (auto made = core::create_dirs(parent, 0777); !made) return fail(PatcherError::io(made.error()));
  return {};
}

// Removes the folders above `relative` that are empty now, up to (not including) `root`.
void remove_empty_parents(const fs::path& root, const std::string& relative) {
  for (fs::path folder = fs::path(relative).parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (::rmdir((root / folder).c_str()) != 0) return;
  }
}

// Copies one file, hashing what it reads, into place as a flushed replacement with the source's
// mode; then reads the copy back and compares. The source is opened without following a link.
core::Result<void, PatcherError> copy_verified(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(io_at(from, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return fail(io_at(from, err));
  }
  const fs::path temp = to.string() + std::string(kCopySuffix);
  core::ReplaceOptions options;
  options.temp_suffix = kCopySuffix;
  options.create_parents = false;
  options.mode = st.st_mode & 0777;
  auto out = core::ReplacingFile::create(to, options);
  if (!out) {
    ::close(in);
    return fail(PatcherError::io(temp.string() + ": " + out.error()));
  }
  core::Sha256 read_hash;
  std::vector<char> buffer(kCopyBlock);
  std::optional<PatcherError> failure;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = io_at(from, errno);
      break;
    }
    if (n == 0) break;
    read_hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (auto written = out->write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
      failure = PatcherError::io(temp.string() + ": " + written.error());
      break;
    }
  }
  ::close(in);
  if (failure) return fail(std::move(*failure));
  if (auto placed = out->commit(); !placed) return fail(PatcherError::io(to.string() + ": " + placed.error()));
  const std::string expected = read_hash.finish_hex();
  auto copied = core::sha256_file_hex(to);
  if (!copied) return fail(PatcherError::io(to.string() + ": " + copied.error()));
  if (*copied != expected) return fail(PatcherError::checksum_mismatch(to.string(), expected, *copied));
  return {};
}

class ProgressReporter {
 public:
  ProgressReporter(const MoveOptions& options, MoveProgress state) : options_(options), state_(std::move(state)) {}
  void step(std::string status, const OwnedFile& file, bool counted) {
    state_.status = std::move(status);
    state_.current_file = file.relative;
    if (counted) {
      ++state_.done_files;
      state_.done_bytes += file.size;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!options_.progress || (now - last_ < kProgressInterval && state_.done_files < state_.total_files)) return;
    last_ = now;
    options_.progress(state_);
  }

 private:
  const MoveOptions& options_;
  MoveProgress state_;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

std::optional<std::string> move_refusal(const MoveOptions& options) {
  std::error_code ec;
  if (fs::exists(options.target, ec) && (!fs::is_directory(options.target, ec) || !fs::is_empty(options.target, ec))) {
    return "target_not_empty: The folder " + options.target.string() + " is not empty.";
  }
  if (lies_within(options.target, options.source) || lies_within(options.source, options.target)) {
    return "target_inside_installation: The folder " + options.target.string() + " lies inside the installation or holds it.";
  }
  const auto source_device = device_of(options.source);
  if (source_device && source_device == device_of(options.target)) return std::nullopt;  // renames need no room
  auto files = list_launcher_files(options.source);
  if (!files) return files.error().command_error();
  std::uint64_t bytes = 0;
  for (const OwnedFile& file : *files) bytes += file.size;
  if (auto room = ensure_free_space(options.target, bytes + kDownloadSpaceMargin, options.free_space); !room) {
    return room.error().command_error();
  }
  return std::nullopt;
}

core::Result<MoveReport, PatcherError> move_installation(const MoveOptions& options) {
  auto listed = list_launcher_files(options.source);
  if (!listed) return fail(std::move(listed).error());
  const std::vector<OwnedFile>& files = *listed;
  MoveProgress totals;
  totals.total_files = files.size();
  for (const OwnedFile& file : files) totals.total_bytes += file.size;
  MoveReport report{files.size(), totals.total_bytes, false};
  if (auto made = core::create_dirs(options.target, 0777); !made) return fail(PatcherError::io(made.error()));

  const auto source_device = device_of(options.source);
  if (source_device && source_device == device_of(options.target)) {
    ProgressReporter progress(options, totals);
    std::size_t moved = 0;
    std::optional<PatcherError> failure;
    bool other_mount = false;  // the same file system mounted twice: renames cannot cross
    for (; moved < files.size(); ++moved) {
      const OwnedFile& file = files[moved];
      if (auto made = make_parents(options.target, file.relative); !made) {
        failure = std::move(made).error();
        break;
      }
      if (::rename((options.source / file.relative).c_str(), (options.target / file.relative).c_str()) != 0) {
        other_mount = errno == EXDEV;
        failure = io_at(options.source / file.relative, errno);
        break;
      }
      progress.step("moving", file, true);
    }
    if (!failure) {
      for (const OwnedFile& file : files) remove_empty_parents(options.source, file.relative);
      if (fs::path(options.source).has_filename()) (void)::rmdir(options.source.c_str());
      report.renamed = true;
      return report;
    }
    // Back where they were, newest first, then the folders made for them.
    while (moved-- > 0) {
      const OwnedFile& file = files[moved];
      (void)::rename((options.target / file.relative).c_str(), (options.source / file.relative).c_str());
      remove_empty_parents(options.target, file.relative);
    }
    if (!other_mount) {
      (void)::rmdir(options.target.c_str());
      return fail(std::move(*failure));
    }
    // Everything is back in the source: copy instead.
    if (auto made = core::create_dirs(options.target, 0777); !made) return fail(PatcherError::io(made.error()));
  }

  ProgressReporter progress(options, totals);
  std::optional<PatcherError> failure;
  std::size_t copied = 0;
  for (; copied < files.size(); ++copied) {
    const OwnedFile& file = files[copied];
    progress.step("copying", file, false);
    if (auto made = make_parents(options.target, file.relative); !made) {
      failure = std::move(made).error();
      break;
    }
    if (auto done = copy_verified(options.source / file.relative, options.target / file.relative); !done) {
      failure = std::move(done).error();
      break;
    }
    progress.step("verifying", file, true);
  }
  if (failure) {
    for (std::size_t i = 0; i < copied; ++i) {
      (void)::unlink((options.target / files[i].relative).c_str());
      remove_empty_parents(options.target, files[i].relative);
    }
    remove_empty_parents(options.target, files[copied].relative);  // the folders made for the failed one
    (void)::rmdir(options.target.c_str());
    return fail(std::move(*failure));
  }
  for (const OwnedFile& file : files) {
    (void)::unlink((options.source / file.relative).c_str());
    remove_empty_parents(options.source, file.relative);
  }
  (void)::rmdir(options.source.c_str());
  return report;
}

}  // namespace patcher
