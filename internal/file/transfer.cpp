// Moving and copying files and folders within the caller's tree. The
// backend refuses, before touching anything, what would lose data: an
// existing target without "overwrite", a folder into itself, a target that
// holds the source.
#include <boost/json/value.hpp>

#include "internal/auth/identity.h"
#include "internal/file/handler.h"
#include "internal/http/bind.h"
#include "internal/http/json.h"

namespace orventa::file {

namespace {

// Why a client's path cannot be an end of a move or copy, or "".
std::string pathProblem(const std::string& p) {
  if (climbsAboveTop(p)) return storage::ErrInvalidPath.message();
  if (cleanRelativePath(p).empty()) return "invalid path: the top folder cannot be moved, copied or replaced";
  if (isReservedPath(p)) return "invalid path";
  if (auto problem = reservedNameProblem(cleanRelativePath(p))) return "invalid path: " + *problem;
  return {};
}

int transferErrorStatus(const Error& err) {
  if (err.Is(storage::ErrNotFound)) return 404;
  if (err.Is(storage::ErrExists) || err.Is(storage::ErrNoParent) || err.Is(storage::ErrIntoItself) ||
      err.Is(storage::ErrHoldsSource)) {
    return 409;
  }
  return storageErrorStatus(err);
}

}  // namespace

void Handler::Move(http::Context& c) { transfer(c, false); }

void Handler::Copy(http::Context& c) { transfer(c, true); }

void Handler::transfer(http::Context& c, bool copy) {
  const std::int64_t user = auth::CurrentUserID(c);
  std::string from, to;
  bool overwrite = false;
  http::Binder binder;
  binder.String("From", "from", &from, http::Rules().Required());
  binder.String("To", "to", &to, http::Rules().Required());
  binder.Bool("Overwrite", "overwrite", &overwrite);
  if (auto s = http::BindJSON(c.Req(), binder); !s) return c.Error(400, s.error().message());
  for (const std::string* p : {&from, &to}) {
    if (std::string problem = pathProblem(*p); !problem.empty()) return c.Error(400, problem);
  }

  const std::string src = cleanRelativePath(from);
  const std::string dst = cleanRelativePath(to);
  const Context ctx = c.Ctx();
  const Status s = copy ? store.Copy(ctx, user, src, dst, overwrite) : store.Move(ctx, user, src, dst, overwrite);
  if (!s) return c.Error(transferErrorStatus(s.error()), s.error().message());
  if (copy) {
    observer.TreeCopied(ctx, user, src, dst);
  } else {
    observer.TreeMoved(ctx, user, src, dst);
  }
  c.JSON(copy ? 201 : 200, http::Obj({{"path", boost::json::value(to)}}));
}

}  // namespace orventa::file
