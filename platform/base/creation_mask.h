#pragma once
// The process's file-creation mask (umask), for modes that come from outside
// the launcher, such as an archive's, and are set with chmod, which the mask
// does not touch.
#include <sys/types.h>

namespace karvo {

// The mask as the system applies it at this moment. It is read from the
// process's status file, which leaves it as it is: umask(2) reads it only by
// setting it, and a file that another thread created between the setting and
// the restoring would miss the mask (two readers at once could even leave it
// at 0 for good). When the status cannot be read, 077: no bit for others is
// ever granted on a guess.
mode_t file_creation_mask();

// The owner's bits that whatever the launcher makes always keeps, whatever
// the mask: it must read and write its own files, and fill, walk and remove
// its own folders. A mask such as 0277 or 0700 takes them away at creation
// (the mask still rules the group's and others' bits, and the owner's execute
// bit on files).
inline constexpr mode_t owner_file_bits = 0600;
inline constexpr mode_t owner_folder_bits = 0700;

// Gives the open file `fd` back the owner's `bits` that it lacks, leaving
// every other bit as it is. Errors are ignored: what stays without them fails
// at its next use with the system's own text.
void keep_owner_bits(int fd, mode_t bits);

// The same for `name` in the folder `dir` (AT_FDCWD for a path), never
// through a link: for a folder just made, which a mask such as 0700 leaves
// closed even to its owner, so that it cannot be opened first.
void keep_owner_bits_at(int dir, const char* name, mode_t bits);

}  // namespace karvo
