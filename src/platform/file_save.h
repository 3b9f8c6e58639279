// Saving a whole file so that a failed save never costs the previous one,
// and a save never changes what the name stands for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/stream.h"

namespace kavrin {

// Creates fileName, or replaces its contents, with what write puts into the
// stream; the file is closed on every path. The first signatureLength bytes
// of the contents are the file's signature, by which a reader tells a whole
// file: where the file is written over, they are written last.
//
// A plain regular file (one name, no other hard link) and a file that does
// not exist yet are written as a new file beside the target, which replaces
// it by a rename only once it is complete and on the disk; it takes the old
// file's mode, and its owner and group where the process may set them.
// Symbolic links are followed first, so the file they lead to is the one
// replaced and the links stay. Everything else (a device, a pipe, a file
// with several hard links, a file in a folder that takes no new file or
// lets no one but its owner replace it) is opened with no sharing and
// written in place: the new contents are made in memory, a regular file is
// checked against the file size limit and its space for them is reserved
// (grown and allocated) before its first old byte is overwritten, so a
// limit, a quota or a full disk where space can be reserved fails with the
// old contents intact. The signature's place is then zeroed, the rest
// written, the file cut to the new size and the signature written, each
// step on the disk before the next: a failure after the first byte leaves a
// file whose signature is not whole, never a mixture that passes for a
// whole file. A name that cannot be followed, or a new file that cannot be
// made beside its name, goes through a plain open (which creates or empties
// the file) and is written in the same order. Pipes and character devices
// take the bytes as they come.
//
// A target that the process may not open for writing, or that another
// holder keeps open with sharing rules that forbid writing, fails with
// "Cannot create file "%s". %s" before anything is written. Every message
// names fileName as the caller gave it. write may run twice when the
// replacing rename is refused (a file mounted on its own, a sticky folder):
// the second run writes in place.
void SaveFile(const std::string& fileName, const std::function<void(TStream&)>& write, int64_t signatureLength);

}  // namespace kavrin
