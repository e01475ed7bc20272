/*
 * Routes each request by method and path through one segment tree per method, plus a shared tree
 * for Any() routes that any method falls back to. Registration through Handle, HandleAny,
 * HandleInstant and RouteGroup builds the trees at start-up and aborts the process on a malformed
 * or conflicting path. ServeHTTP builds a Context and lets Dispatch try the method's tree, then
 * the Any tree, then a trailing-slash redirect, then the fallback and finally a plain 404. Recover
 * turns an escaping exception into a 500 or a dropped connection. Once the Context is gone, an
 * access log line records the status and latency.
 */
#include "internal/http/router.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "internal/http/access_log.h"
#include "internal/http/log_format.h"
#include "internal/http/path_util.h"
#include "internal/http/redirect.h"

namespace orventa::http {

namespace {

using Params = std::vector<std::pair<std::string_view, std::string_view>>;

// Readable name of the exception being handled, or empty.
std::string CurrentExceptionType() {
  // Returns null when no exception is being handled, so the caller gets an empty name.
  // __cxa_demangle allocates its result with malloc. When it fails, status is non-zero and the raw
  // mangled name is used instead; free accepts the null pointer either way.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return {};
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : type->name();
  std::free(name);
  return out;
}

// Registration errors are programming mistakes, so the reason goes to stderr and the process
// aborts at start-up rather than serving with a wrong tree. The death tests match on the reason
// text.
[[noreturn]] void RouteError(std::string_view method, std::string_view path, std::string_view why) {
  std::fprintf(stderr, "[ORVENTA-debug] [ERROR] route %.*s %.*s: %.*s\n", static_cast<int>(method.size()),
               method.data(), static_cast<int>(path.size()), path.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// One segment position in a method's tree. A node is a route only when has_route is set;
// intermediate nodes exist just to hold children. Static children keep registration order and are
// searched linearly. Each node has at most one parameter child and one catch-all child, each with
// a single name that every route through it must share.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> statics;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catch_name;
  std::unique_ptr<Node> catch_all;
  bool has_route = false;
  HandlersChain chain;
  BodyLimit body;

  // Find-or-create, used only by Insert: returns the existing child for seg or appends a new empty
  // one, so routes that share a prefix share nodes.
  Node* Static(std::string_view seg) {
    for (auto& [k, child] : statics) {
      if (k == seg) return child.get();
    }
    statics.emplace_back(std::string(seg), std::make_unique<Node>());
    return statics.back().second.get();
  }
};

// One method's routes as a tree of path segments.
class Tree {
 public:
  // Walks the path one segment at a time, starting just after the leading slash, creating nodes as
  // needed, then marks the final node as a route. The path "/" yields one empty static segment, so
  // the root route is the root's child with key "". A malformed or conflicting path aborts through
  // RouteError.
  void Insert(std::string_view method, std::string_view path, HandlersChain chain, BodyLimit body) {
    if (path.empty() || path.front() != '/') RouteError(method, path, "path must begin with '/'");
    Node* n = &root_;
    std::size_t pos = 1;
    for (;;) {
      std::size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      std::string_view seg = path.substr(pos, end - pos);
      if (!seg.empty() && seg.front() == ':') {
        std::string_view name = seg.substr(1);
        if (name.empty()) RouteError(method, path, "parameter without a name");
        // A later route may reuse the parameter at this position only under the same name.
        // Registering "/n/:id" and then "/n/:name/x" for one method aborts.
        if (n->param && n->param_name != name) RouteError(method, path, "conflicts with parameter :" + n->param_name);
        if (!n->param) {
          n->param = std::make_unique<Node>();
          n->param_name = name;
        }
        n = n->param.get();
      } else if (!seg.empty() && seg.front() == '*') {
        std::string_view name = seg.substr(1);
        if (name.empty()) RouteError(method, path, "catch-all without a name");
        // end != path.size() means more segments follow the catch-all.
        if (end != path.size()) RouteError(method, path, "catch-all must be the last segment");
        if (n->catch_all && n->catch_name != name) RouteError(method, path, "conflicts with catch-all *" + n->catch_name);
        if (!n->catch_all) {
          n->catch_all = std::make_unique<Node>();
          n->catch_name = name;
        }
        n = n->catch_all.get();
      } else {
        n = n->Static(seg);
      }
      if (end == path.size()) break;
      pos = end + 1;
    }
    // Duplicates are only detected at the end node, so "/a" and "/a/" are distinct routes; the
    // second ends at an empty static segment.
    if (n->has_route) RouteError(method, path, "registered twice");
    n->has_route = true;
    n->chain = std::move(chain);
    n->body = body;
  }

  // Fills params with the values captured by the matched route. A target such as "*", which does
  // not start with '/', never matches.
  const Node* Match(std::string_view path, Params& params) const {
    if (path.empty() || path.front() != '/') return nullptr;
    return MatchFrom(&root_, path, 1, params);
  }

 private:
  // Recursion follows the tree, so its depth is bounded by the longest
  // registered route, whatever the request path.
  static const Node* MatchFrom(const Node* n, std::string_view p, std::size_t pos, Params& params) {
    // Splits off the segment that starts at pos; last is true when it is the path's final one.
    // descend either checks that a final node is a route or recurses on the rest.
    std::size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(pos, end - pos);
    const bool last = end == p.size();
    auto descend = [&](const Node* child) -> const Node* {
      if (last) return child->has_route ? child : nullptr;
      return MatchFrom(child, p, end + 1, params);
    };
    // At most one static key equals seg, so the loop stops after it, and a failed descent falls
    // through to the parameter and the catch-all. Example: with "/a/b/c" and "/a/:x/d" registered,
    // "/a/b/d" enters static b, fails at d, then matches :x with x=b.
    for (const auto& [k, child] : n->statics) {
      if (k == seg) {
        if (const Node* r = descend(child.get())) return r;
        break;
      }
    }
    // A parameter never takes an empty segment. Its value is pushed before descending and popped
    // if that branch fails, so params holds only the values of the branch that succeeded.
    if (n->param && !seg.empty()) {
      params.emplace_back(n->param_name, seg);
      if (const Node* r = descend(n->param.get())) return r;
      params.pop_back();
    }
    // The catch-all value starts at the slash before pos. For "/webdav/", the webdav node is
    // reached with seg empty and the value is "/"; for "/webdav/a/b" it is "/a/b". Values are
    // views into p, which Dispatch copies into the Context.
    if (n->catch_all && n->catch_all->has_route) {
      params.emplace_back(n->catch_name, p.substr(pos - 1));
      return n->catch_all.get();
    }
    return nullptr;
  }

  Node root_;
};

}  // namespace

// State behind Router. trees holds one Tree per method in registration order. any is consulted for
// every method whose own tree has no match, and has_any lets Dispatch skip it while it is empty.
// instant lists the (method, path) pairs that Instant checks.
struct Router::Impl {
  Options options;
  std::vector<std::pair<std::string, std::unique_ptr<Tree>>> trees;
  Tree any;  // Any() routes, for methods without a tree of their own
  bool has_any = false;
  HandlerFunc no_route;
  std::vector<std::pair<std::string, std::string>> instant;  // method, path
  std::unique_ptr<AccessLog> access_log;

