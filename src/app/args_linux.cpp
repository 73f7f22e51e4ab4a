/*
 * Returns every argv string unchanged, the program name first.
 */
#include "app/args.h"

namespace corvel::app {

std::vector<std::string> processArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace corvel::app
