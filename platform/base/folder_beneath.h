#pragma once
// Folders below a folder opened by their whole path in one system call
// (openat2, told to refuse every link and every climb out of the folder), for
// a walk that would otherwise open one name at a time: a deep folder costs one
// call instead of one per level, and two deep branches taken in turns cost no
// more than one.
#include <optional>
#include <span>
#include <string>

#include "platform/base/folder_tree.h"

namespace karvo {

// The folder `parts` (plain names, none of them "." or "..") below the open
// folder `dir`, with every missing folder on the way made with mode 0777
// (less the umask, the owner's bits kept). A path longer than the system's path limit is opened in
// pieces, each below the one before; at most three descriptors are held at
// once. Nothing when `parts` is empty, when something other than a folder
// (a link, a file) or a name too long is in the way, or when the kernel or a
// filter lacks openat2: the caller then walks one name at a time, which
// answers with the system's own text for what is in the way.
std::optional<OwnedFd> make_folders_beneath(int dir, std::span<const std::string> parts);

}  // namespace karvo
