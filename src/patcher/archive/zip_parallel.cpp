#include "patcher/archive/zip_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "patcher/archive/write_pool.hpp"
#include "patcher/archive/zip_handle.hpp"
#include "runtime/parallel.hpp"

namespace patcher {
namespace {

bool is_folder_name(const std::string& name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Where an entry lands, for spotting entries that land on the same path ("a/../b" on "b").
std::string landing_key(const std::string& name) { return fs::path(name).lexically_normal().generic_string(); }

core::Result<void, PatcherError> guarded(const ZipEntryWork& work, zip_t* archive, zip_uint64_t index) {
  return run_guarded([&] { return work(archive, index); });
}

}  // namespace

ExtractionOrder parallel_extraction_order(zip_t* archive) {
  struct Item {
    zip_uint64_t index;
    zip_uint64_t size;
    bool folder;
    std::string parent;
  };
  std::vector<Item> items;
  std::unordered_map<std::string, std::size_t> last_at;  // landing key -> position in items
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    const auto index = static_cast<zip_uint64_t>(i);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_GUESS, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      items.push_back({index, 0, false, {}});  // the extraction itself reports what is wrong with it
      continue;
    }
    const std::string name = st.name;
    const zip_uint64_t size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    std::string key = landing_key(name);
    std::string parent = fs::path(key).parent_path().generic_string();
    auto [it, first] = last_at.try_emplace(std::move(key), items.size());
    if (!first) items[it->second].index = ZIP_UINT64_MAX;  // overtaken by this later entry
    it->second = items.size();
    items.push_back({index, size, is_folder_name(name), std::move(parent)});
  }
  ExtractionOrder order;
  std::vector<Item> large, small;
  for (const Item& item : items) {
    if (item.index == ZIP_UINT64_MAX) continue;
    if (item.folder) {
      order.folders.push_back(item.index);
    } else {
      (item.size >= ExtractionOrder::kLargeFile ? large : small).push_back(item);
    }
  }
  std::stable_sort(large.begin(), large.end(), [](const Item& a, const Item& b) { return a.size > b.size; });
  for (const Item& item : large) {
    order.runs.push_back(order.files.size());
    order.files.push_back(item.index);
  }
  for (std::size_t i = 0; i < small.size(); ++i) {
    const std::size_t run_length = order.files.size() - (order.runs.empty() ? 0 : order.runs.back());
    if (i == 0 || small[i].parent != small[i - 1].parent || run_length >= ExtractionOrder::kLongestRun) {
      order.runs.push_back(order.files.size());
    }
    order.files.push_back(small[i].index);
  }
  return order;
}

core::Result<void, PatcherError> run_zip_entries_parallel(const fs::path& archive, const ExtractionOrder& order,
                                                          std::size_t workers, const ZipEntryWork& work) {
  auto opened = open_zip_readonly(archive);
  if (!opened) return core::fail(PatcherError::extraction(std::move(opened).error()));
  ZipHandle first = std::move(opened).value();
  for (zip_uint64_t index : order.folders) {
    if (auto done = guarded(work, first.get(), index); !done) return done;
  }

  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::optional<PatcherError> failure;
  auto fail_with = [&](PatcherError e) {
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::move(e);
    failed = true;
  };
  // Each thread other than the calling one opens a handle of its own on its first run.
  const std::size_t threads = std::max<std::size_t>(1, std::min(workers, order.runs.size()));
  std::vector<ZipHandle> own(threads);
  auto handle_of = [&](std::size_t worker) -> zip_t* {
    if (worker == 0) return first.get();
    if (!own[worker]) {
      auto opened_here = open_zip_readonly(archive);
      if (!opened_here) {
        fail_with(PatcherError::extraction(std::move(opened_here).error()));
        return nullptr;
      }
      own[worker] = std::move(opened_here).value();
    }
    return own[worker].get();
  };
  // A run of neighbouring files, one after another on the taking thread's handle.
  auto run = [&](std::size_t run_index, std::size_t worker) {
    if (failed) return;
    zip_t* handle = handle_of(worker);
    const std::size_t end = run_index + 1 < order.runs.size() ? order.runs[run_index + 1] : order.files.size();
    for (std::size_t i = order.runs[run_index]; handle != nullptr && i < end && !failed; ++i) {
      if (auto done = guarded(work, handle, order.files[i]); !done) fail_with(std::move(done).error());
    }
  };
  if (auto ran = runtime::parallel_for(order.runs.size(), threads, run); !ran) {
    fail_with(PatcherError::extraction("extraction worker failed: " + std::move(ran).error()));
  }
  if (failure) return core::fail(std::move(*failure));
  return {};
}

}  // namespace patcher
