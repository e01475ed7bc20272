// An ordered list of header fields with case-insensitive names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orventa::http {

bool EqualFold(std::string_view a, std::string_view b);

class HeaderMap {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the field, if present.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  // Replaces every field of that name with one.
  void Set(std::string_view name, std::string_view value);
  // Adds one more field of that name.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace orventa::http
