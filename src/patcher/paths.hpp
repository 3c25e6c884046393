// Where the launcher keeps things on disk: the per-user data folder, the installation folder of
// each release channel and the client executable inside an installation. Paths are joined
// component by component and never canonicalised.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace patcher {

namespace fs = std::filesystem;

// The user's home folder: $HOME when set and not empty, else the user database; none when
// neither answers.
std::optional<fs::path> home_dir();

// home/Library/Application Support: the default base of the installation folders; none when the
// home folder cannot be determined.
std::optional<fs::path> default_install_base();

// home/Library/Application Support/Talvex, or ./Talvex without a home folder.
fs::path user_data_dir();

// The test channel is "test" after trimming, in any ASCII letter case; anything else (or none)
// is the live channel.
bool is_test_channel(std::optional<std::string_view> channel);

// base/Talvex/game or base/Talvex/game-test; without a base .talvex-game or .talvex-game-test.
fs::path install_dir_for_channel_in(const std::optional<fs::path>& base, std::optional<std::string_view> channel);

// folder/talvex when it exists (links followed, any file type), otherwise folder/client.
fs::path client_binary_path(const fs::path& install_dir);

}  // namespace patcher
