// PROPFIND and PROPPATCH. Live properties come from the file system and the
// lock table; dead ones from davDeadProps. Multi-status answers are written
// as they are produced, so a deep listing never sits whole in memory.
#include <algorithm>
#include <array>
#include <vector>

#include "internal/http/http_date.h"
#include "internal/http/mime.h"
#include "internal/meta/db.h"
#include "internal/storage/local.h"
#include "internal/webdav/handler.h"
#include "internal/webdav/xml.h"

namespace orventa::webdav {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Once the buffered answer reaches 64 KiB it is handed to the writer, so memory per request stays
// near that size however deep the listing.
constexpr std::size_t kFlushAt = 64 * 1024;

// Live properties an allprop request lists.
constexpr std::array<std::string_view, 9> kAllprop = {
    "resourcetype", "displayname", "getcontentlength", "getcontenttype", "getlastmodified",
    "creationdate", "getetag",     "supportedlock",    "lockdiscovery",
};
// RFC 4331 quota properties: only when asked for by name.
constexpr std::array<std::string_view, 2> kQuota = {"quota-available-bytes", "quota-used-bytes"};

// True only for names in the DAV: namespace that this handler computes itself, those of kAllprop
// or kQuota. Any other name, including other DAV: names, is looked up among dead properties.
bool isLiveName(const davName& n) {
  if (n.ns != kDavNS) return false;
  for (auto l : kAllprop) {
    if (n.local == l) return true;
  }
  for (auto l : kQuota) {
    if (n.local == l) return true;
  }
  return false;
}

// Floor division rather than truncation, so times before the epoch round down. Example:
// -1,500,000,000 ns divides to -1, and the nonzero remainder lowers it to -2.
std::int64_t seconds(std::int64_t nanos) {
  std::int64_t s = nanos / kNanosPerSecond;
  if (nanos < 0 && nanos % kNanosPerSecond != 0) --s;
  return s;
}

// The text is escaped. The element always uses the D prefix that the multistatus root binds to
// DAV:.
std::string element(std::string_view local, std::string_view text) {
  std::string x = "<D:";
  x += local;
  x += '>';
  x += xmlEscape(text);
  x += "</D:";
  x += local;
  x += '>';
  return x;
}

std::string propstat(const std::string& props, std::string_view status) {
  return "<D:propstat><D:prop>" + props + "</D:prop><D:status>HTTP/1.1 " + std::string(status) +
         "</D:status></D:propstat>";
}

// Streams a 207 answer.
class multistatus {
 public:
  // The 207 status and content type are sent here, so once this object exists the request can no
  // longer answer with an error status. Callers finish all validation before constructing it.
  explicit multistatus(http::ResponseWriter& w) : w_(w) {
    w_.Header().Set("Content-Type", "application/xml; charset=utf-8");
    w_.WriteHeader(207);
    buf_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  }
  // Write results are discarded; callers poll broken to stop producing output.
  void add(const std::string& response) {
    buf_ += response;
    if (buf_.size() >= kFlushAt) {
      (void)w_.Write(buf_);
      buf_.clear();
    }
  }
  // Called once, last: it appends the closing tag and writes whatever is still buffered.
  void finish() {
    buf_ += "</D:multistatus>\n";
    (void)w_.Write(buf_);
  }
  bool broken() const { return w_.Broken(); }

 private:
  http::ResponseWriter& w_;
  std::string buf_;
};

}  // namespace

// One instance is shared by every response of a PROPFIND, so the quota figures cached in it are
// computed at most once per request, not once per resource.
struct davHandler::propQuery {
  enum class Mode { kAll, kNames, kNamed };
  Mode mode = Mode::kAll;
  std::vector<davName> names;  // kNamed: those asked for; kAll: the include list
  // Figures of one request, taken at most once.
  std::optional<std::string> freeBytes;
  std::optional<std::string> usedBytes;
};

