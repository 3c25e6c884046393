// The values that differ between the operating systems the launcher runs on: where its files
// live, the key of its release in a manifest, the OS and architecture a synthesised crash report
// names, and the program that opens URLs and folders.
//
// macOS keeps its files under home/"Library/Application Support"/"Talvex". Linux follows the XDG
// base directories: data and installations in $XDG_DATA_HOME/talvex (default
// ~/.local/share/talvex), the web view's cache in $XDG_CACHE_HOME/talvex, the launcher's log in
// $XDG_STATE_HOME/talvex/logs. An XDG variable that is unset, empty or not an absolute path counts
// as unset. Paths are joined component by component and never canonicalised; environment
// variables are read on every call.
//
// An executable runs with the profile of the platform it was built for. Only the devhost selects
// another one (select_platform, before any other thread starts), so the macOS values stay under
// test on Linux.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

enum class Platform { MacOS, Linux };

// "macos" or "linux"; anything else is none.
std::optional<Platform> parse_platform(std::string_view name);

Platform active_platform();  // the one this executable was built for unless select_platform chose another
void select_platform(Platform platform);

// The release target's key in a manifest: "macos-arm64"; on Linux "linux-x86_64" or
// "linux-arm64" by the processor the executable was built for.
std::string_view platform_key();

// What a crash report the launcher writes gives as `os` and `arch` unless told otherwise:
// "macos" and "aarch64"; on Linux the running kernel's name and machine from uname, lower-cased.
struct CrashPlatform {
  std::string os;
  std::string arch;
};
const CrashPlatform& crash_platform();

// The program the OS opener runs: "open" or "xdg-open".
std::string_view opener_program();

// The user's home folder: $HOME when set and not empty, else the user database; none when
// neither answers.
std::optional<std::filesystem::path> home_dir();

// The folder that holds the launcher's folder ("Talvex" or "talvex"), so also the default base of
// the installation folders: home/Library/Application Support, or the XDG data home. None when it
// cannot be determined.
std::optional<std::filesystem::path> default_install_base();

// The per-user data folder: base/Talvex (base/talvex on Linux), or ./Talvex (./talvex) without a
// base.
std::filesystem::path user_data_dir();

// The test channel is "test" after trimming, in any ASCII letter case; anything else (or none)
// is the live channel.
bool is_test_channel(std::optional<std::string_view> channel);

// base/Talvex/game or base/Talvex/game-test ("talvex" on Linux); without a base .talvex-game or
// .talvex-game-test.
std::filesystem::path install_dir_for_channel_in(const std::optional<std::filesystem::path>& base,
                                                 std::optional<std::string_view> channel);

// The web view's cache: the data folder's webview/cache on macOS, $XDG_CACHE_HOME/talvex/webview
// (default home/.cache/talvex/webview) on Linux.
std::filesystem::path web_view_cache_dir();

// The launcher's own log folder: the data folder's logs/launcher on macOS (a folder of its own
// keeps the pruning of the client's session logs in logs/ away from it),
// $XDG_STATE_HOME/talvex/logs (default home/.local/state/talvex/logs) on Linux.
std::filesystem::path launcher_log_dir();

// A Linux launcher that finds the data folder an earlier build kept at
// home/Library/Application Support/Talvex renames it to user_data_dir(), once. What happened is
// returned for the log; a folder that cannot be renamed (another file system, or the new folder
// exists already) is left where it is, with the reason.
struct LegacyDataMove {
  enum class Outcome { NothingToMove, Moved, Left };
  Outcome outcome = Outcome::NothingToMove;
  std::filesystem::path from;
  std::filesystem::path to;
  std::string reason;  // why it was left

  std::string describe() const;  // one log line; empty for NothingToMove
};
LegacyDataMove move_legacy_data_dir();

}  // namespace core
