/*
 * Checks the first JSON value of a body in one forward pass over a string view. It keeps only the
 * value's top-level kind and, for an object, its direct members. Run works as an iterative state
 * machine: a stack of 'o'/'a' markers stands in for recursion, each turn of the outer loop reads
 * one value at pos_, and the inner loop then takes commas and closing brackets until another value
 * is wanted or the stack is empty. String, Number, Literal and Key move pos_ forward and report
 * failures as Error values, with messages built by Invalid and QuoteChar.
 */
#include "internal/http/json_scan.h"

#include <utility>

#include "internal/http/utf8.h"

namespace orventa::http {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offending byte as the decoder shows it: 'x', '\n', '\x01', '\u0085'.
// A byte above 0x7f is shown as the Latin-1 character of that value.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = "'";
  switch (c) {
    case '\a': q += "\\a"; break;
    case '\b': q += "\\b"; break;
    case '\f': q += "\\f"; break;
    case '\n': q += "\\n"; break;
    case '\r': q += "\\r"; break;
    case '\t': q += "\\t"; break;
    case '\v': q += "\\v"; break;
    case '\\': q += "\\\\"; break;
    default:
      // DEL and the controls without a named escape print as \x and two hex digits, so byte 1
      // shows as '\x01'.
      if (c < 0x20 || c == 0x7f) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 0xF];
      } else if (c < 0x80) {
        q += static_cast<char>(c);
      } else if (c < 0xA1 || c == 0xAD) {
        q += "\\u00";
        q += kHex[c >> 4];
        q += kHex[c & 0xF];
      } else {
        AppendUTF8(q, c);
      }
  }
  q += "'";
  return q;
}

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  Result<JSONTopValue> Run() {
    SkipSpace();
    // Input that is empty or only white space gives "EOF", which is distinct from the "unexpected
    // EOF" of a value cut short.
    if (AtEnd()) return Fail("EOF");
    JSONTopValue top;
    std::vector<char> stack;  // open containers: 'o' or 'a'
    for (;;) {
      // A value starts here.
      if (AtEnd()) return UnexpectedEOF();
      const bool at_top = stack.empty();
      // Only values directly inside the outermost object are recorded. Key has already appended
      // the member such a value belongs to, so back() is the right one. Deeper in, or inside an
      // array, member is null and String and Number throw their text away.
      JSONMember* member = stack.size() == 1 && stack[0] == 'o' ? &top.members.back() : nullptr;
      const char c = s_[pos_];
      JSONKind kind;
      bool opened = false;
      Status st;
      switch (c) {
        case '{':
        case '[':
          // The check runs before the push, so at most kMaxJSONDepth containers can be open at
          // once.
          if (stack.size() >= kMaxJSONDepth) return Invalid(c, "exceeded max depth");
          kind = c == '{' ? JSONKind::kObject : JSONKind::kArray;
          stack.push_back(c == '{' ? 'o' : 'a');
          ++pos_;
          opened = true;
          break;
        case '"':
          kind = JSONKind::kString;
          st = String(member ? &member->text : nullptr);
          break;
        case 't':
          kind = JSONKind::kBool;
          st = Literal("true");
          if (member) member->boolean = true;
          break;
        case 'f':
          kind = JSONKind::kBool;
          st = Literal("false");
          break;
        case 'n':
          kind = JSONKind::kNull;
          st = Literal("null");
          break;
        default:
          // The first byte decides the type of the value, so a leading '+' or '.' is refused here.
          if (c != '-' && !IsDigit(c)) return Invalid(c, "looking for beginning of value");
          kind = JSONKind::kNumber;
          st = Number(member ? &member->text : nullptr);
      }
      if (!st) return std::unexpected(st.error());
      if (at_top) top.kind = kind;
      if (member) member->kind = kind;

      bool need_value = false;
      if (opened) {
        SkipSpace();
        if (AtEnd()) return UnexpectedEOF();
        // Right after an opening bracket, an immediate close ends an empty container. Otherwise an
        // object needs a key first and an array needs its first element.
        if (stack.back() == 'o') {
          if (s_[pos_] == '}') {
            ++pos_;
            stack.pop_back();
          } else {
            if (auto k = Key(stack, top); !k) return std::unexpected(k.error());
            need_value = true;
          }
        } else if (s_[pos_] == ']') {
          ++pos_;
          stack.pop_back();
        } else {
          need_value = true;
        }
      }

      // After a complete value: close containers until one wants more.
      while (!need_value) {
        // An empty stack means the top value is complete. Returning here leaves any bytes after it
        // unread.
        if (stack.empty()) return top;
        SkipSpace();
        if (AtEnd()) return UnexpectedEOF();
        const char d = s_[pos_];
        if (stack.back() == 'o') {
          if (d == ',') {
            ++pos_;
            SkipSpace();
            if (AtEnd()) return UnexpectedEOF();
            if (auto k = Key(stack, top); !k) return std::unexpected(k.error());
            need_value = true;
          } else if (d == '}') {
            ++pos_;
            stack.pop_back();
          } else {
            return Invalid(d, "after object key:value pair");
          }
        } else {
          if (d == ',') {
            ++pos_;
            SkipSpace();
            // Nothing is checked after the comma, so "[1,]" sends ']' to the value switch, where
            // it fails as not beginning a value.
            need_value = true;
          } else if (d == ']') {
            ++pos_;
            stack.pop_back();
          } else {
            return Invalid(d, "after array element");
          }
        }
      }
    }
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(s_[pos_])) ++pos_;
  }

  static std::unexpected<Error> Invalid(char c, std::string_view context) {
    std::string msg = "invalid character ";
    msg += QuoteChar(static_cast<unsigned char>(c));
    msg += ' ';
    msg += context;
    return Fail(std::move(msg));
  }
  static std::unexpected<Error> UnexpectedEOF() { return Fail("unexpected EOF"); }

  // An object key, the colon and the space before the value. A key of the
  // outermost object opens a new member.
  Status Key(const std::vector<char>& stack, JSONTopValue& top) {
    // Runs with pos_ past white space and not at the end. A stack of size 1 means the key belongs
    // to the outermost object, so a member is appended before its key is read into it.
    if (s_[pos_] != '"') return Invalid(s_[pos_], "looking for beginning of object key string");
    std::string* out = nullptr;
    if (stack.size() == 1) {
      top.members.emplace_back();
      out = &top.members.back().key;
    }
    if (auto st = String(out); !st) return st;
    SkipSpace();
    if (AtEnd()) return UnexpectedEOF();
    if (s_[pos_] != ':') return Invalid(s_[pos_], "after object key");
    ++pos_;
    SkipSpace();
    return Ok();
  }

  // Four hex digits at pos_, or -1 when they are not all there.
  int PeekHex4(std::size_t at) const {
    // Does not move pos_, so when the peek fails the following escape is read later as an escape
    // of its own.
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = HexValue(s_[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A string literal starting at the opening quote; its unescaped text goes
  // to out when given. Malformed UTF-8 and unpaired surrogates become U+FFFD.
  Status String(std::string* out) {
    ++pos_;
    for (;;) {
      if (AtEnd()) return UnexpectedEOF();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      // Raw bytes below 0x20 must be escaped inside a string, while DEL and high bytes may appear
      // as they are.
      if (c < 0x20) return Invalid(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return UnexpectedEOF();
        const char e = s_[pos_];
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': break;
          default: return Invalid(e, "in string escape code");
        }
        if (e != 'u') {
          if (out) *out += plain;
          ++pos_;
          continue;
        }
        ++pos_;
        char32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
          if (AtEnd()) return UnexpectedEOF();
          const int h = HexValue(s_[pos_]);
          if (h < 0) return Invalid(s_[pos_], "in \\u hexadecimal character escape");
          cp = cp * 16 + static_cast<char32_t>(h);
          ++pos_;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Only a high surrogate directly followed by an escaped low one
          // makes a character; the second escape is then consumed too.
          int low = -1;
          if (cp < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            low = PeekHex4(pos_ + 2);
          }
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            pos_ += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        if (out) AppendUTF8(*out, cp);
        continue;
      }
      if (c < 0x80) {
        if (out) *out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      char32_t cp = 0;
      const std::size_t n = DecodeUTF8(s_, pos_, &cp);
      // An invalid lead byte or sequence costs one byte and one U+FFFD, and scanning goes on from
      // the next byte.
      if (n == 0) {
        if (out) AppendUTF8(*out, 0xFFFD);
        ++pos_;
      } else {
        if (out) out->append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; its literal text goes
  // to out when given. The end of input right after a digit ends it.
  Status Number(std::string* out) {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      if (!IsDigit(s_[pos_])) return Invalid(s_[pos_], "in numeric literal");
    }
    // A leading zero takes no further digits. In "[01]" the '1' is then rejected as coming after
    // an array element, while at top level it is simply left unread.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      if (!IsDigit(s_[pos_])) return Invalid(s_[pos_], "after decimal point in numeric literal");
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      if (s_[pos_] == '+' || s_[pos_] == '-') {
        ++pos_;
        if (AtEnd()) return UnexpectedEOF();
      }
      if (!IsDigit(s_[pos_])) return Invalid(s_[pos_], "in exponent of numeric literal");
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    // start points at the sign when there is one, so for "-1.5e+3" out gets the whole literal
    // unchanged, not a converted value.
    if (out) out->assign(s_.substr(start, pos_ - start));
    return Ok();
  }

  Status Literal(std::string_view word) {
    // Index 0 was already matched by the switch in Run, so the comparison starts at 1. "tru" at
    // the end of input gives unexpected EOF, and "trux" names 'x' and the expected 'e'.
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return UnexpectedEOF();
      if (s_[pos_ + i] != word[i]) {
        std::string ctx = "in literal ";
        ctx += word;
        ctx += " (expecting '";
        ctx += word[i];
        ctx += "')";
        return Invalid(s_[pos_ + i], ctx);
      }
    }
    // The word is consumed only after every byte has matched. Whatever follows it, as in "truex",
    // is judged by the caller.
    pos_ += word.size();
    return Ok();
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

const char* JSONKindName(JSONKind kind) {
  switch (kind) {
    case JSONKind::kNull: return "null";
    case JSONKind::kBool: return "bool";
    case JSONKind::kNumber: return "number";
    case JSONKind::kString: return "string";
    case JSONKind::kArray: return "array";
    case JSONKind::kObject: return "object";
  }
  return "value";
}

// Each call scans with a new Scanner. The body only has to live through the call, because the
// result holds its own copies of keys and text.
Result<JSONTopValue> ScanJSONObject(std::string_view body) { return Scanner(body).Run(); }

}  // namespace orventa::http
