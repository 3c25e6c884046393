#include "patcher/zip_parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "patcher/zip_handle.hpp"

namespace patcher {
namespace {

bool is_folder_name(const std::string& name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Where an entry lands, for spotting entries that land on the same path.
std::string landing_key(std::string name) {
  while (is_folder_name(name)) name.pop_back();
  return fs::path(name).lexically_normal().generic_string();
}

core::Result<void, PatcherError> guarded(const ZipEntryWork& work, zip_t* archive, zip_uint64_t index) {
  try {
    return work(archive, index);
  } catch (const std::exception& e) {
    return core::fail(PatcherError::extraction(std::string("extraction worker failed: ") + e.what()));
  } catch (...) {
    return core::fail(PatcherError::extraction("extraction worker failed"));
  }
}

}  // namespace

ExtractionOrder parallel_extraction_order(zip_t* archive) {
  struct Item {
    zip_uint64_t index;
    zip_uint64_t size;
    bool folder;
  };
  std::vector<Item> items;
  std::unordered_map<std::string, std::size_t> last_at;  // landing key -> position in items
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    const auto index = static_cast<zip_uint64_t>(i);
    if (zip_stat_index(archive, index, ZIP_FL_ENC_GUESS, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      items.push_back({index, 0, false});  // the extraction itself reports what is wrong with it
      continue;
    }
    const std::string name = st.name;
    const zip_uint64_t size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    auto [it, first] = last_at.try_emplace(landing_key(name), items.size());
    if (!first) items[it->second].index = ZIP_UINT64_MAX;  // overtaken by this later entry
    it->second = items.size();
    items.push_back({index, size, is_folder_name(name)});
  }
  ExtractionOrder order;
  std::vector<Item> files;
  for (const Item& item : items) {
    if (item.index == ZIP_UINT64_MAX) continue;
    if (item.folder) {
      order.folders.push_back(item.index);
    } else {
      files.push_back(item);
    }
  }
  std::stable_sort(files.begin(), files.end(), [](const Item& a, const Item& b) { return a.size > b.size; });
  for (const Item& item : files) order.files.push_back(item.index);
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

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::optional<PatcherError> failure;
  auto fail_with = [&](PatcherError e) {
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::move(e);
    failed = true;
  };
  auto run = [&](zip_t* handle) {
    for (std::size_t i = next++; i < order.files.size() && !failed; i = next++) {
      if (auto done = guarded(work, handle, order.files[i]); !done) fail_with(std::move(done).error());
    }
  };
  const std::size_t threads = std::max<std::size_t>(1, std::min(workers, order.files.size()));
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
      helpers.emplace_back([&] {
        auto own = open_zip_readonly(archive);
        if (!own) return fail_with(PatcherError::extraction(std::move(own).error()));
        run(own->get());
      });
    }
    run(first.get());
  }
  if (failure) return core::fail(std::move(*failure));
  return {};
}

}  // namespace patcher
