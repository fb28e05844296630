// Where the page's files live: the installed copy, a copy beside the executable, or the source
// tree's res/ when running from any build folder.
#pragma once

#include <optional>
#include <string>

namespace tqvserver {

/// The page folder for an executable started as argv0, first match of:
///   1. <exe dir>/../share/tqv-viewer/res   (installed layout)
///   2. <exe dir>/res                        (unpacked next to the executable)
///   3. the source tree's res/ recorded at build time (any build folder, in the tree or not)
///   4. res/ in the working directory or any of its parents
/// Falls back to "res" (relative to the working directory) when none exists.
std::string findResDir(const char* argv0);

}  // namespace tqvserver
