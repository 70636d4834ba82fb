/*
 * Splits a URL text into scheme, host and opaque part and refuses malformed ones, without decoding
 * any escapes. parseURL cuts pieces off in a fixed order: fragment, scheme, query, then authority,
 * each from what the earlier cuts left. The host goes through parseHost, which checks the port and
 * the characters and returns the text as written. Path, fragment and userinfo are checked but not
 * stored, and the query is dropped. Hostname later strips port and brackets from the stored host,
 * using the same port rule as parseHost.
 */
#include "config/url.h"

#include "base/format.h"

namespace tavik::config {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked isHex first, because anything that is not a digit or a to f is
// treated as A to F.
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// ":digits" or empty.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  // A lone ":" passes, as there is no character to refuse.
  for (char c : p.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Characters that may stand unescaped in a host.
bool hostChar(unsigned char c) {
  // Non-ASCII bytes pass, so a UTF-8 host name can be written unescaped.
  if (c >= 0x80) return true;
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

// Percent escapes must be complete; in a host only escapes of non-ASCII bytes
// (and "%25") are allowed and every other byte must be a host character.
Status checkEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two characters must follow the percent sign. In "%4" the index i + 2 equals the size, so
      // it is refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        std::string_view esc = s.substr(i, 3);
        return Fail(Errorf("invalid URL escape {}", Quote(esc)));
      }
      // A first hex digit below 8 means an ASCII byte: "%41" is refused in a host, "%C3" is
      // allowed.
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      // Together with the loop's own step this skips the whole three-character escape.
      i += 2;
      continue;
    }
    if (host && !hostChar(static_cast<unsigned char>(s[i]))) {
      return Fail(Errorf("invalid character {} in host name", Quote(s.substr(i, 1))));
    }
  }
  return Ok();
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so only what follows the last bracket is
    // tested as a port: ":80" in "[::1]:80".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return Fail(Errorf("invalid port {} after host", Quote(colonPort)));
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return Fail(Errorf("invalid port {} after host", Quote(colonPort)));
  }
  TAVIK_TRY(checkEscapes(host, true));
  return std::string(host);
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::string URL::Hostname() const {
  // "[::1]:80" loses ":80" and then its brackets, leaving "::1". In "[::1]" the last colon starts
  // ":1]", which is no port, so only the brackets go.
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

Result<URL> parseURL(std::string_view raw) {
  std::string_view rest = raw, frag;
  // The fragment goes first so that a '?', '/' or ':' inside it is not taken for a delimiter.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
  }
  URL u;
  // Scheme: a letter, then letters, digits, '+', '-' or '.', up to a colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  // Done before the authority is sought, so a slash or '@' in the query cannot shift the host.
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  // With a scheme but no slash after it, as in "mailto:a@b", the rest is kept whole as opaque and
  // no host is set.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      TAVIK_TRY(checkEscapes(frag, false));
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    std::string_view path;
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' separates the userinfo, so in "a@b@host" the host is "host".
    size_t at = authority.rfind('@');
    TAVIK_ASSIGN(u.host, parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
    if (at != std::string_view::npos && !validUserinfo(authority.substr(0, at))) {
      return Fail("net/url: invalid userinfo");
    }
    rest = path;
  }
  TAVIK_TRY(checkEscapes(rest, false));
  TAVIK_TRY(checkEscapes(frag, false));
  return u;
}

}  // namespace tavik::config
