#include "commands/install_dir.hpp"

#include "core/text.hpp"
#include "core/platform_profile.hpp"

namespace commands {

std::filesystem::path resolve_install_dir(std::optional<std::string_view> install_dir,
                                          std::optional<std::string_view> channel) {
  if (install_dir) {
    const std::string_view trimmed = core::trim(*install_dir);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  return core::install_dir_for_channel_in(core::default_install_base(), channel);
}

std::string get_default_install_dir(std::optional<std::string_view> channel) {
  // Invalid UTF-8 in the path becomes U+FFFD when the answer is written as JSON.
  return core::install_dir_for_channel_in(core::default_install_base(), channel).string();
}

void register_install_dir_commands(Dispatcher& dispatcher, AppContext&) {
  dispatcher.add_sync("get_default_install_dir", {{"channel", ArgType::String}}, [](const Args& args) -> CommandResult {
    const auto channel = args.string("channel");
    // The view points into the local channel string, which outlives the call.
    return Json(get_default_install_dir(channel ? std::optional<std::string_view>(*channel) : std::nullopt));
  });
}

}  // namespace commands
