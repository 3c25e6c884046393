/*
 * Puts a new executable in place of the installed one through a hidden temporary file in the same
 * folder. The calls go create, write for each piece, close, then install, which refuses while the
 * descriptor is open. The destructor unlinks a file that was not renamed; what a killed process
 * leaves behind is found again by name prefix and age. No signature is checked here, so the caller
 * must do that before install.
 */
#include "platform/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/fs.hpp"

namespace platform::updater {
namespace {

// Reads errno, so call it before another system call can overwrite the value.
std::string os_error(std::string_view what) { return std::string(what) + ": " + core::os_error_text(errno); }

// Longer than any download may go without a byte, so a live download is never swept.
constexpr std::chrono::minutes kStaleAfter{5};

// Shared by create and the sweep, which must agree on it: for a file named launcher, staged files
// are called .launcher.update-XXXXXX.
std::string staged_prefix(const fs::path& installed) { return "." + installed.filename().string() + ".update-"; }

}  // namespace

void sweep_stale_staged_files(const fs::path& installed) {
  auto entries = core::list_dir(installed.parent_path());
  if (!entries) return;
  const std::string prefix = staged_prefix(installed);
  const auto now = core::SystemTime::clock::now();
  for (const auto& entry : *entries) {
    if (!entry.name.starts_with(prefix) || !entry.meta.is_file) continue;
    // Each write renews the modification time, so a running download looks young. A time in the
    // future gives a negative age and is kept too.
    if (now - entry.meta.modified < kStaleAfter) continue;
    (void)core::remove_file(entry.path);
  }
}

core::Result<fs::path, std::string> running_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail("cannot find the running executable: " + core::describe(ec));
  return path;
}

core::Result<std::unique_ptr<StagedFile>, std::string> StagedFile::create(const fs::path& installed) {
  std::string pattern = (installed.parent_path() / (staged_prefix(installed) + "XXXXXX")).string();
  // mkostemp writes the chosen name over the X characters, so it needs a writable buffer that ends
  // in a null.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return core::fail(os_error("cannot stage the update in " + installed.parent_path().string()));
  return std::unique_ptr<StagedFile>(new StagedFile(installed, fs::path(name.data()), fd));
}

StagedFile::StagedFile(fs::path installed, fs::path path, int fd)
    : installed_(std::move(installed)), path_(std::move(path)), fd_(fd) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!installed_done_) ::unlink(path_.c_str());
}

core::Status StagedFile::write(std::string_view chunk) {
  if (auto written = core::write_all(fd_, chunk); !written) {
    return core::fail("cannot write the update: " + written.error());
  }
  return {};
}

core::Status StagedFile::close() {
  if (fd_ < 0) return {};
  const bool synced = ::fsync(fd_) == 0;
  // Saved at once, because the close that follows may change errno.
  const int err = errno;
  ::close(fd_);
  fd_ = -1;
  if (!synced) return core::fail("cannot write the update: " + core::os_error_text(err));
  return {};
}

core::Status StagedFile::install() {
  if (fd_ >= 0) return core::fail(std::string("the update file is still open"));
  // The signature proves where the file came from, not that it runs here: a feed whose only
  // download is another platform's archive must not replace this executable.
  char magic[4] = {};
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail(os_error("cannot read the update"));
  const auto got = ::read(fd, magic, sizeof magic);
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof magic) || std::memcmp(magic, "\x7f" "ELF", 4) != 0) {
    return core::fail(std::string("the update is not an executable for this platform"));
  }
  struct stat st {};
  // mkostemp creates the file with mode 0600, so the installed file's bits are carried over; 0755
  // serves when that file cannot be examined. The owner's execute bit is added below: 0644 becomes
  // 0744.
  const mode_t mode = ::stat(installed_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (::chmod(path_.c_str(), mode | 0100) != 0) return core::fail(os_error("cannot make the update executable"));
  if (::rename(path_.c_str(), installed_.c_str()) != 0) {
    return core::fail(os_error("cannot replace " + installed_.string()));
  }
  // From here path_ no longer names a staged file, and the flag keeps the destructor from
  // unlinking it.
  installed_done_ = true;
  (void)core::sync_dir(installed_.parent_path());
  return {};
}

}  // namespace platform::updater
