// The /api/notes endpoints. Every handler acts for the caller that request
// authentication put into the context; no owner id is taken from the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/http/context.h"
#include "internal/note/repository.h"

namespace orventa::note {

inline constexpr const char* kDefaultTitle = "未命名笔记";

class Handler {
 public:
  explicit Handler(Repository& repo) : repo_(repo) {}

  void List(http::Context& c);    // GET /api/notes
  void Create(http::Context& c);  // POST /api/notes
  void Search(http::Context& c);  // GET /api/notes/search
  void Get(http::Context& c);     // GET /api/notes/:id
  void Update(http::Context& c);  // PUT /api/notes/:id
  void Delete(http::Context& c);  // DELETE /api/notes/:id

 private:
  Repository& repo_;
};

Handler NewHandler(Repository& repo);

// A signed decimal 64-bit integer: optional sign, digits (leading zeros
// allowed), nothing else; nullopt otherwise or when out of range.
std::optional<std::int64_t> ParseID(std::string_view text);

// A query number: a signed decimal integer, 0 when it is not one, and the
// nearest 64-bit limit when it is beyond the range.
std::int64_t ParseQueryInt(std::string_view text);

}  // namespace orventa::note
