#include "patcher/manifest/models.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <optional>

#include "runtime/parallel.hpp"

namespace patcher {
namespace {

using core::Json;
using core::fail;

// Reads the members of one JSON object into a record, naming the object in error texts.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

  void required_string(std::string_view key, std::string& out) {
    if (const Json* v = required(key)) string_value(key, *v, out);
  }
  void optional_string(std::string_view key, std::optional<std::string>& out) {
    if (const Json* v = optional(key)) string_value(key, *v, out.emplace());
  }
  void required_u64(std::string_view key, std::uint64_t& out) {
    if (const Json* v = required(key)) unsigned_value(key, *v, std::numeric_limits<std::uint64_t>::max(), out);
  }
  void optional_u64(std::string_view key, std::optional<std::uint64_t>& out) {
    if (const Json* v = optional(key)) unsigned_value(key, *v, std::numeric_limits<std::uint64_t>::max(), out.emplace());
  }
  void optional_u32(std::string_view key, std::optional<std::uint32_t>& out) {
    if (const Json* v = optional(key)) {
      std::uint64_t wide = 0;
      unsigned_value(key, *v, std::numeric_limits<std::uint32_t>::max(), wide);
      out = static_cast<std::uint32_t>(wide);
    }
  }
  void optional_bool(std::string_view key, bool& out) {
    if (const Json* v = optional(key)) {
      if (!v->is_boolean()) return type_error(key, "a boolean", *v);
      out = v->get<bool>();
    }
  }
  // The object member, or null when absent; null values count as absent for optional members.
  const Json* optional(std::string_view key) {
    if (failed()) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void set_error(std::string text) {
    if (!failed()) error_ = std::move(text);
  }
  std::string member_path(std::string_view key) const { return where_.empty() ? std::string(key) : where_ + "." + std::string(key); }

 private:
  const Json* required(std::string_view key) {
    if (failed()) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end()) {
      set_error("missing member '" + member_path(key) + "'");
      return nullptr;
    }
    return &*it;
  }
  void string_value(std::string_view key, const Json& v, std::string& out) {
    if (!v.is_string()) return type_error(key, "a string", v);
    out = v.get<std::string>();
  }
  void unsigned_value(std::string_view key, const Json& v, std::uint64_t max, std::uint64_t& out) {
    if (!v.is_number_unsigned()) {
      const bool negative = v.is_number_integer();
      return type_error(key, negative ? "an unsigned integer (got a negative number)" : "an unsigned integer", v);
    }
    const auto n = v.get<std::uint64_t>();
    if (n > max) return set_error("member '" + member_path(key) + "' is out of range: " + std::to_string(n));
    out = n;
  }
  void type_error(std::string_view key, std::string_view expected, const Json& v) {
    set_error("invalid type for member '" + member_path(key) + "': expected " + std::string(expected) + ", got " +
              v.type_name());
  }

