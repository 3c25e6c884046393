// Continuing an interrupted download from the bytes already on disk. Beside the partial file lies a
// small record of what it is a prefix of: the URL, the expected SHA-256 and the server's validator
// (the strong ETag, else Last-Modified). The next run asks only for the rest, with If-Range, so a
// server whose file changed answers with the whole new file instead; any doubt means from zero.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/client.hpp"
#include "patcher/manifest/models.hpp"
#include "runtime/runtime.hpp"

namespace patcher {

namespace fs = std::filesystem;

struct ResumeRecord {
  std::string url;
  std::string sha256;
  std::string validator;
  bool operator==(const ResumeRecord&) const = default;
};

// partial + ".resume"
fs::path resume_record_path(const fs::path& partial);

// The record beside `partial`; none when missing, unreadable or damaged.
std::optional<ResumeRecord> read_resume_record(const fs::path& partial);
// Written atomically, so a crash leaves the old record or the new one.
core::Result<void, PatcherError> write_resume_record(const fs::path& partial, const ResumeRecord& record);
// Removes the partial file and its record; missing ones are fine.
void discard_partial(const fs::path& partial);
// The same on the blocking pool.
runtime::Task<void> discard_partial_async(runtime::Runtime& rt, fs::path partial);

// Removes the partial downloads, and their records, lying in `folder` except those in `keep`: a
// package of an earlier version is never continued and would only hold the disk.
void discard_partials_except(const fs::path& folder, const std::vector<fs::path>& keep);

// What If-Range can carry from a response: its ETag unless weak, else its Last-Modified; empty
// when it has neither, and such a download cannot be resumed.
std::string resume_validator(const http::ResponseHead& head);

// Where the next request starts: 0 and no headers for a download from zero. A complete partial
// file needs no request at all, only its digest checked.
struct ResumePlan {
  std::uint64_t offset = 0;
  std::string validator;
  bool complete = false;
  // Something lies at the partial's name or its record's that a download from zero must not find
  // there: the caller removes it (discard_partial) before writing.
  bool discard = false;
};

// Resumes when the record names this URL and digest, has a validator, and the partial file holds
// some of `expected_size` bytes (all of them: complete). Anything else is a download from zero,
// which discards whatever lies there. Only looks: the files are left as they are.
ResumePlan plan_resume(const fs::path& partial, std::string_view url, std::string_view sha256,
                       std::uint64_t expected_size);

// Range and If-Range for a resumed request; nothing for one from zero.
http::Headers resume_headers(const ResumePlan& plan);

enum class ResumeAnswer {
  Append,        // 206 for exactly the rest: append the body to the partial file
  WholeBody,     // 200: the body is the whole (possibly changed) file, written from zero
  RetryFromZero, // 206 for another range, or 416: discard and ask again without a range
  NotResumable,  // any other status: the caller's ordinary handling
};

// How to use the answer to a request made by `plan`.
ResumeAnswer classify_resume_answer(const ResumePlan& plan, const http::ResponseHead& head,
                                    std::uint64_t expected_size);

}  // namespace patcher