// Returns the serialized element for one live property. It returns nullopt when the property does
// not apply (directories have no length or type, files no quota) or its figure could not be
// obtained. Callers treat nullopt as absent.
std::optional<std::string> davHandler::liveProp(davRequest& r, const std::string& rel, const davInfo& info,
                                                const std::string& local, propQuery& q) {
  if (local == "resourcetype") {
    return info.dir ? "<D:resourcetype><D:collection/></D:resourcetype>" : "<D:resourcetype/>";
  }
  if (local == "displayname") return element(local, info.name);
  if (local == "getcontentlength") {
    if (info.dir) return std::nullopt;
    return element(local, std::to_string(info.size));
  }
  if (local == "getcontenttype") {
    if (info.dir) return std::nullopt;
    // The type comes only from the name's extension, with application/octet-stream when it is
    // unknown.
    std::string t = http::TypeByExtension(http::Ext(info.name));
    return element(local, t.empty() ? "application/octet-stream" : t);
  }
  if (local == "getlastmodified") return element(local, http::FormatHTTPDate(seconds(info.modNanos)));
  if (local == "creationdate") return element(local, meta::FormatTimeSeconds(seconds(info.bornNanos)));
  if (local == "getetag") return element(local, davETag(info));
  if (local == "supportedlock") {
    return "<D:supportedlock>"
           "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
           "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
           "</D:supportedlock>";
  }
  if (local == "lockdiscovery") {
    std::string x = "<D:lockdiscovery>";
    // Each lock that Covering returns for this user and path becomes one activelock; with none the
    // element is empty.
    for (const davLock& l : locks_.Covering(r.user, rel)) x += davActiveLock(l);
    x += "</D:lockdiscovery>";
    return x;
  }
  if (local == "quota-available-bytes") {
    if (!info.dir) return std::nullopt;
    // The first directory that asks fetches the figure and later ones reuse the string in q. A
    // failed lookup is not cached, so the next resource tries again.
    if (!q.freeBytes) {
      auto free = fs_.FreeBytes(r.c);
      if (!free) return std::nullopt;
      q.freeBytes = std::to_string(*free);
    }
    return element(local, *q.freeBytes);
  }
  if (local == "quota-used-bytes") {
    if (!info.dir) return std::nullopt;
    if (!q.usedBytes) {
      // usage_ returns its stored figure while fresh and runs this tree walk only when it has
      // none.
      auto used = usage_.Used(r.user, [&] { return fs_.TreeBytes(r.c); });
      if (!used) return std::nullopt;
      q.usedBytes = std::to_string(*used);
    }
    return element(local, *q.usedBytes);
  }
  return std::nullopt;
}

// Builds one DAV:response for rel. Properties found go into a 200 propstat, and requested ones
// that are absent go into a 404 propstat.
std::string davHandler::propResponse(davRequest& r, const std::string& rel, const davInfo& info, propQuery& q) {
  std::string found;
  std::string missing;
  const davDeadProps::Props dead = props_.Get(r.user, rel);

  // A live name never falls back to dead properties; if liveProp declines it, it is reported
  // missing.
  auto named = [&](const davName& n) {
    if (isLiveName(n)) {
      if (auto v = liveProp(r, rel, info, n.local, q)) {
        found += *v;
        return;
      }
    } else if (auto it = dead.find(n); it != dead.end()) {
      found += it->second;
      return;
    }
    missing += davEmptyElement(n);
  };

  switch (q.mode) {
    case propQuery::Mode::kNames:
      // A live name is listed only where liveProp yields a value, so a file omits the quota names
      // and a directory omits length and type. Quota names are listed for every directory even if
      // their figure would fail.
      for (auto l : kAllprop) {
        if (liveProp(r, rel, info, std::string(l), q)) found += "<D:" + std::string(l) + "/>";
      }
      if (info.dir) {
        for (auto l : kQuota) found += "<D:" + std::string(l) + "/>";
      }
      for (const auto& [name, value] : dead) found += davEmptyElement(name);
      break;
    case propQuery::Mode::kAll:
      for (auto l : kAllprop) {
        if (auto v = liveProp(r, rel, info, std::string(l), q)) found += *v;
      }
      for (const auto& [name, value] : dead) found += value;
      for (const davName& n : q.names) {
        // An include name already in kAllprop, or present among the dead values written above, is
        // skipped. The rest, such as the quota names, go through named and may land in the 404
        // set.
        const bool listed = n.ns == kDavNS && std::find(kAllprop.begin(), kAllprop.end(), n.local) != kAllprop.end();
        if (!listed && (isLiveName(n) || !dead.contains(n))) named(n);
      }
      break;
    case propQuery::Mode::kNamed:
      for (const davName& n : q.names) named(n);
      break;
  }

  std::string x = "<D:response><D:href>" + xmlEscape(davHref(rel, info.dir)) + "</D:href>";
  // With nothing found and nothing missing, an empty 200 propstat is still written, so every
  // response carries at least one propstat.
  if (!found.empty() || missing.empty()) x += propstat(found, "200 OK");
  if (!missing.empty()) x += propstat(missing, "404 Not Found");
  x += "</D:response>";
  return x;
}

