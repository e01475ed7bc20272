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

  // GET /api/notes; the optional "sort" lists by "created" (newest first)
  // or "title" (A to Z, letter case aside) instead of the last change.
  void List(http::Context& c);
  void Create(http::Context& c);  // POST /api/notes
  // GET /api/notes/search. With "mode=substring" each space-separated term
  // of q is a literal substring of title or text (any script, punctuation
  // included, letter case aside), all required, newest note first; each
  // note then carries "snippet": HTML with the note's text escaped and every
  // matched term inside <mark>...</mark>, "…" where the excerpt cuts the
  // text. More than 16 terms answer 400 "too many search terms".
  void Search(http::Context& c);
  // GET /api/notes/:id; ETag names the note's revision.
  void Get(http::Context& c);
  // PUT /api/notes/:id. An optional "base_updated_at" (the "updated_at" the
  // client loaded) makes a change of a note changed since answer 409 "note
  // changed since it was loaded" and write nothing; a value that is no time
  // answers 400 "invalid base_updated_at". An optional If-Match header
  // holding the ETag the client loaded does the same for any later change,
  // even one within the same second, with 412 and the same text. The answer
  // carries the new revision as ETag.
  void Update(http::Context& c);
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
