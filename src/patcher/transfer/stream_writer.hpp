// Writes a byte stream to a file and hashes it while it arrives. The caller's thread only copies
// chunks into fixed blocks; one helper thread writes the blocks and another hashes them, so
// receiving, writing and hashing overlap. Memory is bounded by a small ring of blocks, whatever the
// stream's length.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace patcher {

class StreamWriter {
 public:
  static constexpr std::size_t kBlockSize = 1 << 20;
  static constexpr std::size_t kBlocks = 8;

  // Creates the file anew with mode 0666 before the umask, in place of whatever lay at `path`. With
  // `append`, the regular file there is kept and hashed first, and the stream continues after it.
  static core::Result<std::unique_ptr<StreamWriter>, std::string> create(const std::filesystem::path& path,
                                                                         bool hash, bool append = false);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Queues the chunk; fails with the operating system's text once an earlier write has failed.
  core::Status write(std::string_view chunk);
  // Writes what is queued and closes the file. The digest (lower-case hex) when hashing.
  core::Result<std::optional<std::string>, std::string> finish();

 private:
  struct Block {
    std::vector<char> data;
    std::size_t size = 0;
    int pending = 0;  // stages that still have to see this block
  };
  class Stage;

  StreamWriter(int fd, bool hash, std::unique_ptr<core::Sha256> prefix_hash);
  Block* take_free_block();
  void dispatch(Block* block);
  void release(Block* block);
  std::optional<std::string> write_error() const;
  void stop();

  int fd_;
  bool hash_;
  std::vector<std::unique_ptr<Block>> blocks_;
  mutable std::mutex mutex_;
  std::condition_variable free_cv_;
  std::deque<Block*> free_;
  Block* current_ = nullptr;
  std::optional<std::string> write_error_;
  std::unique_ptr<Stage> writer_;
  std::unique_ptr<Stage> hasher_;
  std::string digest_;
  bool finished_ = false;
};

}  // namespace patcher
