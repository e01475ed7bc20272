// File-system steps of the note store. Errors name the operation and the
// path, then the system's reason ("open /x/1.md: no such file or directory").
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/common/error.h"

namespace orventa::note {

// Replaces the file at path with data so that readers and a crash only ever
// see the old or the new content: the data goes into a uniquely named
// temporary file beside it, is flushed to stable storage and renamed over
// the target, and the folder is flushed so the rename itself survives. The
// file ends up with exactly the given permission bits. The folder must exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The whole content of a regular file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace orventa::note
