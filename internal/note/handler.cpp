#include "internal/note/handler.h"

#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "internal/auth/identity.h"
#include "internal/common/format.h"
#include "internal/http/bind.h"
#include "internal/http/content.h"
#include "internal/http/json.h"

namespace orventa::note {
namespace {

struct NoteInput {
  std::string title;
  std::string body;
  // Only read by a change: the updated_at of the version the client edited.
  std::optional<std::string> baseUpdatedAt;
};

Status bindNote(http::Context& c, NoteInput& in) {
  http::Binder binder;
  binder.String("Title", "title", &in.title).String("Body", "body", &in.body);
  binder.OptString("BaseUpdatedAt", "base_updated_at", &in.baseUpdatedAt);
  return http::BindJSON(c.Req(), binder);
}

void answerError(http::Context& c, const Error& err) {
  if (err.Is(ErrNoteNotFound)) {
    c.Error(404, ErrNoteNotFound.message());
    return;
  }
  if (err.Is(ErrNoteChanged)) {
    c.Error(409, ErrNoteChanged.message());
    return;
  }
  // A failed If-Match is a failed precondition in HTTP terms; the text is
  // the one a stale base_updated_at gets, so clients tell both alike.
  if (err.Is(ErrNoteRevisionChanged)) {
    c.Error(412, ErrNoteRevisionChanged.message());
    return;
  }
  if (err.Is(ErrTooManyTerms)) {
    c.Error(400, ErrTooManyTerms.message());
    return;
  }
  // Fixed text: the underlying error names server paths and temporaries.
  if (err.Is(ErrNoSpace)) {
    c.Error(507, ErrNoSpace.message());
    return;
  }
  c.Error(500, err.message());
}

// Splits an optional sign off a run of decimal digits; false when text is
// not exactly that.
bool splitSigned(std::string_view text, bool& negative, std::string_view& digits) {
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  digits = text;
  return true;
}

std::optional<std::int64_t> parseParamID(http::Context& c) { return ParseID(c.Param("id")); }

// The entity tag of a note version: its revision, quoted.
std::string revisionTag(std::int64_t revision) { return Format("\"{}\"", revision); }

// Answers with the note and, as ETag, its revision.
void answerNote(http::Context& c, const Note& n) {
  c.Writer().Header().Set("ETag", revisionTag(n.Revision));
  c.JSON(200, http::Obj({{"note", ToJSON(n)}}));
}

}  // namespace

std::optional<std::int64_t> ParseID(std::string_view text) {
  bool negative;
  std::string_view digits;
  if (!splitSigned(text, negative, digits)) return std::nullopt;
  // Parse with the sign attached so the most negative value fits.
  std::string signedText = negative ? "-" : "";
  signedText += digits;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

std::int64_t ParseQueryInt(std::string_view text) {
  bool negative;
  std::string_view digits;
  if (!splitSigned(text, negative, digits)) return 0;
  if (auto v = ParseID(text)) return *v;
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

Handler NewHandler(Repository& repo) { return Handler(repo); }

void Handler::List(http::Context& c) {
  const std::int64_t userID = auth::CurrentUserID(c);
  const std::int64_t limit = ParseQueryInt(c.DefaultQuery("limit", "50"));
  const std::int64_t offset = ParseQueryInt(c.DefaultQuery("offset", "0"));
  // Other values of "sort" list as without it.
  const std::string sort = c.Query("sort").value_or("");
  const ListOrder order = sort == "created" ? ListOrder::kCreated
                          : sort == "title" ? ListOrder::kTitle
                                            : ListOrder::kUpdated;
  auto notes = repo_.List(userID, limit, offset, order);
  if (!notes) return answerError(c, notes.error());
  c.JSON(200, http::Obj({{"notes", ToJSON(*notes)}}));
}

void Handler::Create(http::Context& c) {
  const std::int64_t userID = auth::CurrentUserID(c);
  NoteInput in;
  if (auto st = bindNote(c, in); !st) return c.Error(400, st.error().message());
  if (in.title.empty()) in.title = kDefaultTitle;
  auto created = repo_.Create(userID, in.title, in.body);
  if (!created) return answerError(c, created.error());
  c.JSON(201, http::Obj({{"note", ToJSON(*created)}}));
}

void Handler::Search(http::Context& c) {
  const std::int64_t userID = auth::CurrentUserID(c);
  const std::string q = c.Query("q").value_or("");
  if (q.empty()) return c.Error(400, "query parameter q is required");
  // Any other "mode" searches as without it.
  if (c.Query("mode").value_or("") == "substring") {
    auto found = repo_.SearchSubstring(userID, q, 30);
    if (!found) return answerError(c, found.error());
    // "partial" only when a search bound cut the search short.
    if (found->partial) {
      return c.JSON(200, http::Obj({{"notes", ToJSON(found->matches)},
                                    {"partial", boost::json::value(true)},
                                    {"query", boost::json::value(q)}}));
    }
    return c.JSON(200, http::Obj({{"notes", ToJSON(found->matches)}, {"query", boost::json::value(q)}}));
  }
  auto notes = repo_.Search(userID, q, 30);
  if (!notes) return answerError(c, notes.error());
  c.JSON(200, http::Obj({{"notes", ToJSON(*notes)}, {"query", boost::json::value(q)}}));
}

void Handler::Get(http::Context& c) {
  const std::int64_t userID = auth::CurrentUserID(c);
  auto id = parseParamID(c);
  if (!id) return c.Error(400, "invalid note id");
  auto n = repo_.Get(userID, *id);
  if (!n) return answerError(c, n.error());
  answerNote(c, *n);
}

void Handler::Update(http::Context& c) {
  const std::int64_t userID = auth::CurrentUserID(c);
  auto id = parseParamID(c);
  if (!id) return c.Error(400, "invalid note id");
  NoteInput in;
  if (auto st = bindNote(c, in); !st) return c.Error(400, st.error().message());
  std::optional<std::int64_t> base;
  if (in.baseUpdatedAt) {
    base = meta::ParseTimeSeconds(*in.baseUpdatedAt);
    if (!base) return c.Error(400, "invalid base_updated_at");
  }
  // If-Match names the revisions (ETag of GET or PUT) the change was made
  // on; finer than base_updated_at, whose times have whole seconds.
  std::function<bool(std::int64_t)> baseRevision;
  if (http::IfMatchNames(c.Req(), "").has_value()) {
    baseRevision = [&c](std::int64_t revision) { return *http::IfMatchNames(c.Req(), revisionTag(revision)); };
  }
  auto n = repo_.Update(userID, *id, in.title, in.body, base, baseRevision);
  if (!n) return answerError(c, n.error());
  answerNote(c, *n);
}

void Handler::Delete(http::Context& c) {
  const std::int64_t userID = auth::CurrentUserID(c);
  auto id = parseParamID(c);
  if (!id) return c.Error(400, "invalid note id");
  if (auto st = repo_.SoftDelete(userID, *id); !st) return answerError(c, st.error());
  c.JSON(200, http::Obj({{"status", "ok"}}));
}

}  // namespace orventa::note
