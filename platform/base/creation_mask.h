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

}  // namespace karvo
