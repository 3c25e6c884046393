// The client executable inside an installation folder. Where the folders themselves are is the
// platform profile's (core/platform_profile.hpp).
#pragma once

#include <filesystem>

namespace patcher {

namespace fs = std::filesystem;

// folder/talvex when it exists (links followed, any file type), otherwise folder/client.
fs::path client_binary_path(const fs::path& install_dir);

}  // namespace patcher
