#include "crash_report/crash_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/platform_profile.hpp"
#include "core/replace_file.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crash_report/redaction.hpp"
#include "core/utf8.hpp"

namespace crash_report {
namespace {

using core::Json;

std::atomic<std::uint64_t> CLAIM_SEQ{0};

// Crash files are replaced as the user's other files are: flushed, and through a link the user
// made in place of one.
constexpr core::ReplaceOptions kCrashFileOptions{.follow_links = true};

// --- reading members -------------------------------------------------------------------------

bool read_u32(const Json& v, std::uint32_t& out) {
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool read_optional_i32(const Json& v, std::optional<std::int32_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(n);
    return true;
  }
  const auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(n);
  return true;
}

bool read_string(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_optional_string(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_kind(const Json& v, CrashKind& out) {
  if (!v.is_string()) return false;
  out = parse_crash_kind(v.get_ref<const std::string&>());
  return true;
}

struct Member {
  std::string_view name;
  std::function<bool(const Json&, CrashReport&)> read;
};

// The members in their fixed order: the order of the JSON object and of the positional form.
const std::vector<Member>& members() {
  static const std::vector<Member> table = {
      {"schema_version", [](const Json& v, CrashReport& r) { return read_u32(v, r.schema_version); }},
      {"crash_id", [](const Json& v, CrashReport& r) { return read_string(v, r.crash_id); }},
      {"kind", [](const Json& v, CrashReport& r) { return read_kind(v, r.kind); }},
      {"timestamp_utc", [](const Json& v, CrashReport& r) { return read_string(v, r.timestamp_utc); }},
      {"exit_code", [](const Json& v, CrashReport& r) { return read_optional_i32(v, r.exit_code); }},
      {"client_version", [](const Json& v, CrashReport& r) { return read_string(v, r.client_version); }},
      {"channel", [](const Json& v, CrashReport& r) { return read_optional_string(v, r.channel); }},
      {"os", [](const Json& v, CrashReport& r) { return read_string(v, r.os); }},
      {"arch", [](const Json& v, CrashReport& r) { return read_string(v, r.arch); }},
      {"thread", [](const Json& v, CrashReport& r) { return read_string(v, r.thread); }},
      {"location", [](const Json& v, CrashReport& r) { return read_optional_string(v, r.location); }},
      {"message", [](const Json& v, CrashReport& r) { return read_string(v, r.message); }},
      {"backtrace", [](const Json& v, CrashReport& r) { return read_optional_string(v, r.backtrace); }},
      {"log_file", [](const Json& v, CrashReport& r) { return read_optional_string(v, r.log_file); }},
      {"output_log_tail", [](const Json& v, CrashReport& r) { return read_optional_string(v, r.output_log_tail); }},
  };
  return table;
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// --- files -----------------------------------------------------------------------------------

std::optional<std::string> utf8_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The part after the last dot, unless that dot starts the name.
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string line(std::string_view label, std::string_view value) {
  return std::string(label).append(value).append("\n");
}

}  // namespace

std::string_view crash_kind_name(CrashKind kind) {
  switch (kind) {
    case CrashKind::Panic: return "panic";
    case CrashKind::FatalStartup: return "fatal_startup";
    case CrashKind::MissingAssets: return "missing_assets";
    case CrashKind::NativeCrash: return "native_crash";
  }
  return "panic";
}

CrashKind parse_crash_kind(std::string_view text) {
  const std::string name = core::ascii_lower(core::trim(text));
  for (CrashKind kind : {CrashKind::FatalStartup, CrashKind::MissingAssets, CrashKind::NativeCrash}) {
    if (name == crash_kind_name(kind)) return kind;
  }
  return CrashKind::Panic;
}

std::string_view default_os() { return core::crash_platform().os; }
std::string_view default_arch() { return core::crash_platform().arch; }
std::string_view default_thread() { return "process"; }

Json to_json(const CrashReport& r) {
  Json j = Json::object();
  j["schema_version"] = r.schema_version;
  j["crash_id"] = r.crash_id;
  j["kind"] = crash_kind_name(r.kind);
  j["timestamp_utc"] = r.timestamp_utc;
  j["exit_code"] = r.exit_code ? Json(*r.exit_code) : Json(nullptr);
  j["client_version"] = r.client_version;
  j["channel"] = optional_json(r.channel);
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["thread"] = r.thread;
  j["location"] = optional_json(r.location);
  j["message"] = r.message;
  j["backtrace"] = optional_json(r.backtrace);
  j["log_file"] = optional_json(r.log_file);
  if (r.output_log_tail) j["output_log_tail"] = *r.output_log_tail;
  return j;
}

std::optional<CrashReport> parse_crash_report(std::string_view text) {
  auto parsed = core::parse_json_strict(text);
  if (!parsed) return std::nullopt;
  const Json& doc = *parsed;
  CrashReport report;
  const auto& table = members();
  if (doc.is_object()) {
    for (const auto& member : table) {
      auto it = doc.find(std::string(member.name));
      if (it != doc.end() && !member.read(*it, report)) return std::nullopt;
    }
    return report;
  }
  if (doc.is_array()) {
    if (doc.size() > table.size()) return std::nullopt;
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (!table[i].read(doc[i], report)) return std::nullopt;
    }
    return report;
  }
  return std::nullopt;
}

std::string claimed_file_name(const fs::path& report_path, std::uint64_t claim_seq) {
  std::string stem = report_path.filename().empty() ? std::string() : report_path.stem().string();
  if (stem.empty() || !core::is_valid_utf8(stem)) stem = "crash";
  return stem + "." + std::to_string(::getpid()) + "." + std::to_string(claim_seq) + ".consuming";
}

void redact_report_texts(CrashReport& report) {
  for (std::string* text : {&report.message}) *text = redact_sensitive_text(*text);
  for (std::optional<std::string>* text :
       {&report.location, &report.backtrace, &report.log_file, &report.output_log_tail, &report.channel}) {
    if (*text) **text = redact_sensitive_text(**text);
  }
}

std::optional<CrashReport> consume_crash_report_file(const fs::path& report_path,
                                                     const std::optional<fs::path>& session_log) {
  if (!core::metadata(report_path)) return std::nullopt;
  const std::uint64_t seq = CLAIM_SEQ.fetch_add(1);
  const fs::path claimed = report_path.parent_path() / claimed_file_name(report_path, seq);
  if (!core::rename_path(report_path, claimed)) return std::nullopt;
  auto text = core::read_file(claimed);
  (void)core::remove_file(claimed);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  auto report = parse_crash_report(*text);
  if (!report) return std::nullopt;
  redact_report_texts(*report);
  if (!report->output_log_tail && session_log) {
    report->output_log_tail = read_log_tail(*session_log, kTailLines, kTailChars);
  }
  return report;
}

std::string describe_native_exit(bool has_exit_code, int exit_code, bool signalled, int signal) {
  if (signalled) {
    std::string_view name = "Fatal signal";
    switch (signal) {
      case 4: name = "SIGILL (Illegal instruction)"; break;
      case 6: name = "SIGABRT (Process aborted)"; break;
      case 7: case 10: name = "SIGBUS (Bus error)"; break;
      case 8: name = "SIGFPE (Floating-point exception)"; break;
      case 9: name = "SIGKILL (Forcefully killed by OS)"; break;
      case 11: name = "SIGSEGV (Segmentation fault)"; break;
      default: break;
    }
    return "Client terminated unexpectedly by signal " + std::to_string(signal) + " \u2014 " +
           std::string(name) + ".";
  }
  if (has_exit_code) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<std::uint32_t>(exit_code));
    return "Client terminated unexpectedly with exit code " + std::to_string(exit_code) + " (0x" + hex +
           ") without writing a crash report.";
  }
  return "Client terminated unexpectedly without an exit code or crash report.";
}

std::optional<std::string> read_log_tail(const fs::path& log_path, std::size_t max_lines, std::size_t max_chars) {
  // One byte more than the bound tells a cut file from one that fits; a cut file loses its first,
  // partial line (which may also start inside a character).
  auto content = core::read_file_tail(log_path, kMaxLogTailBytes + 1);
  if (!content) return std::nullopt;
  if (content->size() > kMaxLogTailBytes) {
    const std::size_t newline = content->find('\n');
    content->erase(0, newline == std::string::npos ? content->size() : newline + 1);
  }
  if (!core::is_valid_utf8(*content)) return std::nullopt;
  const auto lines = core::split_lines(*content);
  const std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined.push_back('\n');
    joined.append(lines[i]);
  }
  const std::string_view trimmed = core::trim(joined);
  if (trimmed.empty()) return std::nullopt;
  std::string tail = tail_chars_safe(redact_sensitive_text(trimmed), max_chars);
  if (core::is_blank(tail)) return std::nullopt;
  return tail;
}

