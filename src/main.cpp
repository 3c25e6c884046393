#include "lib/launcher.hpp"

int main(int argc, char** argv) {
  if (launcher_lib::asks_for_version(argc, argv)) return launcher_lib::print_version();
  return launcher_lib::exit_code_for(launcher_lib::run());
}
