// Running an outside program (ffmpeg) bound to a context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/error.h"

namespace orventa {

// The path of an executable regular file named name in one of the folders
// of PATH, searched in order; nullopt when there is none. Relative PATH
// entries (and empty ones, which mean the working folder) are skipped: the
// program must not run whatever lies in the current folder.
std::optional<std::string> lookPath(std::string_view name, const char* searchPath);
std::optional<std::string> lookPath(std::string_view name);

struct processResult {
  // Standard output and standard error together, as written (the first
  // kMaxProcessOutput bytes; the rest is read and dropped).
  std::string output;
  // Ok when the program ran and exited with status 0; else "exit status N",
  // "signal: <name>" or why it could not be started.
  Status status;
};

inline constexpr std::size_t kMaxProcessOutput = 64 << 10;

// Resource limits set in the child before the program starts (setrlimit);
// 0 leaves a limit as the server has it.
struct processLimits {
  std::uint64_t addressSpaceBytes = 0;  // RLIMIT_AS: allocations beyond it fail
  std::uint64_t cpuSeconds = 0;         // RLIMIT_CPU: killed once it has used this much
};

// Runs program (a path) with args (argv[1..]) and the server's environment,
// standard input from /dev/null, under limits. When ctx ends first the
// program is killed (SIGKILL) and its end awaited; ctx's deadline is the
// wall-clock limit.
processResult runProcess(const Context& ctx, const std::string& program,
                         const std::vector<std::string>& args, const processLimits& limits = {});

}  // namespace orventa
