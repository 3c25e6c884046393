/*
 * Runs the launcher library and returns its outcome as the process exit code.
 */
#include "lib/launcher.hpp"

int main() { return launcher_lib::exit_code_for(launcher_lib::run()); }
