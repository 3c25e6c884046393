#include "patcher/chunks/content_index.hpp"

#include <unordered_set>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "patcher/files/safe_path.hpp"

namespace patcher::chunks {
namespace {

using core::Json;

core::Result<std::uint64_t, std::string> unsigned_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return core::fail(std::string("missing member '") + key + "'");
  if (!it->is_number_unsigned()) return core::fail(std::string("member '") + key + "' is not an unsigned integer");
  return it->get<std::uint64_t>();
}

core::Result<std::string, std::string> string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return core::fail(std::string("missing member '") + key + "'");
  if (!it->is_string()) return core::fail(std::string("member '") + key + "' is not a string");
  return it->get<std::string>();
}

core::Result<ChunkingParams, std::string> read_chunking(const Json& doc) {
  const auto it = doc.find("chunking");
  if (it == doc.end() || !it->is_object()) return core::fail("missing member 'chunking'");
  auto algorithm = string_member(*it, "algorithm");
  if (!algorithm) return core::fail(algorithm.error());
  if (*algorithm != kGearCdcAlgorithm) return core::fail("unknown chunking algorithm");
  ChunkingParams params;
  std::uint32_t* fields[] = {&params.min_size, &params.avg_size, &params.max_size};
  const char* names[] = {"min_size", "avg_size", "max_size"};
  for (int i = 0; i < 3; ++i) {
    auto value = unsigned_member(*it, names[i]);
    if (!value) return core::fail(value.error());
    if (*value > UINT32_MAX) return core::fail(std::string("member '") + names[i] + "' is out of range");
    *fields[i] = static_cast<std::uint32_t>(*value);
  }
  if (auto valid = validate(params); !valid) return core::fail(valid.error());
  return params;
}

core::Result<ChunkRef, std::string> read_chunk(const Json& entry, const ChunkingParams& params, bool last) {
  if (!entry.is_array() || entry.size() != 3 || !entry[0].is_number_unsigned() || !entry[1].is_string() ||
      !entry[2].is_number_unsigned())
    return core::fail("a chunk is not [length, sha256, stored_size]");
  const auto length = entry[0].get<std::uint64_t>();
  const auto stored = entry[2].get<std::uint64_t>();
  // Only a file's last chunk may be shorter than the minimum; none is longer than the maximum.
  if (length == 0 || length > params.max_size || (!last && length < params.min_size))
    return core::fail("a chunk length is outside the chunking bounds");
  if (stored == 0 || stored > length) return core::fail("a chunk's stored size is outside 1..length");
  ChunkRef chunk;
  chunk.length = static_cast<std::uint32_t>(length);
  chunk.stored_size = static_cast<std::uint32_t>(stored);
  if (!parse_digest_hex(entry[1].get_ref<const std::string&>(), chunk.sha256))
    return core::fail("a chunk digest is not 64 lower-case hex digits");
  return chunk;
}

core::Result<IndexedFile, std::string> read_file(const Json& entry, const ChunkingParams& params,
                                                 std::size_t& chunk_budget) {
  if (!entry.is_object()) return core::fail("a file entry is not an object");
  IndexedFile file;
  auto path = string_member(entry, "path");
  if (!path) return core::fail(path.error());
  if (path->empty() || !core::is_valid_utf8(*path) || !is_safe_relative_name(*path) ||
      !is_normalized_relative_name(*path) || path->find('\\') != std::string::npos)
    return core::fail("a file path is not a safe relative path");
  file.path = std::move(*path);
  auto size = unsigned_member(entry, "size");
  if (!size) return core::fail(size.error());
  file.size = *size;
  auto mode = unsigned_member(entry, "mode");
  if (!mode) return core::fail(mode.error());
  if (*mode > 0777) return core::fail("a file mode is not permission bits");
  file.mode = static_cast<std::uint32_t>(*mode);
  auto digest = string_member(entry, "sha256");
  if (!digest) return core::fail(digest.error());
  if (!parse_digest_hex(*digest, file.sha256)) return core::fail("a file digest is not 64 lower-case hex digits");
  const auto chunks = entry.find("chunks");
  if (chunks == entry.end() || !chunks->is_array()) return core::fail("missing member 'chunks'");
  if (chunks->size() > chunk_budget) return core::fail("the index lists too many chunks");
  chunk_budget -= chunks->size();
  file.chunks.reserve(chunks->size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    auto chunk = read_chunk((*chunks)[i], params, i + 1 == chunks->size());
    if (!chunk) return core::fail(chunk.error());
    total += chunk->length;
    file.chunks.push_back(*chunk);
  }
  if (total != file.size) return core::fail("a file's chunk lengths do not add up to its size");
  return file;
}

