/*
 * Works out where the user data and game folders lie, starting from the home directory and falling
 * back to relative paths when none is found.
 */
#include "patcher/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace patcher {

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  // sysconf answers -1 when the system sets no fixed size, hence the fallback of 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry gives return code 0 with a null result, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> default_install_base() {
  if (auto home = home_dir()) return *home / "Library" / "Application Support";
  return std::nullopt;
}

fs::path user_data_dir() {
  if (auto base = default_install_base()) return *base / "Talvex";
  return fs::path(".") / "Talvex";
}

bool is_test_channel(std::optional<std::string_view> channel) {
  return channel && core::iequals_ascii(core::trim(*channel), "test");
}

// With a base, channel " Test " gives Talvex/game-test, while an absent or other channel gives
// Talvex/game.
fs::path install_dir_for_channel_in(const std::optional<fs::path>& base, std::optional<std::string_view> channel) {
  const bool test = is_test_channel(channel);
  if (!base) return test ? ".talvex-game-test" : ".talvex-game";
  return *base / "Talvex" / (test ? "game-test" : "game");
}

fs::path client_binary_path(const fs::path& install_dir) {
  fs::path candidate = install_dir / "talvex";
  if (core::path_exists(candidate)) return candidate;
  // This path is returned without a test, so callers must check that it exists.
  return install_dir / "client";
}

}  // namespace patcher
