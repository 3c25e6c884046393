#include "patcher/chunks/file_assembly.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "patcher/chunks/chunk_fetch.hpp"
#include "patcher/chunks/chunk_reader.hpp"
#include "patcher/chunks/file_chunks.hpp"
#include "patcher/files/layout.hpp"

namespace patcher::chunks {
namespace {

// Before an old file is replaced: the chunks only it holds that files still to come need go to
// the staging folder, checked against their names.
core::Result<void, PatcherError> keep_needed_chunks(std::uint32_t slot, InstallationScan& scan, ChunkReader& reader,
                                                    const std::unordered_map<Digest, std::size_t, DigestHash>& remaining,
                                                    const fs::path& staging,
                                                    const std::unordered_map<Digest, std::uint32_t, DigestHash>& lengths) {
  std::vector<std::uint8_t> bytes;
  for (const Digest& digest : scan.source_digests[slot]) {
    const auto uses = remaining.find(digest);
    if (uses == remaining.end() || uses->second == 0 || scan.staged.contains(digest)) continue;
    const auto location = scan.sources.find(digest);
    if (location == scan.sources.end() || location->second.file != slot) continue;
    ChunkRef chunk{digest, lengths.at(digest), 0};
    if (auto read = reader.read(chunk, bytes); !read) return read;
    if (sha256_digest(bytes) != digest) continue;  // changed under us: the later file's check tells
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (auto staged = stage_chunk(staging, digest, bytes); !staged) return staged;
    scan.staged.insert(digest);
  }
  return {};
}

}  // namespace

core::Result<void, PatcherError> make_parent_folders(const fs::path& install_dir, std::string_view relative) {
  fs::path at = install_dir;
  const fs::path parent = fs::path(relative).parent_path();
  for (const auto& part : parent) {
    at /= part;
    struct stat st{};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return core::fail(PatcherError::io(at.string() + " is not a folder"));
      continue;
    }
    if (errno != ENOENT || (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST)) {
      return core::fail(os_failure_at("cannot create", at));
    }
  }
  return {};
}

core::Result<void, PatcherError> assemble_files_blocking(const Assembly& a, InstallationScan& scan) {
  const ContentIndex& index = *a.index;
  std::unordered_map<Digest, std::size_t, DigestHash> remaining;
  std::unordered_map<Digest, std::uint32_t, DigestHash> lengths;
  for (std::size_t w : scan.work) {
    for (const auto& chunk : index.files[w].chunks) {
      ++remaining[chunk.sha256];
      lengths.emplace(chunk.sha256, chunk.length);
    }
  }
  std::unordered_map<std::string, std::uint32_t> slot_of;
  for (std::uint32_t i = 0; i < scan.source_files.size(); ++i) slot_of.emplace(scan.source_files[i], i);

  ChunkReader reader(a.install_dir, a.staging, scan);
  std::vector<std::uint8_t> bytes;
  bool replaced_any = false;
  std::size_t written_files = 0;
  for (std::size_t w : scan.work) {
    const IndexedFile& file = index.files[w];
    const fs::path target = a.install_dir / file.path;
    const fs::path temp = target.string() + std::string(kAssemblySuffix);
    if (auto made = make_parent_folders(a.install_dir, file.path); !made) return made;
    ::unlink(temp.c_str());  // a killed run's leftover
    core::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return core::fail(os_failure_at("cannot create", temp));
    core::Sha256 whole;
    for (const auto& chunk : file.chunks) {
      if (auto read = reader.read(chunk, bytes); !read) {
        ::unlink(temp.c_str());
        return read;
      }
      whole.update(bytes.data(), bytes.size());
      if (auto wrote = core::write_all(out.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
          !wrote) {
        ::unlink(temp.c_str());
        return core::fail(PatcherError::io("cannot write " + temp.string() + ": " + wrote.error()));
      }
      --remaining[chunk.sha256];
    }
    const Digest digest = whole.finish();
    if (digest != file.sha256) {
      ::unlink(temp.c_str());
      return core::fail(PatcherError::checksum_mismatch(file.path, digest_hex(file.sha256), digest_hex(digest)));
    }
    // No sync per file, as for fresh files: the marker's syncfs is the point of durability.
    if (::fchmod(out.get(), file.mode) != 0) {
      ::unlink(temp.c_str());
      return core::fail(os_failure_at("cannot finish", temp));
    }
    out.reset();

    const auto old_slot = slot_of.find(file.path);
    if (old_slot != slot_of.end()) {
      if (auto kept = keep_needed_chunks(old_slot->second, scan, reader, remaining, a.staging, lengths); !kept) {
        ::unlink(temp.c_str());
        return kept;
      }
    }
    if (!replaced_any && a.before_first_replace) {
      if (auto invalidated = a.before_first_replace(); !invalidated) {
        ::unlink(temp.c_str());
        return invalidated;
      }
    }
    replaced_any = true;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      const PatcherError failure = os_failure_at("cannot replace", target);
      ::unlink(temp.c_str());
      return core::fail(failure);
    }
    reader.forget_open_file();

    // The path now holds the new bytes: its chunks are found there from now on.
    std::uint32_t slot;
    if (old_slot != slot_of.end()) {
      slot = old_slot->second;
      for (const Digest& old : scan.source_digests[slot]) {
        const auto at = scan.sources.find(old);
        if (at != scan.sources.end() && at->second.file == slot) scan.sources.erase(at);
      }
    } else {
      slot = static_cast<std::uint32_t>(scan.source_files.size());
      scan.source_files.push_back(file.path);
      scan.source_digests.emplace_back();
      slot_of.emplace(file.path, slot);
    }
    auto& digests = scan.source_digests[slot];
    digests.clear();
    std::uint64_t offset = 0;
    for (const auto& chunk : file.chunks) {
      scan.sources.try_emplace(chunk.sha256, ChunkLocation{slot, offset});
      digests.push_back(chunk.sha256);
      offset += chunk.length;
    }
    if (a.progress) a.progress(++written_files, scan.work.size());
  }
  return {};
}

}  // namespace patcher::chunks