std::string render_text_report(const CrashReport& r) {
  const std::string heavy(80, '=');
  const std::string light(80, '-');
  std::string out;
  out += heavy + "\n";
  out += "TALVEX MMORPG CLIENT NATIVE CRASH REPORT (schema v" + std::to_string(r.schema_version) + ")\n";
  out += heavy + "\n";
  out += line("Crash ID:       ", r.crash_id);
  out += line("Kind:           ", crash_kind_name(r.kind));
  out += line("Timestamp UTC:  ", r.timestamp_utc);
  out += line("Client Version: ", r.client_version + " (channel: " + r.channel.value_or("unknown") + ")");
  out += line("Platform:       ", r.os + "/" + r.arch);
  out += line("Exit Code:      ", r.exit_code ? std::to_string(*r.exit_code) : "unknown");
  out += light + "\n";
  out += "Summary:\n";
  out += r.message + "\n";
  out += light + "\n";
  out += "Session Output Tail:\n";
  out += r.output_log_tail.value_or("<no session output captured>") + "\n";
  out += heavy + "\n";
  return out;
}

CrashReport synthesize_native_crash(const NativeExitFacts& facts) {
  const core::SystemTime now = core::now_utc();
  const std::string uuid = core::uuid_v7();
  CrashReport r;
  r.crash_id = core::format_utc(now, "%Y%m%d-%H%M%S") + "-" + uuid.substr(uuid.size() - 4);
  r.kind = CrashKind::NativeCrash;
  r.timestamp_utc = core::rfc3339_utc(now);
  if (facts.exit_code) {
    r.exit_code = *facts.exit_code;
  } else if (facts.signal) {
    r.exit_code = 128 + *facts.signal;
  }
  r.client_version = facts.client_version.value_or("unknown");
  r.channel = facts.channel;
  r.message = describe_native_exit(facts.exit_code.has_value(), facts.exit_code.value_or(0),
                                   facts.signal.has_value(), facts.signal.value_or(0));
  if (facts.session_log) r.output_log_tail = read_log_tail(*facts.session_log, kTailLines, kTailChars);

  std::vector<fs::path> written;
  const fs::path text_path = facts.crash_dir / ("crash-" + r.crash_id + ".log");
  if (core::replace_file(text_path, render_text_report(r), kCrashFileOptions)) {
    r.log_file = redact_sensitive_text(core::utf8_lossy(text_path.string()));
    written.push_back(text_path);
  }
  const fs::path json_path = facts.crash_dir / ("crash-" + r.crash_id + ".json");
  if (core::replace_file(json_path, core::to_json_pretty(to_json(r)), kCrashFileOptions)) {
    written.push_back(json_path);
  }
  rotate_crash_dir(facts.crash_dir, kKeepCrashFiles, written);
  return r;
}

