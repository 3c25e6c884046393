// talvex-content-index: publishes a folder as a chunked release. Cuts every regular file into
// content-defined chunks, adds the chunks the store does not hold yet (zstd frames, or raw when
// that is not shorter) and writes the content index. Prints a JSON summary.
//
//   talvex-content-index build --folder DIR --store DIR --chunk-store-url URL --out FILE
//                              [--min-size N] [--avg-size N] [--max-size N]
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "patcher/patcher.hpp"

namespace fs = std::filesystem;
using namespace patcher::chunks;

namespace {

struct Options {
  fs::path folder, store, out;
  std::string chunk_store_url;
  ChunkingParams chunking;
};

int usage(const char* why) {
  std::cerr << "talvex-content-index: " << why << "\n"
            << "usage: talvex-content-index build --folder DIR --store DIR --chunk-store-url URL --out FILE\n"
            << "                                  [--min-size N] [--avg-size N] [--max-size N]\n";
  return 2;
}

bool parse_args(int argc, char** argv, Options& options) {
  if (argc < 2 || std::string(argv[1]) != "build") return false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--folder") options.folder = value;
    else if (key == "--store") options.store = value;
    else if (key == "--out") options.out = value;
    else if (key == "--chunk-store-url") options.chunk_store_url = value;
    else if (key == "--min-size") options.chunking.min_size = static_cast<std::uint32_t>(std::stoul(value));
    else if (key == "--avg-size") options.chunking.avg_size = static_cast<std::uint32_t>(std::stoul(value));
    else if (key == "--max-size") options.chunking.max_size = static_cast<std::uint32_t>(std::stoul(value));
    else return false;
  }
  if (argc % 2 != 0) return false;
  if (!options.chunk_store_url.empty() && !options.chunk_store_url.ends_with("/")) options.chunk_store_url += "/";
  return !options.folder.empty() && !options.store.empty() && !options.out.empty() &&
         !options.chunk_store_url.empty();
}

// Regular files below the folder in byte order of their relative paths; anything else is refused,
// since the launcher could not install it.
core::Result<std::vector<std::string>, std::string> list_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    const auto relative = fs::relative(it->path(), folder).generic_string();
    if (!fs::is_regular_file(status)) return core::fail("not a regular file: " + relative);
    names.push_back(relative);
  }
  if (ec) return core::fail("cannot list " + folder.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  return names;
}

struct StoreCounts {
  std::uint64_t chunks = 0, chunk_bytes = 0, new_chunks = 0, new_stored_bytes = 0;
};

core::Status store_chunk(const fs::path& store, std::span<const std::uint8_t> bytes, const Digest& digest,
                         ChunkRef& ref, StoreCounts& counts) {
  const fs::path path = store / chunk_store_path(digest);
  // A chunk already stored keeps the encoding an earlier build gave it (another zstd may make
  // another frame): the index tells the size it has in the store.
  std::error_code ec;
  if (const auto size = fs::file_size(path, ec); !ec && size > 0 && size <= bytes.size()) {
    ref.stored_size = static_cast<std::uint32_t>(size);
    return {};
  }
  const auto stored = encode_chunk(bytes);
  ref.stored_size = static_cast<std::uint32_t>(stored.size());
  fs::create_directories(path.parent_path(), ec);
  if (ec) return core::fail("cannot make " + path.parent_path().string() + ": " + ec.message());
  const fs::path temp = path.string() + ".tmp";
  auto written = core::write_file(temp, std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
  if (!written) return written;
  fs::rename(temp, path, ec);
  if (ec) return core::fail("cannot store " + path.string() + ": " + ec.message());
  counts.new_chunks += 1;
  counts.new_stored_bytes += stored.size();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_args(argc, argv, options)) return usage("bad arguments");
  if (auto valid = validate(options.chunking); !valid) return usage(valid.error().c_str());
  auto names = list_files(options.folder);
  if (!names) {
    std::cerr << "talvex-content-index: " << names.error() << "\n";
    return 1;
  }
  ContentIndex index;
  index.chunking = options.chunking;
  index.chunk_store = options.chunk_store_url;
  const Chunker chunker(options.chunking);
  StoreCounts counts;
  for (const auto& name : *names) {
    IndexedFile file;
    file.path = name;
    struct stat st{};
    if (::lstat((options.folder / name).c_str(), &st) != 0) {
      std::cerr << "talvex-content-index: cannot read " << name << "\n";
      return 1;
    }
    file.mode = st.st_mode & 0777;
    auto chunks = chunk_file(options.folder / name, chunker, [&](std::span<const std::uint8_t> bytes, const Digest& d) {
      ChunkRef ref{d, static_cast<std::uint32_t>(bytes.size()), 0};
      auto status = store_chunk(options.store, bytes, d, ref, counts);
      file.chunks.push_back(ref);
      counts.chunks += 1;
      counts.chunk_bytes += bytes.size();
      return status;
    });
    if (!chunks) {
      std::cerr << "talvex-content-index: " << name << ": " << chunks.error() << "\n";
      return 1;
    }
    file.size = chunks->size;
    file.sha256 = chunks->sha256;
    index.files.push_back(std::move(file));
  }
  const std::string text = write_content_index(index);
  if (auto written = core::write_file(options.out, text); !written) {
    std::cerr << "talvex-content-index: " << written.error() << "\n";
    return 1;
  }
  const core::Json summary{{"index", options.out.string()},
                           {"indexBytes", text.size()},
                           {"indexSha256", digest_hex(sha256_digest(std::span(
                                               reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))},
                           {"files", index.files.size()},
                           {"chunks", counts.chunks},
                           {"chunkBytes", counts.chunk_bytes},
                           {"newChunks", counts.new_chunks},
                           {"newChunkBytes", counts.new_stored_bytes}};
  std::cout << core::to_json_compact(summary) << "\n";
  return 0;
}
