// Small file-system helpers with error texts in the form
// "<op> <path>: <reason>" (reason in lower case, e.g. "permission denied").
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/common/unique_fd.h"

namespace orventa::fs {

// The system's text for errno in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

// An error "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int errnum);

// Writes all n bytes at p to fd, again after short writes and EINTR: 0, or
// the errno of the write that failed. No allocation, no exception, so code
// between setjmp and longjmp may call it.
int WriteAll(int fd, const void* p, std::size_t n) noexcept;

// Reads into p until n bytes are there or the file ends, again after short
// reads and EINTR; got is the count (below n only at the end): 0, or the
// errno of the read that failed.
int ReadFull(int fd, void* p, std::size_t n, std::size_t& got) noexcept;

// The names in the folder open at dirfd, without "." and "..", in the
// order the system lists them (dirfd itself stays open and is read from
// its start): 0, or the errno of the step that failed.
int ReadDirNames(int dirfd, std::vector<std::string>& names);
// The same for an open DIR stream, which it closes.
int ReadDirNames(DIR* dir, std::vector<std::string>& names);

// An unnamed file in dir, open for reading and writing: never visible under
// a name (O_TMPFILE; where the file system lacks it, a name removed at
// once), gone once closed. The errno when none can be made.
std::expected<UniqueFd, int> OpenUnnamed(const std::string& dir);

// Creates path and any missing parents with the permission bits mode (less
// the umask). Succeeds when path already is a directory; fails with
// "mkdir <path>: not a directory" when it, or a parent, is something else.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace orventa::fs