void rotate_crash_dir(const fs::path& dir, std::size_t keep, const std::vector<fs::path>& protect) {
  std::set<std::string> names = {"pending_crash.json"};
  for (const auto& path : protect) {
    if (auto name = utf8_file_name(path)) names.insert(*name);
  }
  prune_entries_by_extension(dir, "log", keep, names);
  prune_entries_by_extension(dir, "json", keep, names);
}

void prune_entries_by_extension(const fs::path& dir, std::string_view extension, std::size_t keep,
                                const std::set<std::string>& protected_names) {
  auto entries = core::list_dir(dir);
  if (!entries) return;
  struct Candidate {
    core::SystemTime modified;
    std::string name;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (const auto& entry : *entries) {
    if (!core::is_valid_utf8(entry.name) || extension_of(entry.name) != extension) continue;
    if (protected_names.count(entry.name) != 0) continue;
    auto meta = core::metadata(entry.path);  // follows symbolic links
    if (!meta || !meta->is_file) continue;
    candidates.push_back({meta->modified, entry.name, entry.path});
  }
  if (candidates.size() <= keep) return;
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.name > b.name;
  });
  for (std::size_t i = keep; i < candidates.size(); ++i) (void)core::remove_file(candidates[i].path);
}

}  // namespace crash_report
