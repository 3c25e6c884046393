#include "patcher/files/fs_tasks.hpp"

#include "core/fs.hpp"
#include "patcher/files/blocking.hpp"

namespace patcher {

runtime::Task<bool> path_exists_async(runtime::Runtime& rt, fs::path path) {
  auto work = [path] { return core::path_exists(path); };
  co_return (co_await offload_async(rt, std::move(work))).value_or(false);
}

runtime::Task<core::Result<void, PatcherError>> create_dirs_async(runtime::Runtime& rt, fs::path dir) {
  auto work = [dir]() -> core::Result<void, PatcherError> {
    if (auto made = core::create_dirs(dir, 0777); !made) return core::fail(PatcherError::io(made.error()));
    return {};
  };
  co_return co_await offload_async(rt, std::move(work));
}

runtime::Task<void> remove_file_quietly_async(runtime::Runtime& rt, fs::path path) {
  auto work = [path] { (void)core::remove_file(path); };
  (void)co_await offload_async(rt, std::move(work));
}

runtime::Task<core::Result<void, PatcherError>> ensure_free_space_async(runtime::Runtime& rt, fs::path folder,
                                                                        std::uint64_t needed_bytes,
                                                                        FreeSpaceProbe probe) {
  auto work = [&folder, needed_bytes, &probe] { return ensure_free_space(folder, needed_bytes, probe); };
  co_return co_await offload_async(rt, std::move(work));
}

}  // namespace patcher
