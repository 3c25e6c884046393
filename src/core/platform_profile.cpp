#include "core/platform_profile.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

#if defined(__APPLE__)
constexpr Platform kBuildPlatform = Platform::MacOS;
#else
constexpr Platform kBuildPlatform = Platform::Linux;
#endif

std::atomic<Platform> g_active{kBuildPlatform};

bool is_linux() { return active_platform() == Platform::Linux; }

// The launcher's folder below the data base.
std::string_view app_folder() { return is_linux() ? "talvex" : "Talvex"; }

// An XDG base directory: the variable when it holds an absolute path, else home/fallback.
std::optional<fs::path> xdg_dir(const char* variable, const fs::path& fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && *value == '/') return fs::path(value);
  if (auto home = home_dir()) return *home / fallback;
  return std::nullopt;
}

// Below the XDG folder, or the relative app folder without one.
fs::path below_xdg(const char* variable, const fs::path& fallback, const fs::path& rest) {
  if (auto base = xdg_dir(variable, fallback)) return *base / app_folder() / rest;
  return fs::path(".") / app_folder() / rest;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

CrashPlatform running_kernel() {
  struct utsname names {};
  if (::uname(&names) != 0) return {"linux", "unknown"};
  return {lower_ascii(names.sysname), lower_ascii(names.machine)};
}

}  // namespace

std::optional<Platform> parse_platform(std::string_view name) {
  if (name == "macos") return Platform::MacOS;
  if (name == "linux") return Platform::Linux;
  return std::nullopt;
}

Platform active_platform() { return g_active.load(std::memory_order_relaxed); }

void select_platform(Platform platform) { g_active.store(platform, std::memory_order_relaxed); }

std::string_view platform_key() {
  if (!is_linux()) return "macos-arm64";
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-x86_64";
#endif
}

const CrashPlatform& crash_platform() {
  static const CrashPlatform macos{"macos", "aarch64"};
  static const CrashPlatform linux_kernel = running_kernel();
  return is_linux() ? linux_kernel : macos;
}

std::string_view opener_program() { return is_linux() ? "xdg-open" : "open"; }

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> default_install_base() {
  if (is_linux()) return xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share");
  if (auto home = home_dir()) return *home / "Library" / "Application Support";
  return std::nullopt;
}

fs::path user_data_dir() {
  if (auto base = default_install_base()) return *base / app_folder();
  return fs::path(".") / app_folder();
}

bool is_test_channel(std::optional<std::string_view> channel) {
  return channel && iequals_ascii(trim(*channel), "test");
}

fs::path install_dir_for_channel_in(const std::optional<fs::path>& base, std::optional<std::string_view> channel) {
  const bool test = is_test_channel(channel);
  if (!base) return test ? ".talvex-game-test" : ".talvex-game";
  return *base / app_folder() / (test ? "game-test" : "game");
}

fs::path web_view_cache_dir() {
  if (is_linux()) return below_xdg("XDG_CACHE_HOME", ".cache", "webview");
  return user_data_dir() / "webview" / "cache";
}

fs::path launcher_log_dir() {
  if (is_linux()) return below_xdg("XDG_STATE_HOME", fs::path(".local") / "state", "logs");
  return user_data_dir() / "logs" / "launcher";
}

std::string LegacyDataMove::describe() const {
  switch (outcome) {
    case Outcome::NothingToMove: return {};
    case Outcome::Moved: return "moved the data folder " + from.string() + " to " + to.string();
    case Outcome::Left: return "left the old data folder " + from.string() + " where it is: " + reason;
  }
  return {};
}

LegacyDataMove move_legacy_data_dir() {
  LegacyDataMove move;
  if (!is_linux()) return move;
  const auto home = home_dir();
  if (!home) return move;
  const fs::path support = *home / "Library" / "Application Support";
  move.from = support / "Talvex";
  move.to = user_data_dir();
  auto old = symlink_metadata(move.from);
  if (!old || !old->is_directory) return move;  // nothing there, or not a folder this launcher made
  auto leave = [&move](std::string reason) {
    move.outcome = LegacyDataMove::Outcome::Left;
    move.reason = std::move(reason);
    return move;
  };
  if (symlink_metadata(move.to)) return leave(move.to.string() + " exists already");
  if (auto made = create_dirs(move.to.parent_path()); !made) {
    return leave("cannot create " + move.to.parent_path().string() + ": " + made.error());
  }
  if (auto renamed = rename_path(move.from, move.to); !renamed) {
    return leave("cannot rename it to " + move.to.string() + ": " + renamed.error());
  }
  move.outcome = LegacyDataMove::Outcome::Moved;
  // The folders the earlier build made around it go too when nothing else is in them.
  ::rmdir(support.c_str());
  ::rmdir(support.parent_path().c_str());
  return move;
}

}  // namespace core
