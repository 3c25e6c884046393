#include "patcher/transfer/stream_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "core/fs.hpp"
#include "patcher/transfer/partial_file.hpp"

namespace patcher {

// One consumer thread with its own queue of blocks; a null block ends it.
class StreamWriter::Stage {
 public:
  explicit Stage(std::function<void(Block*)> consume) : consume_(std::move(consume)), thread_([this] { run(); }) {}
  ~Stage() { close(); }

  void push(Block* block) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(block);
    }
    cv_.notify_one();
  }
  void close() {
    if (!thread_.joinable()) return;
    push(nullptr);
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      Block* block = nullptr;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        block = queue_.front();
        queue_.pop_front();
      }
      if (block == nullptr) return;
      consume_(block);
    }
  }

  std::function<void(Block*)> consume_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Block*> queue_;
  std::thread thread_;
};

namespace {

// Hashes what the open file holds already, from its start, for a stream that continues it.
core::Result<std::unique_ptr<core::Sha256>, std::string> hash_prefix(int fd) {
  auto hasher = std::make_unique<core::Sha256>();
  std::vector<char> block(StreamWriter::kBlockSize);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(core::os_error_text(errno));
    if (n == 0) break;
    hasher->update(block.data(), static_cast<std::size_t>(n));
  }
  return hasher;
}

}  // namespace

core::Result<std::unique_ptr<StreamWriter>, std::string> StreamWriter::create(const std::filesystem::path& path,
                                                                              bool hash, bool append) {
  // A stream from the start takes the name afresh, whatever lay there; one that continues a file
  // continues a regular file only.
  if (!append) {
    if (auto removed = core::remove_whatever_is_at(path); !removed) return core::fail(std::move(removed).error());
  }
  auto opened = open_regular_file(path, append ? O_RDWR | O_APPEND : O_WRONLY | O_CREAT | O_EXCL);
  if (!opened) return core::fail(std::move(opened).error());
  const int fd = *opened;
  std::unique_ptr<core::Sha256> prefix;
  if (append && hash) {
    auto hashed = hash_prefix(fd);
    if (!hashed) {
      ::close(fd);
      return core::fail(std::move(hashed).error());
    }
    prefix = std::move(hashed).value();
  }
  return std::unique_ptr<StreamWriter>(new StreamWriter(fd, hash, std::move(prefix)));
}

StreamWriter::StreamWriter(int fd, bool hash, std::unique_ptr<core::Sha256> prefix_hash) : fd_(fd), hash_(hash) {
  for (std::size_t i = 0; i < kBlocks; ++i) {
    auto block = std::make_unique<Block>();
    block->data.resize(kBlockSize);
    free_.push_back(block.get());
    blocks_.push_back(std::move(block));
  }
  writer_ = std::make_unique<Stage>([this](Block* block) {
    if (!write_error()) {
      if (auto written = core::write_all(fd_, std::string_view(block->data.data(), block->size)); !written) {
        std::lock_guard lock(mutex_);
        if (!write_error_) write_error_ = written.error();
      }
    }
    release(block);
  });
  if (hash_) {
    std::shared_ptr<core::Sha256> hasher =
        prefix_hash ? std::shared_ptr<core::Sha256>(std::move(prefix_hash)) : std::make_shared<core::Sha256>();
    hasher_ = std::make_unique<Stage>([this, hasher](Block* block) {
      if (block->size == 0) {
        digest_ = hasher->finish_hex();  // the empty end block closes the digest
      } else {
        hasher->update(block->data.data(), block->size);
      }
      release(block);
    });
  }
}

StreamWriter::~StreamWriter() {
  stop();
  if (fd_ >= 0) ::close(fd_);
}

void StreamWriter::stop() {
  if (writer_) writer_->close();
  if (hasher_) hasher_->close();
}

std::optional<std::string> StreamWriter::write_error() const {
  std::lock_guard lock(mutex_);
  return write_error_;
}

StreamWriter::Block* StreamWriter::take_free_block() {
  std::unique_lock lock(mutex_);
  free_cv_.wait(lock, [this] { return !free_.empty(); });
  Block* block = free_.front();
  free_.pop_front();
  block->size = 0;
  return block;
}

void StreamWriter::dispatch(Block* block) {
  {
    std::lock_guard lock(mutex_);
    block->pending = hash_ ? 2 : 1;
  }
  // A block of size 0 only marks the end for the hasher; nothing is written for it.
  writer_->push(block);
  if (hash_) hasher_->push(block);
}

void StreamWriter::release(Block* block) {
  {
    std::lock_guard lock(mutex_);
    if (--block->pending > 0) return;
    free_.push_back(block);
  }
  free_cv_.notify_one();
}

core::Status StreamWriter::write(std::string_view chunk) {
  if (auto error = write_error()) return core::fail(*error);
  while (!chunk.empty()) {
    if (current_ == nullptr) current_ = take_free_block();
    const std::size_t n = std::min(chunk.size(), kBlockSize - current_->size);
    std::memcpy(current_->data.data() + current_->size, chunk.data(), n);
    current_->size += n;
    chunk.remove_prefix(n);
    if (current_->size == kBlockSize) dispatch(std::exchange(current_, nullptr));
  }
  return {};
}

core::Result<std::optional<std::string>, std::string> StreamWriter::finish() {
  if (finished_) return core::fail("stream already finished");
  finished_ = true;
  if (current_ != nullptr && current_->size > 0) dispatch(std::exchange(current_, nullptr));
  if (hash_) {
    Block* end = current_ != nullptr ? std::exchange(current_, nullptr) : take_free_block();
    end->size = 0;
    dispatch(end);
  }
  stop();
  if (auto error = write_error()) return core::fail(*error);
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return core::fail(core::os_error_text(errno));
  if (!hash_) return std::optional<std::string>();
  return std::optional<std::string>(digest_);
}

}  // namespace patcher