  // Find-or-create per method, used at registration; FindTree is the read-only lookup used while
  // serving.
  Tree& TreeFor(std::string_view method) {
    for (auto& [m, t] : trees) {
      if (m == method) return *t;
    }
    trees.emplace_back(std::string(method), std::make_unique<Tree>());
    return *trees.back().second;
  }

  const Tree* FindTree(std::string_view method) const {
    for (const auto& [m, t] : trees) {
      if (m == method) return t.get();
    }
    return nullptr;
  }

  // Prints nothing in release mode or without a debug stream; method and path are padded on the
  // right to 6 and 25 columns.
  void DebugRoute(std::string_view method, std::string_view path, std::size_t handlers) const {
    if (options.release_mode || options.debug_out == nullptr) return;
    std::fprintf(options.debug_out, "[ORVENTA-debug] %-6.*s %-25.*s --> %zu handlers\n", static_cast<int>(method.size()),
                 method.data(), static_cast<int>(path.size()), path.data(), handlers);
    std::fflush(options.debug_out);
  }

  // Answers 413 with the body-too-large message and aborts, so no later handler runs.
  static void RefuseBody(Context& c) {
    c.Error(413, ErrBodyTooLarge.message());
    c.Abort();
  }

  // A buffered route is refused before any filter when Content-Length already exceeds the cap.
  // Otherwise the body is buffered just before the last element, the handler, so a filter that
  // aborts earlier never causes a read. A streamed route's body is never read here.
  static void RunChain(Context& c, const HandlersChain& chain, BodyLimit body) {
    if (!body.streamed) {
      if (auto announced = c.Req().ContentLength(); announced && *announced > body.max) return RefuseBody(c);
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i + 1 == chain.size() && !body.streamed) {
        // Any other read failure is left to the handler, which meets it
        // on its own first read.
        if (auto st = c.Req().BufferBody(body.max); !st && st.error().Is(ErrBodyTooLarge)) return RefuseBody(c);
      }
      chain[i](c);
      // Checked after every element, so an Abort from a filter also keeps the handler from
      // running.
      if (c.IsAborted()) break;
    }
  }