  const Json& object_;
  std::string where_;
  std::string error_;
};

std::string not_object(const std::string& where, const Json& v) {
  return "invalid type for '" + (where.empty() ? std::string("document") : where) + "': expected an object, got " +
         v.type_name();
}

core::Result<ReleaseTarget, std::string> read_release(const Json& v, const std::string& where) {
  if (!v.is_object()) return fail(not_object(where, v));
  ReleaseTarget r;
  ObjectReader in(v, where);
  in.required_string("file_name", r.file_name);
  in.required_string("url", r.url);
  in.required_string("sha256", r.sha256);
  in.required_u64("size_bytes", r.size_bytes);
  if (in.failed()) return fail(in.error());
  if (auto it = v.find("content_index"); it != v.end() && !it->is_null()) {
    ContentIndexRef& index = r.content_index.emplace();
    if (!it->is_object()) {
      index.problem = not_object(where + ".content_index", *it);
    } else {
      ObjectReader ref(*it, where + ".content_index");
      ref.required_string("url", index.url);
      ref.required_string("sha256", index.sha256);
      ref.required_u64("size_bytes", index.size_bytes);
      if (ref.failed()) index.problem = ref.error();
    }
  }
  return r;
}

core::Result<ModuleTarget, std::string> read_module(const Json& v, const std::string& where) {
  if (!v.is_object()) return fail(not_object(where, v));
  ModuleTarget m;
  ObjectReader in(v, where);
  in.optional_u64("size_bytes", m.size_bytes);
  in.optional_string("catalog_url", m.catalog_url);
  in.optional_string("appearances_url", m.appearances_url);
  in.optional_string("manifest_url", m.manifest_url);
  in.optional_string("base_url", m.base_url);
  in.optional_string("zip_url", m.zip_url);
  in.optional_string("sha256", m.sha256);
  if (in.failed()) return fail(in.error());
  return m;
}

// Reads an object of records keyed by text (releases, modules).
template <class T, class ReadOne>
core::Result<std::map<std::string, T>, std::string> read_map(ObjectReader& in, std::string_view key, ReadOne read_one) {
  std::map<std::string, T> out;
  const Json* v = in.optional(key);
  if (v == nullptr) return out;
  const std::string where = in.member_path(key);
  if (!v->is_object()) return fail(not_object(where, *v));
  for (const auto& [name, item] : v->items()) {
    auto record = read_one(item, where + "." + name);
    if (!record) return fail(std::move(record).error());
    out.emplace(name, std::move(record).value());
  }
  return out;
}

core::Result<CatalogFileEntry, std::string> read_catalog_entry(const Json& v, const std::string& where) {
  if (!v.is_object()) return fail(not_object(where, v));
  // "size" is another spelling of "size_bytes"; giving both is a duplicate member.
  if (v.contains("size") && v.contains("size_bytes")) return fail("duplicate member '" + where + ".size_bytes'");
  CatalogFileEntry e;
  ObjectReader in(v, where);
  in.required_string("type", e.type);
  in.required_string("file", e.file);
  in.optional_u32("spritetype", e.spritetype);
  in.optional_u32("firstspriteid", e.firstspriteid);
  in.optional_u32("lastspriteid", e.lastspriteid);
  in.optional_string("sha256", e.sha256);
  in.optional_u64("size_bytes", e.size_bytes);
  if (!e.size_bytes) in.optional_u64("size", e.size_bytes);
  if (in.failed()) return fail(in.error());
  return e;
}

}  // namespace

core::Result<RemoteManifest, std::string> parse_remote_manifest(std::string_view json) {
  auto doc = core::parse_json_strict(json);
  if (!doc) return fail(std::move(doc).error());
  if (!doc->is_object()) return fail(not_object("", *doc));
  RemoteManifest m;
  ObjectReader in(*doc, "");
  in.required_string("schema_version", m.schema_version);
  in.required_string("game_version", m.game_version);
  in.required_string("tag", m.tag);
  in.required_string("published_at", m.published_at);
  in.optional_bool("is_prerelease", m.is_prerelease);
  if (in.failed()) return fail(in.error());
  auto releases = read_map<ReleaseTarget>(in, "releases", read_release);
  if (!releases) return fail(std::move(releases).error());
  auto modules = read_map<ModuleTarget>(in, "modules", read_module);
  if (!modules) return fail(std::move(modules).error());
  m.releases = std::move(releases).value();
  m.modules = std::move(modules).value();
  return m;
}

namespace {

std::size_t count_of(char c, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find(c); at != std::string_view::npos; at = text.find(c, at + 1)) ++count;
  return count;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the array element that starts at `start` in well-formed JSON: the offset of the ','
// or ']' that follows it at its own level.
std::size_t element_end(std::string_view json, std::size_t start) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth-- == 0) return i;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return json.size();
}

// Reads catalog elements in their everyday form without building a tree: one object whose keys
// and string values are printable ASCII without escapes, whose other values are unsigned integers
// or null, with every member of the right type, no key twice and both required members present.
// Such an object reads the same here as through the tree reader; for any other element (and any
// doubt) the scanner gives up and the tree reader decides, with its own error texts.
class PlainEntryScanner {
 public:
  explicit PlainEntryScanner(std::string_view json) : json_(json) {}