void davHandler::propfind(davRequest& r) {
  http::Request& req = r.c.Req();
  if (!r.rel) return davText(r.c, 404, "not found");
  const std::string& rel = *r.rel;

  enum class Depth { kZero, kOne, kInfinity };
  // A missing Depth header means infinity, and any value other than the three is refused.
  Depth depth = Depth::kInfinity;
  if (auto d = req.Header("Depth")) {
    if (*d == "0") {
      depth = Depth::kZero;
    } else if (*d == "1") {
      depth = Depth::kOne;
    } else if (*d != "infinity") {
      return davText(r.c, 400, "Depth is 0, 1 or infinity");
    }
  }

  auto body = davReadBody(req);
  if (!body) return davFail(r.c, body.error());
  propQuery q;
  // An empty body leaves q in its default allprop mode.
  if (!body->empty()) {
    auto doc = parseDavXML(*body);
    if (!doc) return davFail(r.c, doc.error());
    pugi::xml_node root = (*doc)->document_element();
    if (!isDavElement(root, "propfind")) return davText(r.c, 400, "the body must be a DAV:propfind element");
    // chosen admits exactly one of allprop, propname and prop. include does not count toward it
    // and only adds names.
    bool chosen = false;
    for (const pugi::xml_node& ch : davChildElements(root)) {
      if (isDavElement(ch, "allprop") || isDavElement(ch, "propname") || isDavElement(ch, "prop")) {
        if (chosen) return davText(r.c, 400, "allprop, propname and prop exclude each other");
        chosen = true;
      }
      if (isDavElement(ch, "allprop")) {
        q.mode = propQuery::Mode::kAll;
      } else if (isDavElement(ch, "propname")) {
        q.mode = propQuery::Mode::kNames;
      } else if (isDavElement(ch, "prop") || isDavElement(ch, "include")) {
        if (isDavElement(ch, "prop")) q.mode = propQuery::Mode::kNamed;
        for (const pugi::xml_node& p : davChildElements(ch)) {
          auto name = davElementName(p);
          if (!name) return davFail(r.c, name.error());
          q.names.push_back(std::move(*name));
        }
      }
    }
    if (!chosen) return davText(r.c, 400, "the body must hold allprop, propname or prop");
  }

  // Stat runs before any output, so a missing resource still gets its own error status.
  auto self = fs_.Stat(r.c, rel);
  if (!self) return davFail(r.c, self.error());

  multistatus out(r.c.Writer());
  out.add(propResponse(r, rel, *self, q));
  // Depth-first walk with an explicit stack holding one frame per open directory and the index of
  // its next entry. Memory grows with depth, not with the number of resources.
  if (self->dir && depth != Depth::kZero) {
    struct frame {
      std::string rel;
      std::vector<davInfo> entries;
      std::size_t next = 0;
    };
    std::vector<frame> stack;
    // A directory that cannot be listed is left out rather than failing an answer already under
    // way.
    auto enter = [&](const std::string& dir) {
      auto entries = fs_.List(r.c, dir);
      if (entries) stack.push_back(frame{dir, std::move(*entries), 0});
    };
    enter(rel);
    // Stops once the connection is broken, so no further entries are listed or stat'ed.
    while (!stack.empty() && !out.broken()) {
      frame& top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      davInfo e = std::move(top.entries[top.next++]);
      // A write in flight is not a resource yet.
      if (storage::IsTempName(e.name)) continue;
      const std::string child = davJoin(top.rel, e.name);
      const bool link = e.link;
      if (link) {
        // Shown as what it leads to when that lies inside the user folder;
        // never descended into.
        auto target = fs_.Stat(r.c, child);
        // A link whose target cannot be stat'ed is left out of the listing.
        if (!target) continue;
        // The link keeps its own name while taking the target's other attributes.
        std::string name = std::move(e.name);
        e = *target;
        e.name = std::move(name);
      }
      out.add(propResponse(r, child, e, q));
      // With Depth 1, children are listed but never entered. enter is the iteration's last step
      // because its push_back may reallocate stack, and top is not used after it.
      if (depth == Depth::kInfinity && e.dir && !link) enter(child);
    }
  }
  out.finish();
}

