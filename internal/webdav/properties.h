// Dead properties (those clients set with PROPPATCH), kept in memory per
// user and path. They follow their resource through COPY and MOVE and go
// with it on DELETE; they do not outlive the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/webdav/xml.h"

namespace orventa::webdav {

inline const Error ErrDavPropsFull("no room for more properties");

// One change of a PROPPATCH: set name to value (a self-contained XML
// element), or remove it.
struct davPropChange {
  davName name;
  bool remove = false;
  std::string value;
};

class davDeadProps {
 public:
  using Props = std::map<davName, std::string>;
  // Bytes of names and values one user may keep.
  static constexpr std::size_t kMaxBytesPerUser = 16u << 20;

  Props Get(std::int64_t user, std::string_view path);
  // Applies every change or none (ErrDavPropsFull when over the limit).
  Status Apply(std::int64_t user, std::string_view path, const std::vector<davPropChange>& changes);
  // The properties of from and everything below it, put on to and below,
  // replacing what was there. With deep false only from's own.
  void Copy(std::int64_t user, std::string_view from, std::string_view to, bool deep);
  void Move(std::int64_t user, std::string_view from, std::string_view to);
  // Forgets path and everything below it.
  void Remove(std::int64_t user, std::string_view path);

 private:
  struct UserProps {
    std::map<std::string, Props, std::less<>> byPath;
    std::size_t bytes = 0;
  };
  static std::size_t sizeOf(const Props& p);
  // Paths at or below path.
  static std::vector<std::string> subtree(const UserProps& u, std::string_view path);
  void removeLocked(UserProps& u, std::string_view path);

  std::mutex mu_;
  std::map<std::int64_t, UserProps> users_;
};

}  // namespace orventa::webdav
