// Removes a directory with everything in it, without a shell: the tree is
// walked with openat/unlinkat relative to directory descriptors, and a
// symbolic link inside the tree is removed as a link, never followed.
#pragma once

#include <string_view>

namespace Ostrel::SafeDir::RM {

// true when path was a directory (symbolic links followed) and is gone.
bool safermdir(std::string_view path);

}  // namespace Ostrel::SafeDir::RM