  // The entry of the element at `at`, and the offset of the ',' or ']' after it; none to give up.
  std::optional<std::pair<CatalogFileEntry, std::size_t>> scan(std::size_t at) {
    at_ = at;
    CatalogFileEntry entry;
    unsigned seen = 0;  // one bit per known key
    std::string_view unknown[kMaxUnknownKeys];
    std::size_t unknown_count = 0;
    skip_space();
    if (!take('{')) return std::nullopt;
    skip_space();
    if (peek() == '}') return std::nullopt;  // no required member
    for (;;) {
      const auto key = string_token();
      skip_space();
      if (!key || !take(':')) return std::nullopt;
      skip_space();
      const int known = known_key(*key);
      if (known >= 0) {
        if ((seen & (1u << known)) != 0) return std::nullopt;
        seen |= 1u << known;
        if (!read_known(known, entry)) return std::nullopt;
      } else {
        for (std::size_t i = 0; i < unknown_count; ++i) {
          if (unknown[i] == *key) return std::nullopt;
        }
        if (unknown_count == kMaxUnknownKeys || !skip_scalar()) return std::nullopt;
        unknown[unknown_count++] = *key;
      }
      skip_space();
      if (take('}')) break;
      if (!take(',')) return std::nullopt;
      skip_space();
    }
    const unsigned required = (1u << kType) | (1u << kFile);
    const unsigned both_sizes = (1u << kSizeBytes) | (1u << kSize);
    if ((seen & required) != required || (seen & both_sizes) == both_sizes) return std::nullopt;
    skip_space();
    if (peek() != ',' && peek() != ']') return std::nullopt;
    return std::pair{std::move(entry), at_};
  }

 private:
  enum Key { kType, kFile, kSpritetype, kFirstSpriteId, kLastSpriteId, kSha256, kSizeBytes, kSize };
  static constexpr std::size_t kMaxUnknownKeys = 8;

