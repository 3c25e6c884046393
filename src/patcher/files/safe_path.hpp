// Rules for relative paths that come from outside (archive entries, sprite catalog entries): which
// ones stay inside their destination folder, and which name the user's own configuration file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace patcher {

// True when the name has no NUL, no root ("/...") or drive ("C:...") prefix, and no ".." climbs
// above its start (each normal component goes one level down, "." stays). Such a name is used
// exactly as written: "a/../b" is safe and lands on b.
bool is_safe_relative_name(std::string_view name);

// The file a safe relative name lands on, spelled one way: empty and "." components dropped and
// each ".." taking back the component before it ("x/../a//b" and "./a/b" are both "a/b").
std::string normalized_relative_name(std::string_view safe_name);
// Whether the name is already in that one spelling: no empty, "." or ".." component.
bool is_normalized_relative_name(std::string_view name);

// The tar rule: "." components and empty ones are dropped; a root, a drive prefix or any ".."
// rejects the whole path. None when rejected or when nothing is left.
std::optional<std::string> rebuild_relative_path(std::string_view name);

// True when the name is one normal file-name component: not empty, not "." or "..", no "/" or
// "\\", no drive prefix and no NUL. Such a name joined to a folder stays directly in it.
bool is_plain_file_name(std::string_view name);

// True when the last component (trailing "/" ignored) is valid UTF-8 and is "client.toml" in any
// ASCII letter case.
bool is_protected_user_config_entry(std::string_view relative_path);

}  // namespace patcher
