/*
 * Parses the value of a WebDAV If header into lists of conditions, using a small cursor over a
 * string_view. ifScanner skips whitespace before each peek, character or word, and cuts out text
 * up to a closing delimiter. parseList reads the conditions of one parenthesised list, and
 * parseDavIf walks optional "<url>" tags and "(" lists, stamping each list with the current tag. A
 * tag must be followed by at least one list, and once an untagged list has been seen no tag may
 * follow.
 */
#include "internal/webdav/if_header.h"

#include <optional>

namespace orventa::webdav {

namespace {

class ifScanner {
 public:
  explicit ifScanner(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (!s_.empty() && (s_.front() == ' ' || s_.front() == '\t' || s_.front() == '\r' || s_.front() == '\n')) {
      s_.remove_prefix(1);
    }
  }
  bool done() {
    skipSpace();
    return s_.empty();
  }
  char peek() {
    skipSpace();
    return s_.empty() ? '\0' : s_.front();
  }
  bool take(char ch) {
    if (peek() != ch) return false;
    s_.remove_prefix(1);
    return true;
  }
  // Consumes w only when it is an exact prefix after whitespace; nothing is consumed on a
  // mismatch.
  bool takeWord(std::string_view w) {
    skipSpace();
    if (!s_.starts_with(w)) return false;
    s_.remove_prefix(w.size());
    return true;
  }
  // Text up to (not including) end, which is consumed; nullopt when end
  // never comes.
  std::optional<std::string> until(char end) {
    // No whitespace is skipped here, so spaces inside the brackets stay part of the returned text.
    const std::size_t at = s_.find(end);
    if (at == std::string_view::npos) return std::nullopt;
    std::string out(s_.substr(0, at));
    s_.remove_prefix(at + 1);
    return out;
  }

 private:
  std::string_view s_;
};

// Called after '(' is consumed. Fails on an empty list, an unterminated or empty "<...>" or
// "[...]", or anything else where a condition should start; running out of input also fails, since
// peek then yields '\0'. For example, "(Not <DAV:no-lock>)" gives one negated state-token
// condition with value "DAV:no-lock".
Result<std::vector<davIfCondition>> parseList(ifScanner& sc) {
  std::vector<davIfCondition> conds;
  for (;;) {
    if (sc.take(')')) break;
    davIfCondition c;
    if (sc.takeWord("Not")) c.negated = true;
    if (sc.take('<')) {
      auto token = sc.until('>');
      if (!token || token->empty()) return Fail(ErrDavBadIf);
      c.value = std::move(*token);
    } else if (sc.take('[')) {
      auto tag = sc.until(']');
      if (!tag || tag->empty()) return Fail(ErrDavBadIf);
      c.etag = true;
      c.value = std::move(*tag);
    } else {
      return Fail(ErrDavBadIf);
    }
    conds.push_back(std::move(c));
  }
  if (conds.empty()) return Fail(ErrDavBadIf);
  return conds;
}

}  // namespace

Result<std::vector<davIfList>> parseDavIf(std::string_view header) {
  ifScanner sc(header);
  std::vector<davIfList> lists;
  bool tagged = false;
  bool untagged = false;
  std::string resource;
  bool haveTag = false;  // a tag waits for its first list
  // haveTag stays set from a tag until its first list, so two tags in a row, or a tag at the end,
  // fail.
  while (!sc.done()) {
    if (sc.take('<')) {
      if (untagged || haveTag) return Fail(ErrDavBadIf);
      auto url = sc.until('>');
      if (!url || url->empty()) return Fail(ErrDavBadIf);
      resource = std::move(*url);
      tagged = true;
      haveTag = true;
      continue;
    }
    if (!sc.take('(')) return Fail(ErrDavBadIf);
    // After a tag, later lists keep belonging to that tag's resource.
    if (!tagged) untagged = true;
    auto conds = parseList(sc);
    if (!conds) return Fail(conds.error());
    lists.push_back(davIfList{tagged ? resource : std::string(), std::move(*conds)});
    haveTag = false;
  }
  if (lists.empty() || haveTag) return Fail(ErrDavBadIf);
  return lists;
}

}  // namespace orventa::webdav
