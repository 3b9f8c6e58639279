// Saving a whole file so that a failed save never costs the previous one,
// and a save never changes what the name stands for.
#pragma once

#include <functional>
#include <string>

#include "platform/stream.h"

namespace kavrin {

// Creates fileName, or replaces its contents, with what write puts into the
// stream; the file is closed on every path.
//
// A plain regular file (one name, no other hard link) and a file that does
// not exist yet are written as a new file beside the target, which replaces
// it by a rename only once it is complete and on the disk; it takes the old
// file's mode, and its owner and group where the process may set them.
// Symbolic links are followed first, so the file they lead to is the one
// replaced and the links stay. Everything else (a device, a pipe, a file
// with several hard links, a file in a folder that takes no new file or
// lets no one but its owner replace it) is opened with no sharing and
// written in place: the new contents are made in memory, a regular file's
// space for them is reserved (grown and allocated) before its first old byte
// is overwritten, so a file size limit or a full disk fails with the old
// contents intact, and the file is cut to the new size at the end. A failure
// while writing after the reservation leaves a file that is partly new.
//
// A target that the process may not open for writing, or that another
// holder keeps open with sharing rules that forbid writing, fails with
// "Cannot create file "%s". %s" before anything is written. Every message
// names fileName as the caller gave it. write may run twice when the
// replacing rename is refused (a file mounted on its own, a sticky folder):
// the second run writes in place.
void SaveFile(const std::string& fileName, const std::function<void(TStream&)>& write);

}  // namespace kavrin
