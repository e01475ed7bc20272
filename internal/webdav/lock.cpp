// LOCK and UNLOCK, and the checks every changing method makes first: the
// If header (and If-Match / If-None-Match), then the locks in the way.
#include "internal/webdav/handler.h"
#include "internal/webdav/if_header.h"
#include "internal/webdav/xml.h"

namespace orventa::webdav {

namespace {

// No bytes at all: the content of a resource made by LOCK.
class emptyReader final : public Reader {
 public:
  // Each call reports 0 bytes, meaning end of input at once.
  Result<std::size_t> Read(char*, std::size_t) override { return std::size_t{0}; }
};

// Granted when a LOCK names no timeout.
constexpr std::int64_t kDefaultLockTimeout = 3600;

// Only the "W/" prefix is removed; the quotes stay, so both sides of a comparison must carry them.
std::string_view stripWeak(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Whether an If-Match / If-None-Match list names the tag ("*" names any).
bool listHasTag(std::string_view list, std::string_view tag) {
  // Splits on commas, trims spaces and tabs, and compares with "W/" ignored on both sides. For
  // example, the list `"a", W/"b"` with tag `"b"` matches on its second item.
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || stripWeak(item) == stripWeak(tag)) return true;
  }
  return false;
}

// Content-Length is set from the finished body before the status is written.
void answerLock(http::Context& c, int status, const davLock& l) {
  auto& w = c.Writer();
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
  body += davActiveLock(l);
  body += "</D:lockdiscovery></D:prop>\n";
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

// The owner fragment is inserted as XML, while the token and root URL are escaped. The timeout
// shows what remains at call time: a 3600 s lock granted 600 s ago reads "Second-3000".
std::string davActiveLock(const davLock& l) {
  std::string x = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  x += l.exclusive ? "<D:exclusive/>" : "<D:shared/>";
  x += "</D:lockscope><D:depth>";
  x += l.infinite ? "infinity" : "0";
  x += "</D:depth>";
  x += l.owner;
  x += "<D:timeout>";
  const std::int64_t left = l.SecondsLeft(std::chrono::steady_clock::now());
  x += left == kDavInfiniteTimeout ? std::string("Infinite") : "Second-" + std::to_string(left);
  x += "</D:timeout><D:locktoken><D:href>";
  x += xmlEscape(l.token);
  x += "</D:href></D:locktoken><D:lockroot><D:href>";
  x += xmlEscape(davHref(l.root, l.collection));
  x += "</D:href></D:lockroot></D:activelock>";
  return x;
}

// Returns true when the request may go on; otherwise the 400 or 412 answer has already been
// written. It also adds every non-negated state token of the If header to tokens, for the later
// lock check, even tokens from lists that fail.
bool davHandler::checkConditions(davRequest& r, std::set<std::string>& tokens) {
  http::Request& req = r.c.Req();
  auto im = req.Header("If-Match");
  auto inm = req.Header("If-None-Match");
  auto ifh = req.Header("If");
  if (!im && !inm && !ifh) return true;

  // A missing path or a failed Stat both count as no resource.
  auto stateOf = [&](const std::optional<std::string>& rel) -> std::optional<davInfo> {
    if (!rel) return std::nullopt;
    auto info = fs_.Stat(r.c, *rel);
    return info ? std::optional<davInfo>(*info) : std::nullopt;
  };
  const std::optional<davInfo> self = stateOf(r.rel);
  const std::string selfTag = self ? davETag(*self) : std::string();

  // If-Match fails on a missing resource, even with "*".
  if (im && (!self || !listHasTag(*im, selfTag))) {
    davText(r.c, 412, "If-Match failed");
    return false;
  }
  // If-None-Match only fails for an existing resource whose tag it lists, or when it is "*".
  if (inm && self && listHasTag(*inm, selfTag)) {
    davText(r.c, 412, "If-None-Match failed");
    return false;
  }
  if (!ifh) return true;

  auto lists = parseDavIf(*ifh);
  if (!lists) {
    davText(r.c, 400, lists.error().message());
    return false;
  }
  // Lists are alternatives: the header passes when any one list passes, and within a list every
  // condition must hold.
  bool passed = false;
  for (const davIfList& list : *lists) {
    // An untagged list tests the request path. A tagged one tests the path its URL maps to, and a
    // URL that does not map fails the whole list.
    std::optional<std::string> target = r.rel;
    if (!list.resource.empty()) {
      auto p = pathFromURL(r, list.resource);
      target = p ? cleanDavName(*p) : std::nullopt;
    }
    bool ok = target.has_value();
    std::optional<davInfo> state;
    bool stated = false;
    for (const davIfCondition& cond : list.conditions) {
      // Collected before the ok check so that tokens of failing lists still count for checkLocks.
      if (!cond.etag && !cond.negated) tokens.insert(cond.value);
      if (!ok) continue;
      bool match = false;
      if (cond.etag) {
        if (!stated) {
          // Stat runs at most once per list, and untagged lists reuse the request's own state.
          state = list.resource.empty() ? self : stateOf(target);
          stated = true;
        }
        match = state && stripWeak(davETag(*state)) == stripWeak(cond.value);
      } else {
        // A token matches a resource its lock covers; for a change of a
        // whole tree also one locked below it.
        auto l = locks_.Find(r.user, cond.value);
        // Find only sees the requesting user's live locks, so another user's token never matches.
        match = l && (l->Covers(*target) || davWithin(l->root, *target));
      }
      if (cond.negated) match = !match;
      if (!match) ok = false;
    }
    if (ok) passed = true;
  }
  if (!passed) {
    davText(r.c, 412, "the If header's conditions are not met");
    return false;
  }
  return true;
}

namespace {

// 423 with the precondition's code and the URL that is locked.
void answerLocked(http::Context& c, std::string_view path) {
  auto& w = c.Writer();
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:lock-token-submitted><D:href>";
  body += xmlEscape(davHref(path, false));
  body += "</D:href></D:lock-token-submitted></D:error>\n";
  w.Header().Set("Content-Type", "application/xml; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(423);
  (void)w.Write(body);
}

}  // namespace

// On failure, answers 423 naming path.
bool davHandler::checkLocks(davRequest& r, std::string_view path, bool deep, bool membership,
                            const std::set<std::string>& tokens) {
  if (locks_.CheckWrite(r.user, path, deep, membership, tokens)) return true;
  answerLocked(r.c, path);
  return false;
}

bool davHandler::mayWrite(davRequest& r, bool deep, bool membership, std::set<std::string>& tokens) {
  // Conditions run first so that tokens is filled before the lock check; the && stops after
  // whichever step has already answered.
  return checkConditions(r, tokens) && checkLocks(r, *r.rel, deep, membership, tokens);
}

// An empty body refreshes an existing lock, and a lockinfo body asks for a new one.
void davHandler::lock(davRequest& r) {
  http::Request& req = r.c.Req();
  if (!r.rel) return davText(r.c, 404, "not found");
  const std::string& rel = *r.rel;

  std::int64_t timeout = kDefaultLockTimeout;
  // A Timeout header with no well-formed entry leaves the 3600 s default.
  if (auto t = req.Header("Timeout")) {
    if (auto v = parseDavTimeout(*t)) timeout = *v;
  }
  auto body = davReadBody(req);
  if (!body) return davFail(r.c, body.error());

  if (body->empty()) {
    // A refresh: the lock is named by a token in the If header.
    auto ifh = req.Header("If");
    if (!ifh) return davText(r.c, 400, "a LOCK without a body refreshes a lock named in the If header");
    auto lists = parseDavIf(*ifh);
    if (!lists) return davText(r.c, 400, lists.error().message());
    for (const davIfList& list : *lists) {
      for (const davIfCondition& cond : list.conditions) {
        if (cond.etag || cond.negated) continue;
        // The first plain state token whose lock covers this path is refreshed. Other tokens,
        // whether foreign, expired or not covering, are passed over.
        if (auto l = locks_.Refresh(r.user, cond.value, rel, timeout)) return answerLock(r.c, 200, *l);
      }
    }
    return davText(r.c, 412, "no lock of the If header covers this resource");
  }

  auto doc = parseDavXML(*body);
  if (!doc) return davFail(r.c, doc.error());
  pugi::xml_node info = (*doc)->document_element();
  if (!isDavElement(info, "lockinfo")) return davText(r.c, 400, "the body must be a DAV:lockinfo element");
  davLock proposal;
  proposal.root = rel;
  proposal.timeout = timeout;
  bool haveScope = false;
  bool haveType = false;
  // Unknown children are ignored; with several scope elements, the last one wins.
  for (const pugi::xml_node& ch : davChildElements(info)) {
    if (isDavElement(ch, "lockscope")) {
      for (const pugi::xml_node& s : davChildElements(ch)) {
        if (isDavElement(s, "exclusive")) {
          proposal.exclusive = true;
          haveScope = true;
        } else if (isDavElement(s, "shared")) {
          proposal.exclusive = false;
          haveScope = true;
        }
      }
    } else if (isDavElement(ch, "locktype")) {
      for (const pugi::xml_node& t : davChildElements(ch)) {
        if (isDavElement(t, "write")) haveType = true;
      }
    } else if (isDavElement(ch, "owner")) {
      proposal.owner = davFragment(ch);
    }
  }
  if (!haveScope) return davText(r.c, 400, "the lock scope must be exclusive or shared");
  if (!haveType) return davText(r.c, 400, "only write locks are supported");
  // Without a Depth header, the lock keeps its default of depth infinity.
  if (auto depth = req.Header("Depth")) {
    if (*depth == "0") {
      proposal.infinite = false;
    } else if (*depth != "infinity") {
      return davText(r.c, 400, "LOCK takes Depth 0 or infinity");
    }
  }

  std::set<std::string> tokens;
  // For an existing resource, no checkLocks call follows; conflicting locks surface from Create as
  // ErrDavLocked.
  if (!checkConditions(r, tokens)) return;
  auto state = fs_.Stat(r.c, rel);
  if (!state && !state.error().Is(ErrDavNotExist)) return davFail(r.c, state.error());
  // An unmapped URL needs an existing parent collection, and the parent's member list must not be
  // locked against the caller.
  if (!state) {
    auto parent = fs_.Stat(r.c, davParent(rel));
    if (!parent || !parent->dir) return davText(r.c, 409, "the parent collection does not exist");
    if (!checkLocks(r, rel, false, true, tokens)) return;
  }
  proposal.collection = state && state->dir;

  auto granted = locks_.Create(r.user, proposal);
  if (!granted) {
    if (granted.error().Is(ErrDavLocked)) return answerLocked(r.c, rel);
    return davFail(r.c, granted.error());
  }
  bool created = false;
  if (!state) {
    // Locking an unmapped URL makes an empty resource there, unless one
    // appeared meanwhile.
    if (!fs_.Stat(r.c, rel)) {
      emptyReader nothing;
      // If the write fails, the fresh lock is dropped so that no lock remains on a URL with
      // nothing behind it.
      if (auto s = fs_.Write(r.c, rel, nothing, 0); !s) {
        (void)locks_.Unlock(r.user, granted->token, rel);
        return davFail(r.c, s.error());
      }
      created = true;
      observer_.FileStored(r.c.Ctx(), r.user, rel, 0);
    }
  }
  // The token goes out in angle brackets, the form unlock expects back.
  r.c.Writer().Header().Set("Lock-Token", "<" + granted->token + ">");
  answerLock(r.c, created ? 201 : 200, *granted);
}

void davHandler::unlock(davRequest& r) {
  if (!r.rel) return davText(r.c, 404, "not found");
  auto header = r.c.Req().Header("Lock-Token");
  // Only spaces are trimmed, and a length under 3 rejects "<>" and an absent header.
  std::string_view token = header ? *header : std::string_view();
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.size() < 3 || token.front() != '<' || token.back() != '>') {
    return davText(r.c, 400, "UNLOCK needs a Lock-Token header");
  }
  token = token.substr(1, token.size() - 2);
  // Fails when the token is unknown to this user, has expired, or its lock does not cover this
  // path.
  if (auto s = locks_.Unlock(r.user, token, *r.rel); !s) {
    return davText(r.c, 409, "the lock token does not name a lock on this resource");
  }
  r.c.Writer().WriteHeader(204);
}

}  // namespace orventa::webdav