  static int known_key(std::string_view key) {
    static constexpr std::string_view kKeys[] = {"type",          "file",   "spritetype", "firstspriteid",
                                                 "lastspriteid",  "sha256", "size_bytes", "size"};
    for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
      if (kKeys[i] == key) return i;
    }
    return -1;
  }

  bool read_known(int key, CatalogFileEntry& entry) {
    switch (key) {
      case kType: return string_into(entry.type);
      case kFile: return string_into(entry.file);
      case kSha256: return null_or([&] { return string_into(entry.sha256.emplace()); }, entry.sha256);
      case kSpritetype: return null_or([&] { return u32_into(entry.spritetype); }, entry.spritetype);
      case kFirstSpriteId: return null_or([&] { return u32_into(entry.firstspriteid); }, entry.firstspriteid);
      case kLastSpriteId: return null_or([&] { return u32_into(entry.lastspriteid); }, entry.lastspriteid);
      default: return null_or([&] { return u64_into(entry.size_bytes); }, entry.size_bytes);
    }
  }

  // Optional members: null counts as absent.
  template <class Read, class T>
  bool null_or(Read read, std::optional<T>& out) {
    if (json_.substr(at_, 4) == "null") {
      at_ += 4;
      out.reset();
      return true;
    }
    return read();
  }

  bool string_into(std::string& out) {
    const auto text = string_token();
    if (!text) return false;
    out.assign(*text);
    return true;
  }

  bool u32_into(std::optional<std::uint32_t>& out) {
    const auto n = unsigned_token();
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(*n);
    return true;
  }

  bool u64_into(std::optional<std::uint64_t>& out) {
    const auto n = unsigned_token();
    if (!n) return false;
    out = *n;
    return true;
  }

  bool skip_scalar() {
    for (std::string_view word : {"null", "true", "false"}) {
      if (json_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    return peek() == '"' ? string_token().has_value() : unsigned_token().has_value();
  }

  std::optional<std::string_view> string_token() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = at_;
    for (; at_ < json_.size(); ++at_) {
      const char c = json_[at_];
      if (c == '"') return json_.substr(start, at_++ - start);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }

  // A plain decimal integer: no sign, no leading zero, no fraction or exponent, within 64 bits.
  std::optional<std::uint64_t> unsigned_token() {
    const std::size_t start = at_;
    while (at_ < json_.size() && json_[at_] >= '0' && json_[at_] <= '9') ++at_;
    if (at_ == start || (json_[start] == '0' && at_ - start > 1)) return std::nullopt;
    const char next = peek();
    if (next != ',' && next != '}' && !is_json_space(next)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(json_.data() + start, json_.data() + at_, value);
    if (ec != std::errc() || end != json_.data() + at_) return std::nullopt;
    return value;
  }

  char peek() const { return at_ < json_.size() ? json_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void skip_space() {
    while (at_ < json_.size() && is_json_space(json_[at_])) ++at_;
  }

  std::string_view json_;
  std::size_t at_ = 0;
};

// Reads the catalog as one tree: for documents the element reading does not take, so that their
// result and error texts are the whole document's.
core::Result<std::vector<CatalogFileEntry>, std::string> parse_catalog_whole(std::string_view json) {
  auto doc = core::parse_json_strict(json);
  if (!doc) return fail(std::move(doc).error());
  if (!doc->is_array()) return fail(std::string("invalid type for 'document': expected an array, got ") + doc->type_name());
  std::vector<CatalogFileEntry> entries;
  entries.reserve(doc->size());
  for (std::size_t i = 0; i < doc->size(); ++i) {
    auto entry = read_catalog_entry((*doc)[i], "[" + std::to_string(i) + "]");
    if (!entry) return fail(std::move(entry).error());
    entries.push_back(std::move(entry).value());
  }
  return entries;
}

}  // namespace

core::Result<std::vector<CatalogFileEntry>, std::string> parse_catalog(std::string_view json) {
  // A catalog has tens of thousands of entries: it is read one element at a time, so only the
  // records exist at the end, never a tree of the whole document. A document the element reading
  // does not take (not well-formed, not a plain array, a duplicate member) is read whole instead.
  const auto skip_space = [json](std::size_t at) {
    while (at < json.size() && is_json_space(json[at])) ++at;
    return at;
  };
  std::size_t at = skip_space(0);
  if (at == json.size() || json[at] != '[') return parse_catalog_whole(json);
  std::vector<CatalogFileEntry> entries;
  entries.reserve(count_of('{', json));  // one per element, as a rule
  std::optional<std::string> first_error;  // reported once the whole document proved well-formed
  at = skip_space(at + 1);
  if (at < json.size() && json[at] == ']') return skip_space(at + 1) == json.size() ? entries : parse_catalog_whole(json);
  PlainEntryScanner plain(json);
  for (std::size_t index = 0;; ++index) {
    std::size_t end = 0;
    if (auto scanned = plain.scan(at)) {
      end = scanned->second;
      if (!first_error) entries.push_back(std::move(scanned->first));
    } else {
      end = element_end(json, at);
      if (end >= json.size()) return parse_catalog_whole(json);
      auto element = core::parse_json_strict(json.substr(at, end - at));
      if (!element) return parse_catalog_whole(json);
      if (!first_error) {
        auto entry = read_catalog_entry(*element, "[" + std::to_string(index) + "]");
        if (entry) {
          entries.push_back(std::move(entry).value());
        } else {
          first_error = std::move(entry).error();
        }
      }
    }
    if (json[end] == ']') {
      if (skip_space(end + 1) != json.size()) return parse_catalog_whole(json);
      break;
    }
    if (json[end] != ',') return parse_catalog_whole(json);
    at = end + 1;
  }
  if (first_error) return fail(std::move(*first_error));
  return entries;
}

namespace {

// The entries of the elements from `start` (an element's first byte) up to `stop`, read by the
// element scanner alone; none when an element is not in its everyday form or the elements do not
// end exactly at `stop` (where the next part was guessed to begin) or, for the last part, at the
// array's end. Elements are found one after the other as the whole-document reading finds them,
// so a part that ends exactly where the next begins proves that guess was an element's start.
std::optional<std::vector<CatalogFileEntry>> scan_part(std::string_view json, std::size_t start, std::size_t stop,
                                                       bool last) {
  std::vector<CatalogFileEntry> entries;
  entries.reserve(count_of('{', json.substr(start, stop - start)));
  PlainEntryScanner plain(json);
  std::size_t at = start;
  for (;;) {
    auto scanned = plain.scan(at);
    if (!scanned) return std::nullopt;
    entries.push_back(std::move(scanned->first));
    const std::size_t end = scanned->second;
    if (json[end] == ']') {
      std::size_t rest = end + 1;
      while (rest < json.size() && is_json_space(json[rest])) ++rest;
      if (!last || rest != json.size()) return std::nullopt;
      return entries;
    }
    at = end + 1;
    while (at < json.size() && is_json_space(json[at])) ++at;
    if (!last && at >= stop) {
      if (at != stop) return std::nullopt;
      return entries;
    }
  }
}

// Where an element probably begins at or after `from`: a '{' that follows a ',' (spaces between).
// Only a guess: the text could be inside a string; scan_part tells.
std::size_t guess_element_start(std::string_view json, std::size_t from) {
  for (std::size_t at = json.find('{', from); at != std::string_view::npos; at = json.find('{', at + 1)) {
    std::size_t before = at;
    while (before > 0 && is_json_space(json[before - 1])) --before;
    if (before > 0 && json[before - 1] == ',') return at;
  }
  return std::string_view::npos;
}

}  // namespace

core::Result<CatalogReading, std::string> read_catalog(std::string_view json, std::size_t threads) {
  constexpr std::size_t kBytesPerThread = 64 * 1024;
  const auto on_one_thread = [json]() -> core::Result<CatalogReading, std::string> {
    auto entries = parse_catalog(json);
    if (!entries) return fail(std::move(entries).error());
    CatalogReading reading;
    reading.parts.push_back(std::move(entries).value());
    return reading;
  };
  threads = std::min(threads, json.size() / kBytesPerThread);
  std::size_t first = 0;
  while (first < json.size() && is_json_space(json[first])) ++first;
  if (threads < 2 || first == json.size() || json[first] != '[') return on_one_thread();
  ++first;
  while (first < json.size() && is_json_space(json[first])) ++first;

  std::vector<std::size_t> starts{first};
  for (std::size_t part = 1; part < threads; ++part) {
    const std::size_t guess = guess_element_start(json, std::max(starts.back() + 1, json.size() * part / threads));
    if (guess == std::string_view::npos) break;
    starts.push_back(guess);
  }
  std::vector<std::vector<CatalogFileEntry>> parts(starts.size());
  std::vector<std::uint8_t> read(starts.size());
  const auto read_part = [&](std::size_t part) {
    const bool last = part + 1 == starts.size();
    if (auto entries = scan_part(json, starts[part], last ? json.size() : starts[part + 1], last)) {
      parts[part] = std::move(*entries);
      read[part] = 1;
    }
  };
  // A part that threw (memory ran out) has the whole catalog read again on one thread below, which
  // fails the usual way.
  const bool all_ran = runtime::parallel_for(starts.size(), starts.size(), read_part).ok();
  if (!all_ran || std::find(read.begin(), read.end(), 0) != read.end()) return on_one_thread();  // out of the everyday, or a wrong guess
  CatalogReading reading;
  reading.parts = std::move(parts);
  return reading;
}

core::Result<std::vector<CatalogFileEntry>, std::string> parse_catalog(std::string_view json, std::size_t threads) {
  auto reading = read_catalog(json, threads);
  if (!reading) return fail(std::move(reading).error());
  std::size_t total = 0;
  for (const auto& part : reading->parts) total += part.size();
  std::vector<CatalogFileEntry> entries = std::move(reading->parts.front());
  entries.reserve(total);
  for (std::size_t part = 1; part < reading->parts.size(); ++part) {
    std::move(reading->parts[part].begin(), reading->parts[part].end(), std::back_inserter(entries));
  }
  return entries;
}

core::Json to_json(const PatchProgress& p) {
  Json out = Json::object();
  out["status"] = p.status;
  out["progress_pct"] = core::json_f32(p.progress_pct);
  out["downloaded_bytes"] = p.downloaded_bytes;
  out["total_bytes"] = p.total_bytes;
  out["current_file"] = p.current_file;
  out["message"] = p.message;
  if (p.phase_key) out["phase_key"] = *p.phase_key;
  if (p.error_code) out["error_code"] = *p.error_code;
  if (p.params) {
    Json params = Json::object();
    for (const auto& [key, value] : *p.params) params[key] = value;
    out["params"] = std::move(params);
  }
  return out;
}

PatcherError PatcherError::checksum_mismatch(std::string file, std::string expected, std::string actual) {
  PatcherError e(PatcherErrorKind::ChecksumMismatch, {});
  e.file_ = std::move(file);
  e.expected_ = std::move(expected);
  e.actual_ = std::move(actual);
  return e;
}

PatcherError PatcherError::insufficient_disk_space(std::string folder, std::uint64_t needed_bytes,
                                                  std::uint64_t free_bytes) {
  PatcherError e(PatcherErrorKind::InsufficientDiskSpace, std::move(folder));
  e.needed_bytes_ = needed_bytes;
  e.free_bytes_ = free_bytes;
  return e;
}

std::string_view PatcherError::code() const {
  switch (kind_) {
    case PatcherErrorKind::Io: return "io_error";
    case PatcherErrorKind::Network: return "network_error";
    case PatcherErrorKind::Json: return "json_error";
    case PatcherErrorKind::ChecksumMismatch: return "checksum_mismatch";
    case PatcherErrorKind::PlatformNotFound: return "platform_not_found";
    case PatcherErrorKind::Extraction: return "extraction_error";
    case PatcherErrorKind::InvalidManifest: return "invalid_manifest";
    case PatcherErrorKind::InsufficientDiskSpace: return "insufficient_disk_space";
    case PatcherErrorKind::UpdateCancelled: return "update_cancelled";
  }
  return "io_error";
}

std::string PatcherError::display() const {
  switch (kind_) {
    case PatcherErrorKind::Io: return "I/O error: " + text_;
    case PatcherErrorKind::Network: return "Network error: " + text_;
    case PatcherErrorKind::Json: return "JSON serialization error: " + text_;
    case PatcherErrorKind::ChecksumMismatch:
      return "Checksum mismatch for " + file_ + ": expected " + expected_ + ", got " + actual_;
    case PatcherErrorKind::PlatformNotFound: return "Target platform " + text_ + " not found in remote manifest";
    case PatcherErrorKind::Extraction: return "Archive extraction error: " + text_;
    case PatcherErrorKind::InvalidManifest: return "Invalid manifest format: " + text_;
    case PatcherErrorKind::InsufficientDiskSpace:
      return "Insufficient disk space in " + text_ + ": " + std::to_string(needed_bytes_) + " bytes needed, " +
             std::to_string(free_bytes_) + " bytes free";
    case PatcherErrorKind::UpdateCancelled: return "The update was paused.";
  }
  return text_;
}

std::map<std::string, std::string> PatcherError::error_params() const {
  std::map<std::string, std::string> params{{"detail", display()}};
  if (kind_ == PatcherErrorKind::ChecksumMismatch) params.emplace("file", file_);
  if (kind_ == PatcherErrorKind::PlatformNotFound) params.emplace("platform", text_);
  if (kind_ == PatcherErrorKind::InsufficientDiskSpace) {
    params.emplace("folder", text_);
    params.emplace("needed_bytes", std::to_string(needed_bytes_));
    params.emplace("free_bytes", std::to_string(free_bytes_));
    if (margin_bytes_ > 0) params.emplace("margin_bytes", std::to_string(margin_bytes_));
  }
  return params;
}

std::string PatcherError::command_error() const { return std::string(code()) + ": " + display(); }

PatchProgress error_progress(const PatcherError& error) {
  PatchProgress p;
  p.status = "error";
  p.message = "Update error: " + error.display();
  p.error_code = std::string(error.code());
  p.params = error.error_params();
  return p;
}

}  // namespace patcher
