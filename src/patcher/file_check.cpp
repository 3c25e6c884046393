#include "patcher/file_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/fs.hpp"

namespace patcher {
namespace {

constexpr std::size_t kReadBlock = 128 * 1024;

// Reads the open file to its end into the hasher; the operating system's text on failure.
std::optional<std::string> hash_open_file(int fd, std::vector<char>& buffer, std::string& digest) {
  core::Sha256 hasher;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::os_error_text(errno);
    }
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
  }
  digest = hasher.finish_hex();
  return std::nullopt;
}

FileState check_with_buffer(const fs::path& root, const FileCheck& item, const KnownDigest& known,
                            std::vector<char>& buffer) {
  FileState state;
  const std::string path = root.native() + "/" + item.relative;
  if (known || !item.hash) {
    // A stat is all a file costs whose digest is known or not wanted.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      state.present = true;
      state.stamp = stamp_from(st);
      if (!item.hash) return state;
      if (auto digest = known(item.relative, state.stamp)) {
        state.sha256 = std::move(*digest);
        state.from_index = true;
        return state;
      }
      state = FileState{};
    }
  }
  state.read_started_ns = wall_clock_ns();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) state.error = core::os_error_text(errno);
    return state;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    state.error = core::os_error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    state.error = core::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  } else {
    state.present = true;
    state.stamp = stamp_from(st);
    if (item.hash && (!item.expected_size || *item.expected_size == state.stamp.size)) {
      if (auto failed = hash_open_file(fd, buffer, state.sha256)) state.error = *failed;
    }
  }
  ::close(fd);
  return state;
}

}  // namespace

KnownDigest known_from(const VerifyIndex& index) {
  return [&index](const std::string& relative, const FileStamp& stamp) -> std::optional<std::string> {
    if (auto digest = index.trusted_digest(relative, stamp)) return std::string(*digest);
    return std::nullopt;
  };
}

FileState check_file(const fs::path& root, const FileCheck& item, const KnownDigest& known) {
  std::vector<char> buffer(kReadBlock);
  return check_with_buffer(root, item, known, buffer);
}

std::vector<FileState> check_files(const fs::path& root, const std::vector<FileCheck>& items,
                                   const KnownDigest& known, std::size_t parallel, const CheckProgressFn& progress) {
  std::vector<FileState> states(items.size());
  std::atomic<std::size_t> next{0};
  std::mutex progress_mutex;
  std::size_t done = 0;
  auto work = [&] {
    std::vector<char> buffer(kReadBlock);
    for (std::size_t i = next++; i < items.size(); i = next++) {
      states[i] = check_with_buffer(root, items[i], known, buffer);
      if (progress) {
        std::lock_guard lock(progress_mutex);
        progress(CheckProgress{++done, items.size(), items[i].relative});
      }
    }
  };
  const std::size_t workers = std::max<std::size_t>(1, std::min(parallel, items.size()));
  std::vector<std::jthread> threads;
  threads.reserve(workers - 1);
  for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();  // the calling thread is one of the workers
  return states;
}

void record_checked(VerifyIndex& index, const std::vector<FileCheck>& items, const std::vector<FileState>& states) {
  for (std::size_t i = 0; i < items.size() && i < states.size(); ++i) {
    const FileState& state = states[i];
    if (!state.present) {
      index.forget(items[i].relative);
    } else if (!state.from_index && !state.sha256.empty()) {
      (void)index.record(items[i].relative, state.stamp, state.sha256, state.read_started_ns);
    }
  }
}

}  // namespace patcher