bool is_http_base(std::string_view url) {
  return (url.starts_with("https://") || url.starts_with("http://")) && url.ends_with("/") &&
         url.find_first_of("?# \t\r\n") == std::string_view::npos;
}

}  // namespace

core::Result<ContentIndex, std::string> parse_content_index(std::string_view json) {
  auto parsed = core::parse_json_strict(json);
  if (!parsed) return core::fail(parsed.error());
  const Json& doc = *parsed;
  if (!doc.is_object()) return core::fail("the index is not an object");
  auto format = string_member(doc, "format");
  if (!format) return core::fail(format.error());
  if (*format != kContentIndexFormat) return core::fail("not a content index");
  auto version = unsigned_member(doc, "version");
  if (!version) return core::fail(version.error());
  if (*version != kContentIndexVersion) return core::fail("unknown content index version");

  ContentIndex index;
  auto chunking = read_chunking(doc);
  if (!chunking) return core::fail(chunking.error());
  index.chunking = *chunking;
  auto store = string_member(doc, "chunk_store");
  if (!store) return core::fail(store.error());
  if (!is_http_base(*store)) return core::fail("the chunk store is not an http(s) URL ending with '/'");
  index.chunk_store = std::move(*store);

  const auto files = doc.find("files");
  if (files == doc.end() || !files->is_array()) return core::fail("missing member 'files'");
  if (files->size() > kMaxIndexedFiles) return core::fail("the index lists too many files");
  std::size_t chunk_budget = kMaxIndexedChunks;
  std::unordered_set<std::string_view> paths;
  index.files.reserve(files->size());
  for (const auto& entry : *files) {
    auto file = read_file(entry, index.chunking, chunk_budget);
    if (!file) return core::fail(file.error());
    index.files.push_back(std::move(*file));
  }
  // Each path once, and no file where another one needs a folder ("a" and "a/b").
  for (const auto& file : index.files) {
    if (!paths.insert(file.path).second) return core::fail("a file path is listed twice");
  }
  for (const auto& file : index.files) {
    for (auto slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
      if (paths.contains(std::string_view(file.path).substr(0, slash)))
        return core::fail("a file path runs through another file");
    }
  }
  return index;
}

std::string write_content_index(const ContentIndex& index) {
  Json files = Json::array();
  for (const auto& file : index.files) {
    Json chunks = Json::array();
    for (const auto& chunk : file.chunks) chunks.push_back(Json::array({chunk.length, digest_hex(chunk.sha256), chunk.stored_size}));
    files.push_back(Json{{"path", file.path},
                         {"size", file.size},
                         {"mode", file.mode},
                         {"sha256", digest_hex(file.sha256)},
                         {"chunks", std::move(chunks)}});
  }
  const Json doc{{"format", kContentIndexFormat},
                 {"version", kContentIndexVersion},
                 {"chunking",
                  {{"algorithm", kGearCdcAlgorithm},
                   {"min_size", index.chunking.min_size},
                   {"avg_size", index.chunking.avg_size},
                   {"max_size", index.chunking.max_size}}},
                 {"chunk_store", index.chunk_store},
                 {"files", std::move(files)}};
  return core::to_json_compact(doc);
}

std::string digest_hex(const Digest& digest) { return core::hex_lower(digest.data(), digest.size()); }

bool parse_digest_hex(std::string_view hex, Digest& out) {
  if (hex.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string chunk_store_path(const Digest& sha256) {
  const std::string hex = digest_hex(sha256);
  return hex.substr(0, 2) + "/" + hex;
}

}  // namespace patcher::chunks
