/*
 * Fills the window's shell configuration from build settings and fixed values; run() then adds
 * assets, start path, storage folder and start scripts.
 */
#include "lib/app_config.hpp"

#include "talvex/build_settings.hpp"

namespace launcher_lib {

platform::gtk::ShellConfig main_window_config() {
  platform::gtk::ShellConfig config;
  config.app_id = std::string(kAppId);
  config.title = std::string(talvex::settings::kProductName);
  config.width = 1024;
  config.height = 680;
  config.background = {10, 12, 16, 255};
  config.sandbox = true;
  return config;
}

}  // namespace launcher_lib
