/*
 * Maps file extensions to media types and reads and writes media types with parameters. The
 * extension table is built once per process: built-in entries come first, then /etc/mime.types
 * fills in any extension they lack. ParseMediaType lowers the type and parameter names and then
 * reads parameters one by one with ConsumeParam and ConsumeValue. Parameters whose names contain
 * "*" are set aside and joined or decoded after the whole value is read. FormatMediaType does the
 * reverse, choosing a token, a quoted string or the percent-encoded form for each value.
 */
#include "internal/http/mime.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>

namespace orventa::http {
namespace {

// Upper-case digits for the %XX escapes written by FormatMediaType.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Lowers ASCII letters only; bytes 0x80 and above pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

// Printable ASCII other than space, DEL and the separators above.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

// An empty string is not a token, so FormatMediaType rejects an empty type or attribute and quotes
// an empty value ("filename=\"\"").
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Text types are served as UTF-8 unless the table says otherwise.
std::string WithCharset(std::string type) {
  // The "text/" test is case-sensitive on the type as given, while the charset test lowers it
  // first, so an existing "Charset=" is left alone. For example, "text/x-foo" becomes "text/x-foo;
  // charset=utf-8".
  if (type.starts_with("text/") && Lower(type).find("charset") == std::string::npos) type += "; charset=utf-8";
  return type;
}

using Table = std::unordered_map<std::string, std::string>;

Table BuildTable() {
  Table t = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      // Media a player must recognise even on a system without a type
      // registry.
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".flac", "audio/flac"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // Lines "type ext1 ext2 ..."; "#" starts a comment. The first entry for
  // an extension wins, and the built-in ones above come first.
  std::ifstream in("/etc/mime.types");
  std::string line;
  // When the file is missing or unreadable, getline fails at once and only the built-in entries
  // remain.
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string type;
    // A blank or comment-only line has no type and is skipped. A type with no extensions adds
    // nothing.
    if (!(fields >> type)) continue;
    std::string ext;
    while (fields >> ext) t.try_emplace("." + Lower(ext), WithCharset(type));
  }
  return t;
}

const Table& MimeTable() {
  // A function-local static: it is built on the first lookup, with initialization that is safe
  // across threads, and the file is read only once per process.
  static const Table table = BuildTable();
  return table;
}

// Splits a token off the front of v.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  // The token is empty when v starts with a non-token character; rest is then v unchanged.
  std::size_t i = 0;
  while (i < v.size() && IsTokenChar(v[i])) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string at the front of v; ok false when there is
// none. Inside quotes a backslash escapes a special character; a backslash
// before anything else is kept (file paths sent unescaped).
struct Consumed {
  bool ok = false;
  std::string value;
  std::string_view rest;
};
// An unterminated quote or a CR or LF inside quotes gives ok false. For example, "\"C:\\dir\""
// keeps both backslashes because 'd' is not a separator, while "\"q\\\"x\"" yields q"x.
Consumed ConsumeValue(std::string_view v) {
  if (v.empty()) return {};
  if (v[0] != '"') {
    auto [tok, rest] = ConsumeToken(v);
    if (tok.empty()) return {};
    return {true, std::string(tok), rest};
  }
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return {true, std::move(out), v.substr(i + 1)};
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    if (c == '\r' || c == '\n') return {};
    out += c;
  }
  return {};
}

struct Param {
  bool ok = false;
  std::string key;
  std::string value;
  std::string_view rest;
};
// Reads one "; key = value" with optional spaces around each piece. The key is lowered and the
// value keeps its case, so "; BOUNDARY=\"a b:c\"" gives key "boundary" and value "a b:c".
Param ConsumeParam(std::string_view v) {
  std::string_view rest = TrimLeft(v);
  if (rest.empty() || rest[0] != ';') return {};
  rest = TrimLeft(rest.substr(1));
  auto [key, after_key] = ConsumeToken(rest);
  if (key.empty()) return {};
  rest = TrimLeft(after_key);
  if (rest.empty() || rest[0] != '=') return {};
  rest = TrimLeft(rest.substr(1));
  Consumed val = ConsumeValue(rest);
  if (!val.ok) return {};
  return {true, Lower(key), std::move(val.value), val.rest};
}

// Only "%XX" escapes are decoded, and "+" stays a literal. One short or non-hex escape fails the
// whole string, so "bad%zz" gives nullopt.
std::optional<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // When i + 2 equals the size, the second hex digit is missing; "%4" at the end fails here.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex(s[i + 1]);
    const int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded, with charset utf-8 or us-ascii.
