#include "internal/common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "internal/common/fs.h"

namespace orventa::log {

std::string Prefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Line(std::time_t t, std::string_view text) {
  std::string line = Prefix(t);
  line += text;
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void WriteTo(int fd, std::string_view text) {
  const std::string line = Line(std::time(nullptr), text);
  // A long line may need several writes; the lock keeps another thread's
  // line from landing in between.
  static std::mutex mu;
  std::lock_guard lock(mu);
  (void)fs::WriteAll(fd, line.data(), line.size());  // nowhere to report a failing log
}

void Print(std::string_view text) { WriteTo(STDERR_FILENO, text); }

}  // namespace orventa::log
