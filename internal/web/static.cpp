#include "internal/web/static.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/http/content.h"
#include "internal/http/headers.h"
#include "internal/http/path_util.h"
#include "internal/http/redirect.h"

namespace orventa::web {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

// The client loads its scripts and style sheets from this server only and
// sets styles through the DOM, never by inline markup; images in notes may
// come from anywhere over https (the client keeps them behind a button) or
// from data: and blob: addresses. No page of it may be framed.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob: https:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

void SetPageHeaders(http::ResponseWriter& w) {
  w.Header().Set("Content-Security-Policy", kContentSecurityPolicy);
  w.Header().Set("X-Frame-Options", "DENY");
}

// Redirects to path (decoded), keeping the query.
void Redirect(http::Request& req, http::ResponseWriter& w, std::string_view path) {
  std::string url = http::PathEscape(path);
  if (!req.RawQuery().empty()) {
    url += '?';
    url += req.RawQuery();
  }
  http::WriteRedirect(req, w, 301, url);
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

void ListFolder(const Tree& tree, std::string_view name, const Tree::Node& dir, http::ResponseWriter& w) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& child : dir.children) {
    std::string path = name == "." ? child : std::string(name) + "/" + child;
    const Tree::Node* node = tree.Open(path);
    std::string shown = child;
    if (node != nullptr && node->dir) shown += '/';
    std::string href = http::PathEscape(shown);
    // A name like "a:b" must not read as a URL scheme.
    if (href.find(':') < href.find('/')) href = "./" + href;
    body += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(shown) + "</a>\n";
  }
  body += "</pre>\n";
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// How much the client accepts a content coding: the q value of its entry
// in Accept-Encoding, else that of "*", else 0.
double AcceptsCoding(std::string_view header, std::string_view coding) {
  double star = 0;
  bool named = false;
  double q_named = 0;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const std::size_t semi = item.find(';');
    std::string_view token = Trim(item.substr(0, semi));
    double q = 1;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      while (!params.empty()) {
        const std::size_t next = params.find(';');
        std::string_view param = Trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          const std::string v(Trim(param.substr(2)));
          char* end = nullptr;
          q = std::strtod(v.c_str(), &end);
          if (v.empty() || end != v.c_str() + v.size() || !(q >= 0 && q <= 1)) q = 0;
        }
      }
    }
    if (http::EqualFold(token, coding)) {
      named = true;
      q_named = std::max(q_named, q);
    } else if (token == "*") {
      star = std::max(star, q);
    }
  }
  return named ? q_named : star;
}

void ServeFileNode(http::Request& req, http::ResponseWriter& w, std::string_view name, const Tree::Node& file) {
  std::string_view data = file.data;
  if (!file.brotli.empty() || !file.gzip.empty()) {
    // The answer depends on Accept-Encoding; a range is always of the
    // plain content.
    w.Header().Set("Vary", "Accept-Encoding");
    const auto accept = req.Header("Accept-Encoding");
    if (accept && !req.Header("Range")) {
      const double br = file.brotli.empty() ? 0 : AcceptsCoding(*accept, "br");
      const double gz = file.gzip.empty() ? 0 : AcceptsCoding(*accept, "gzip");
      if (br > 0 && br >= gz) {
        w.Header().Set("Content-Encoding", "br");
        data = file.brotli;
      } else if (gz > 0) {
        w.Header().Set("Content-Encoding", "gzip");
        data = file.gzip;
      }
    }
  }
  // The content server leaves the length of an encoded answer open; this
  // one is known.
  if (w.Header().Has("Content-Encoding")) w.Header().Set("Content-Length", std::to_string(data.size()));
  http::MemorySource src(data);
  // Compiled-in files carry no modification time.
  http::ServeContent(req, w, name, 0, src);
}

}  // namespace

void ServeStatic(const Tree& tree, http::Request& req, http::ResponseWriter& w) {
  SetPageHeaders(w);
  std::string upath = req.Path();
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');

  // ".../index.html" is only ever served under its folder's path.
  if (upath.ends_with(kIndexPage)) {
    Redirect(req, w, upath.substr(0, upath.size() - kIndexPage.size() + 1));
    return;
  }

  std::string clean = http::CleanPath(upath);  // "/" or "/a/b"
  std::string name = clean == "/" ? "." : clean.substr(1);
  const Tree::Node* node = tree.Open(name);
  if (node == nullptr) {
    http::TextError(w, 404, "404 page not found");
    return;
  }

  if (node->dir) {
    if (!upath.ends_with('/')) {
      Redirect(req, w, upath + "/");
      return;
    }
    std::string index_name = name == "." ? "index.html" : name + "/index.html";
    const Tree::Node* index = tree.Open(index_name);
    if (index != nullptr && !index->dir) {
      ServeFileNode(req, w, "index.html", *index);
      return;
    }
    ListFolder(tree, name, *node, w);
    return;
  }

  if (upath.ends_with('/')) {
    std::string trimmed = upath;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    Redirect(req, w, trimmed);
    return;
  }
  std::size_t slash = name.rfind('/');
  ServeFileNode(req, w, slash == std::string::npos ? name : std::string_view(name).substr(slash + 1), *node);
}

}  // namespace orventa::web
