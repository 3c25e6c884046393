#include "patcher/fs_tasks.hpp"

#include "core/fs.hpp"
#include "patcher/blocking.hpp"

namespace patcher {

runtime::Task<bool> path_exists_async(runtime::Runtime& rt, fs::path path) {
  auto work = [path] { return core::path_exists(path); };
  auto failed = [](std::string) { return false; };
  co_return co_await run_blocking(rt, std::move(work), std::move(failed));
}

runtime::Task<core::Result<void, PatcherError>> create_dirs_async(runtime::Runtime& rt, fs::path dir) {
  auto work = [dir]() -> core::Result<void, PatcherError> {
    if (auto made = core::create_dirs(dir, 0777); !made) return core::fail(PatcherError::io(made.error()));
    return {};
  };
  auto failed = [](std::string) -> core::Result<void, PatcherError> {
    return core::fail(PatcherError::io("background task failed"));
  };
  co_return co_await run_blocking(rt, std::move(work), std::move(failed));
}

runtime::Task<void> remove_file_quietly(runtime::Runtime& rt, fs::path path) {
  auto work = [path] { (void)core::remove_file(path); };
  auto failed = [](std::string) {};
  co_await run_blocking(rt, std::move(work), std::move(failed));
}

}  // namespace patcher