// Checks existence and write permission before reading the body. All changes then either succeed
// together or are all reported as failed.
void davHandler::proppatch(davRequest& r) {
  http::Request& req = r.c.Req();
  if (!r.rel) return davText(r.c, 404, "not found");
  const std::string& rel = *r.rel;
  auto info = fs_.Stat(r.c, rel);
  if (!info) return davFail(r.c, info.error());
  std::set<std::string> tokens;
  if (!mayWrite(r, false, false, tokens)) return;

  auto body = davReadBody(req);
  if (!body) return davFail(r.c, body.error());
  auto doc = parseDavXML(*body);
  if (!doc) return davFail(r.c, doc.error());
  pugi::xml_node root = (*doc)->document_element();
  if (!isDavElement(root, "propertyupdate")) {
    return davText(r.c, 400, "the body must be a DAV:propertyupdate element");
  }
  std::vector<davPropChange> changes;
  // Changes are collected in document order and Apply runs them in that order, so a later set or
  // remove of the same name wins.
  for (const pugi::xml_node& op : davChildElements(root)) {
    const bool set = isDavElement(op, "set");
    // Children of propertyupdate other than set and remove are ignored.
    if (!set && !isDavElement(op, "remove")) continue;
    for (const pugi::xml_node& prop : davChildElements(op)) {
      if (!isDavElement(prop, "prop")) continue;
      for (const pugi::xml_node& p : davChildElements(prop)) {
        auto name = davElementName(p);
        if (!name) return davFail(r.c, name.error());
        // A set stores the whole element with its in-scope namespace declarations, so PROPFIND can
        // return it verbatim. A remove carries no value.
        changes.push_back(davPropChange{std::move(*name), !set, set ? davFragment(p) : std::string()});
      }
    }
  }
  if (changes.empty()) return davText(r.c, 400, "the body must set or remove at least one property");

  // All or nothing: one protected property fails the whole request.
  bool refused = false;
  // Any live name refuses the whole request. Live names get 403 and the others 424, and Apply is
  // never called.
  for (const davPropChange& ch : changes) refused = refused || isLiveName(ch.name);
  std::string ok;
  std::string forbidden;
  std::string dependent;
  std::string full;
  if (!refused) {
    // Apply changes nothing when it fails (over the per-user byte limit), so every name is
    // reported 507.
    if (auto s = props_.Apply(r.user, rel, changes); !s) {
      for (const davPropChange& ch : changes) full += davEmptyElement(ch.name);
    } else {
      for (const davPropChange& ch : changes) ok += davEmptyElement(ch.name);
    }
  } else {
    for (const davPropChange& ch : changes) {
      (isLiveName(ch.name) ? forbidden : dependent) += davEmptyElement(ch.name);
    }
  }
  // The 207 is committed only here, after every check that has its own status.
  multistatus out(r.c.Writer());
  std::string x = "<D:response><D:href>" + xmlEscape(davHref(rel, info->dir)) + "</D:href>";
  if (!ok.empty()) x += propstat(ok, "200 OK");
  if (!forbidden.empty()) x += propstat(forbidden, "403 Forbidden");
  if (!dependent.empty()) x += propstat(dependent, "424 Failed Dependency");
  if (!full.empty()) x += propstat(full, "507 Insufficient Storage");
  x += "</D:response>";
  out.add(x);
  out.finish();
}

}  // namespace orventa::webdav