  // Tries the path with its trailing slash removed or added.
  bool RedirectTrailingSlash(Context& c) const {
    const Request& req = c.Req();
    const std::string& path = req.Path();
    // CONNECT targets are not paths, and "/" has no slash to remove. other toggles the final
    // slash: "/api/notes/" becomes "/api/notes", and "/api/users/3/files" becomes
    // "/api/users/3/files/".
    if (req.Method() == "CONNECT" || path.size() <= 1 || path.front() != '/') return false;
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    Params ignored;
    const Tree* tree = FindTree(req.Method());
    // Only the request's own method and the Any tree count, so a HEAD request is never redirected
    // toward a GET-only path.
    bool found = tree != nullptr && tree->Match(other, ignored) != nullptr;
    if (!found && has_any) found = any.Match(other, ignored) != nullptr;
    if (!found) return false;
    // Never let the target read as a scheme-relative URL ("//host").
    std::size_t slashes = other.find_first_not_of('/');
    // Leading slashes collapse to one. For "//host" the first non-slash is at index 2, one slash
    // is erased, and the target becomes "/host".
    if (slashes != std::string::npos && slashes > 1) other.erase(0, slashes - 1);
    // The request path is held decoded ("a%20b" reaches handlers as "a b"), so it is escaped again
    // for the header; the raw query is appended unchanged.
    std::string location = PathEscape(other);
    if (!req.RawQuery().empty()) {
      location.push_back('?');
      location += req.RawQuery();
    }
    // GET gets 301; other methods get 307, so the client repeats the same method and body.
    WriteRedirect(req, c.Writer(), req.Method() == "GET" ? 301 : 307, location);
    return true;
  }

  void Dispatch(Context& c) const {
    const Request& req = c.Req();
    Params params;
    const Node* route = nullptr;
    // The method's tree is tried first, then the Any tree. params is cleared between the two
    // because it belongs to one tree's match.
    if (const Tree* tree = FindTree(req.Method())) route = tree->Match(req.Path(), params);
    if (route == nullptr && has_any) {
      params.clear();
      route = any.Match(req.Path(), params);
    }
    if (route != nullptr) {
      // Parameter values are copied out of the request path into the Context before any handler
      // runs.
      for (const auto& [k, v] : params) c.AddParam(std::string(k), std::string(v));
      RunChain(c, route->chain, route->body);
      return;
    }
    if (RedirectTrailingSlash(c)) return;
    // A fallback that sends no header still ends in the plain 404 below.
    if (no_route) {
      no_route(c);
      if (c.Writer().HeaderWritten()) return;
    }
    ResponseWriter& w = c.Writer();
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(404);
    (void)w.Write("404 page not found");
  }