std::optional<std::string> Decode2231(std::string_view s) {
  // There must be exactly two quotes, and the language between them is ignored. "UTF-8''x.txt"
  // gives charset "utf-8" and the text "x.txt", so a quote in the text itself must arrive
  // percent-encoded.
  const auto q1 = s.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = s.find('\'', q1 + 1);
  if (q2 == std::string_view::npos || s.find('\'', q2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string charset = Lower(s.substr(0, q1));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return PercentUnescape(s.substr(q2 + 1));
}

// A lone token with no slash passes, which lets dispositions such as "form-data" through. "text/"
// and "/plain" fail, and so does "text/plain extra", because the space ends the subtype token and
// leaves rest2 non-empty.
Status CheckType(std::string_view s) {
  auto [typ, rest] = ConsumeToken(s);
  if (typ.empty()) return Fail("mime: no media type");
  if (rest.empty()) return Ok();
  if (rest[0] != '/') return Fail("mime: expected slash after first token");
  auto [sub, rest2] = ConsumeToken(rest.substr(1));
  if (sub.empty()) return Fail("mime: expected token after slash");
  if (!rest2.empty()) return Fail("mime: unexpected content after media subtype");
  return Ok();
}

}  // namespace

std::string_view Ext(std::string_view name) {
  // The scan runs backwards and stops at the first "/", so a dot in a directory name never counts.
  // "trailing." gives "." and "dir.d/file" gives empty.
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const Table& t = MimeTable();
  // The key is lowered, so ".JPG" finds ".jpg". A bare "." has no entry and gives empty.
  const auto it = t.find(Lower(ext));
  return it == t.end() ? std::string() : it->second;
}

std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params) {
  std::string out;
  if (const auto slash = type.find('/'); slash == std::string_view::npos) {
    if (!IsToken(type)) return {};
    out = Lower(type);
  } else {
    const auto major = type.substr(0, slash);
    const auto sub = type.substr(slash + 1);
    if (!IsToken(major) || !IsToken(sub)) return {};
    out = Lower(major) + "/" + Lower(sub);
  }
  // params is a std::map, so attributes come out in alphabetical order whatever order the caller
  // built it in.
  for (const auto& [attr, value] : params) {
    if (!IsToken(attr)) return {};
    out += "; ";
    out += Lower(attr);
    bool extended = false;
    for (const char c : value) {
      const auto u = static_cast<unsigned char>(c);
      // Any control byte other than tab, or any byte from 0x7f up, forces the extended form. Tabs
      // can still go in a quoted string.
      if ((u < 0x20 || u > 0x7e) && c != '\t') extended = true;
    }
    if (extended) {
      out += "*=utf-8''";
      for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Space, "*", quote, "%" and every separator are escaped here too, so a byte 0xC3 becomes
        // "%C3" and a space becomes "%20".
        if (u <= 0x20 || u >= 0x7f || c == '*' || c == '\'' || c == '%' || IsTSpecial(c)) {
          out += '%';
          out += kUpperHex[u >> 4];
          out += kUpperHex[u & 0xF];
        } else {
          out += c;
        }
      }
    } else if (IsToken(value)) {
      out += '=';
      out += value;
    } else {
      out += "=\"";
      for (const char c : value) {
        // In the quoted form only the quote and the backslash need a backslash, matching what
        // ConsumeValue undoes.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

Result<MediaType> ParseMediaType(std::string_view v) {
  // When there is no ';', semi is npos and base is all of v.
  const auto semi = v.find(';');
  const std::string_view base = v.substr(0, semi);
  MediaType mt;
  mt.type = std::string(Trim(Lower(base)));
  if (auto st = CheckType(mt.type); !st) return std::unexpected(st.error());

  // Parameters with a "*" in their name (RFC 2231) are gathered by base
  // name and put together at the end.
  std::map<std::string, std::map<std::string, std::string>> pieces;
  // rest starts at the first ';', or is empty when there are no parameters.
  std::string_view rest = v.substr(base.size());
  for (;;) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    Param p = ConsumeParam(rest);
    if (!p.ok) {
      // Covers both "text/plain;" and "charset=utf-8 ;", which leave only a semicolon and spaces.
      if (Trim(rest) == ";") break;  // a trailing semicolon is harmless
      return Fail("mime: invalid media parameter");
    }
    std::map<std::string, std::string>* target = &mt.params;
    // Starred keys keep their full name inside the group for their base name; for example,
    // "filename*0" goes to pieces["filename"]["filename*0"].
    if (const auto star = p.key.find('*'); star != std::string::npos) target = &pieces[p.key.substr(0, star)];
    // Repeating a name with the same value is accepted; only a different value fails.
    if (auto it = target->find(p.key); it != target->end() && it->second != p.value) {
      return Fail("mime: duplicate parameter name");
    }
    (*target)[p.key] = std::move(p.value);
    rest = p.rest;
  }

  for (const auto& [key, parts] : pieces) {
    // A "key*" value takes precedence over any numbered pieces and overwrites a plain "key="
    // already stored. If it cannot be decoded, any plain value stays and otherwise the parameter
    // is dropped.
    if (auto it = parts.find(key + "*"); it != parts.end()) {
      if (auto dec = Decode2231(it->second)) mt.params[key] = std::move(*dec);
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces are numbered from 0 with no gaps, and the first missing number ends the join. So
    // "filename*0=\"long \"; filename*1=name.txt" gives "long name.txt".
    for (int n = 0;; ++n) {
      const std::string simple = key + "*" + std::to_string(n);
      if (auto it = parts.find(simple); it != parts.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto enc = parts.find(simple + "*");
      if (enc == parts.end()) break;
      valid = true;
      // Only piece 0 carries the charset'language' prefix; later encoded pieces are plain
      // percent-encoding. A piece that fails to decode is left out while the rest are still
      // joined.
      if (n == 0) {
        if (auto dec = Decode2231(enc->second)) joined += *dec;
      } else if (auto dec = PercentUnescape(enc->second)) {
        joined += *dec;
      }
    }
    if (valid) mt.params[key] = std::move(joined);
  }
  return mt;
}

}  // namespace orventa::http
