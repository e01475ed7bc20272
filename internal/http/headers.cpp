/*
 * Keeps header fields in a vector in arrival order and compares names with ASCII-only case
 * folding, so every lookup is a linear scan. Views returned by Get and Values point into the
 * stored strings and last only until the map is next changed.
 */
#include "internal/http/headers.h"

#include <algorithm>

namespace orventa::http {

namespace {

// Only A to Z are folded; bytes outside ASCII compare exactly.
constexpr char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> HeaderMap::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

// Updating in place keeps header order stable. A name not yet present is appended at the end.
void HeaderMap::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  // Drop any further fields of that name, keeping the first one's position.
  auto rest = std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace orventa::http
