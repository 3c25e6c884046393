// Cutting one file into chunks and hashing them: what a release builder does to publish a file and
// what the launcher does to an installed file to learn which chunks it already has.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "patcher/chunks/chunker.hpp"
#include "patcher/chunks/content_index.hpp"

namespace patcher::chunks {

struct FileChunks {
  Digest sha256{};  // of the whole file
  std::uint64_t size = 0;
  std::vector<ChunkRef> chunks;  // stored_size left 0: the store decides it
};

// Called once per chunk, in file order, with its bytes and digest; the bytes live until it returns.
using ChunkVisitor = std::function<core::Status(std::span<const std::uint8_t> bytes, const Digest& sha256)>;

// Reads the regular file at `path` (no symbolic link followed) once, start to end. An error names
// the operating system's reason or the visitor's.
core::Result<FileChunks, std::string> chunk_file(const std::filesystem::path& path, const Chunker& chunker,
                                                 const ChunkVisitor& visit = {});

Digest sha256_digest(std::span<const std::uint8_t> bytes);

}  // namespace patcher::chunks
