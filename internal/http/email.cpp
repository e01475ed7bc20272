/*
 * Decides whether text is a mail address by decoding it to code points and trying every '@' as the
 * split between local part and domain. The local part must pass DotAtom or Quoted, and the domain
 * must pass Domain. The first split that passes wins, so a quoted local part may itself hold '@',
 * as in "a@b"@x.com.
 */
#include "internal/http/email.h"

#include <cstddef>
#include <string>
#include <vector>

#include "internal/http/utf8.h"

namespace orventa::http {
namespace {

bool IsWide(char32_t c) {
  return (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFEF);
}
bool IsLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsWide(c); }
bool IsLetterOrDigit(char32_t c) { return IsLetter(c) || (c >= '0' && c <= '9'); }
bool IsAtext(char32_t c) {
  if (IsLetterOrDigit(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}
// Inside a quoted local part: anything but NUL and a bare line feed.
bool IsQuotedChar(char32_t c) { return (c >= 0x01 && c <= 0x7F && c != '\n') || IsWide(c); }

// Code points of s; false for malformed UTF-8.
bool Decode(std::string_view s, std::vector<char32_t>* out) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const std::size_t n = DecodeUTF8(s, i, &c);
    // A zero length from DecodeUTF8 marks malformed input.
    if (n == 0) return false;
    out->push_back(c);
    i += n;
  }
  return true;
}

using Span = std::vector<char32_t>;

bool DotAtom(const Span& s, std::size_t b, std::size_t e) {
  if (b == e) return false;
  // Starting as if after a dot rejects a leading dot. The same flag rejects "..", and at the end
  // it rejects a trailing dot.
  bool prev_dot = true;  // no leading dot
  for (std::size_t i = b; i < e; ++i) {
    if (s[i] == '.') {
      if (prev_dot) return false;
      prev_dot = true;
    } else if (IsAtext(s[i])) {
      prev_dot = false;
    } else {
      return false;
    }
  }
  return !prev_dot;
}

bool Quoted(const Span& s, std::size_t b, std::size_t e) {
  if (e - b < 2 || s[b] != '"' || s[e - 1] != '"') return false;
  for (std::size_t i = b + 1; i + 1 < e; ++i) {
    // A CR LF followed by space or tab is skipped as a unit, and the loop's increment then steps
    // over the space or tab.
    if (s[i] == '\r' && i + 2 < e && s[i + 1] == '\n' && (s[i + 2] == ' ' || s[i + 2] == '\t')) {
      i += 2;  // folded white space
      continue;
    }
    if (!IsQuotedChar(s[i])) return false;
  }
  return true;
}

// A label: edge characters from edge(), inner ones also "-", "." and "~".
template <typename Edge>
bool Label(const Span& s, std::size_t b, std::size_t e, Edge edge) {
  if (b == e || !edge(s[b]) || !edge(s[e - 1])) return false;
  for (std::size_t i = b + 1; i + 1 < e; ++i) {
    const char32_t c = s[i];
    if (!(IsLetterOrDigit(c) || c == '-' || c == '.' || c == '~')) return false;
  }
  return true;
}

// Tries each dot as the split between host labels and the top label. Because '.' is allowed inside
// a label, "mail.example.com" already passes at its first dot. The second pass drops one final
// dot, which lets "example.com." pass.
bool Domain(const Span& s, std::size_t b, std::size_t e) {
  for (int trailing = 0; trailing < 2; ++trailing) {
    std::size_t end = e;
    if (trailing == 1) {
      if (end == b || s[end - 1] != '.') break;
      --end;
    }
    // Some dot splits the host part from the top label.
    for (std::size_t dot = b; dot < end; ++dot) {
      if (s[dot] != '.') continue;
      if (Label(s, b, dot, IsLetterOrDigit) && Label(s, dot + 1, end, IsLetter)) return true;
    }
  }
  return false;
}

}  // namespace

bool IsEmailAddress(std::string_view text) {
  Span s;
  if (!Decode(text, &s)) return false;
  for (std::size_t at = 0; at < s.size(); ++at) {
    if (s[at] != '@') continue;
    if ((DotAtom(s, 0, at) || Quoted(s, 0, at)) && Domain(s, at + 1, s.size())) return true;
  }
  return false;
}

}  // namespace orventa::http
