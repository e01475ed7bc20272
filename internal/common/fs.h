// Small file-system helpers with error texts in the form
// "<op> <path>: <reason>" (reason in lower case, e.g. "permission denied").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orventa::fs {

// The system's text for errno in lower case ("no such file or directory").
std::string ErrnoText(int errnum);

// An error "<op> <path>: <errno text>".
Error PathError(std::string_view op, std::string_view path, int errnum);

// Creates path and any missing parents with the permission bits mode (less
// the umask). Succeeds when path already is a directory; fails with
// "mkdir <path>: not a directory" when it, or a parent, is something else.
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace orventa::fs