  // Logs the exception message, its demangled type and the request, then aborts the chain. A
  // broken connection gets nothing more. If no header went out, the answer is a 500 with an empty
  // body; otherwise the connection is dropped once the handler returns.
  void Recover(Context& c, std::string_view what) const {
    if (options.error_log != nullptr) {
      std::string msg = "[Recovery] ";
      AppendLogTime(msg);
      msg += " panic recovered:\n";
      msg += what;
      msg += "\nexception ";
      msg += CurrentExceptionType();
      msg += " while serving ";
      msg += c.Req().Method();
      msg.push_back(' ');
      AppendQuoted(msg, c.Req().Path());
      msg.push_back('\n');
      std::fwrite(msg.data(), 1, msg.size(), options.error_log);
      std::fflush(options.error_log);
    }
    c.Abort();
    ResponseWriter& w = c.Writer();
    if (w.Broken()) return;
    if (!w.HeaderWritten()) {
      w.WriteHeader(500);
    } else {
      // Part of the answer is out; cut the connection rather than let the
      // client take a truncated body for a complete one.
      w.AbortConnection();
    }
  }
};

// A subgroup's filters run after its parent's: the parent chain is copied, the new filters are
// appended, and the prefixes are joined.
RouteGroup RouteGroup::Group(std::string_view relative, HandlersChain filters) const {
  HandlersChain merged = filters_;
  merged.insert(merged.end(), std::make_move_iterator(filters.begin()), std::make_move_iterator(filters.end()));
  return RouteGroup(router_, JoinPaths(prefix_, relative), std::move(merged));
}

// The group's filters go in front of the route's chain, so the route's handler stays last, which
// is where RunChain buffers the body.
void RouteGroup::Handle(std::string_view method, std::string_view relative, HandlersChain chain,
                        BodyLimit body) const {
  HandlersChain merged = filters_;
  merged.insert(merged.end(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
  router_.Handle(method, JoinPaths(prefix_, relative), std::move(merged), body);
}

void RouteGroup::Any(std::string_view rel, HandlersChain chain, BodyLimit body) const {
  HandlersChain merged = filters_;
  merged.insert(merged.end(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
  router_.HandleAny(JoinPaths(prefix_, rel), std::move(merged), body);
}

Router::Router() : Router(Options{}) {}

// The access log is created only when a stream is given; without it ServeHTTP skips timing and
// logging. Each Router in debug mode prints the mode warning once.
Router::Router(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  if (options.access_log != nullptr) {
    impl_->access_log = std::make_unique<AccessLog>(options.access_log, options.access_log_delay);
  }
  if (!options.release_mode && options.debug_out != nullptr) {
    std::fputs(
        "[ORVENTA-debug] [WARNING] Running in \"debug\" mode. Set ORVENTA_ENV=production in production.\n\n",
        options.debug_out);
    std::fflush(options.debug_out);
  }
}

Router::~Router() = default;

RouteGroup Router::Group(std::string_view prefix, HandlersChain filters) {
  return RouteGroup(*this, std::string(prefix), std::move(filters));
}

// The debug listing counts filters and handler together. Insert works per method tree, so one path
// under two methods never conflicts.
void Router::Handle(std::string_view method, std::string_view path, HandlersChain chain, BodyLimit body) {
  if (method.empty()) RouteError(method, path, "empty method");
  if (chain.empty()) RouteError(method, path, "no handler");
  impl_->DebugRoute(method, path, chain.size());
  impl_->TreeFor(method).Insert(method, path, std::move(chain), body);
}

// The chain is copied into the tree of every method in AnyMethods(), then moved into the Any tree.
// A later Handle of one of those methods on the same path therefore aborts as registered twice.
// Methods outside the list reach these routes only through the Any fallback in Dispatch.
void Router::HandleAny(std::string_view path, HandlersChain chain, BodyLimit body) {
  if (chain.empty()) RouteError("ANY", path, "no handler");
  for (const std::string& m : AnyMethods()) Handle(m, path, chain, body);
  impl_->any.Insert("ANY", path, std::move(chain), body);
  impl_->has_any = true;
}

void Router::NoRoute(HandlerFunc fallback) { impl_->no_route = std::move(fallback); }

void Router::HandleInstant(std::string_view method, std::string_view path, HandlersChain chain, BodyLimit body) {
  // A path containing ':', '*' or '%' aborts, so each instant route is one literal path that
  // Instant compares byte for byte.
  if (path.find_first_of(":*%") != std::string_view::npos) RouteError(method, path, "an instant route has a fixed path");
  Handle(method, path, std::move(chain), body);
  impl_->instant.emplace_back(std::string(method), std::string(path));
}

bool Router::Instant(std::string_view method, std::string_view target) const {
  // Only the part before '?' is compared, by exact equality with the registered path.
  // "/healthz?x=1" matches "/healthz", but "/healthz/" does not. The list is scanned linearly.
  const std::string_view path = target.substr(0, target.find('?'));
  for (const auto& [m, p] : impl_->instant) {
    if (m == method && p == path) return true;
  }
  return false;
}

// Built on the first call and shared afterwards; HandleAny registers the methods in this order.
const std::vector<std::string>& Router::AnyMethods() {
  static const std::vector<std::string> kMethods = {"GET",     "POST",    "PUT",      "PATCH", "HEAD",      "OPTIONS",
                                                    "DELETE",  "CONNECT", "TRACE",    "PROPFIND", "PROPPATCH", "MKCOL",
                                                    "COPY",    "MOVE",    "LOCK",     "UNLOCK"};
  return kMethods;
}

void Router::ServeHTTP(Request& req, ResponseWriter& w) {
  // Timing starts before dispatch, so the latency covers the whole chain and any recovery.
  const auto start = std::chrono::steady_clock::now();
  // The path as requested; a fallback may rewrite the request's own.
  const std::string path = req.Path();
  {
    // The Context lives only in this block, so it is destroyed before the log line is built.
    Context c(req, w);
    try {
      // Both catch clauses run while the exception is still active, which lets Recover name its
      // type.
      impl_->Dispatch(c);
    } catch (const std::exception& e) {
      impl_->Recover(c, e.what());
    } catch (...) {
      impl_->Recover(c, "unknown exception");
    }
  }
  // The status comes from the writer and is 200 when nothing set one. The logged path is the copy
  // taken before dispatch, without the query.
  if (impl_->access_log == nullptr) return;
  const auto latency = std::chrono::steady_clock::now() - start;
  impl_->access_log->Add(AccessLogLine(w.StatusCode(), std::chrono::duration_cast<std::chrono::nanoseconds>(latency),
                                       req.ClientIP(), req.Method(), path));
}

// Writes the lines still held back by the access log delay.
void Router::FlushAccessLog() {
  if (impl_->access_log != nullptr) impl_->access_log->Flush();
}

}  // namespace orventa::http
