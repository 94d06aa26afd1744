/*
 * Takes URL texts apart into decoded fields and puts them together again. ParseURL cuts off the
 * fragment, then Parse strips the query and hands the authority and path to their own helpers,
 * while String, RequestURI and EscapedPath go the other way. The escaping rules differ by part, so
 * a Mode value travels with the text into Escape and Unescape. Parse failures pass through
 * ParseError, which blanks the password in both the quoted URL and the cause.
 */
#include "xnet/inet/url.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace zq::xnet::inet {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Does no checking of its own: the character must have passed IsHex, as Unescape ensures in its
// first loop.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Decides for one byte whether it must be written as %XX in the given part. Bytes from 0x80 up
// match none of the lists and are escaped in all modes.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      // The colon and brackets stay as they are so that "[::1]:80" survives as a host.
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // Of these characters a path escapes just '?', which would otherwise start the query.
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        // These four would be taken for the end of the name, of the password or of the whole
        // authority.
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        // Host and zone get here with '/', '?' or '@', and fall through to the final return, which
        // escapes them.
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

// Works in two passes: the first checks the whole text, so the second can decode without tests and
// a failure yields no partial output.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Catches a cut-off escape too: in "a%4" the '%' is at 1, and 1 + 2 reaches the size 3. The
      // error then quotes "%4", as substr stops at the end.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Error("invalid URL escape " + base::Quote(s.substr(i, 3)));
      }
      // In a host only "%25" (the zone's '%') may be escaped below 0x80.
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return base::Error("invalid URL escape " + base::Quote(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Raw bytes from 0x80 up are let through, so a host may hold unescaped UTF-8, while a space is
    // refused.
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return base::Error("invalid character " + base::Quote(s.substr(i, 1)) + " in host name");
    }
    i++;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // "%2F" gives 2 << 4 | 15 = 47, which is '/'.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // Skips the two digits; the loop's own step moves past the '%'.
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      // The counterpart of Unescape, which turns '+' back into a space in this mode and in no
      // other.
      if (c == ' ' && mode == Mode::kQueryComponent) {
        out += '+';
      } else {
        out += '%';
        // The digits are upper case, so a path written with "%2f" does not come back the same from
        // Escape; SetPath relies on noticing that.
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether `s` is a valid escaped path as written (sub-delims and ':' '@'
// kept, '%' only before two hex digits).
bool ValidEncoded(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']':
        // The listed characters pass even where Escape would encode them, such as '[' or '!', so
        // that a path keeps the spelling it came with.
        continue;
      case '%':
        continue;  // checked by Unescape
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Expects the colon along with the digits: "", ":" and ":80" are valid, "80" is not. The size of
// the number is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      // '@' is allowed because the authority is split at its last '@', which leaves earlier ones
      // in the user information.
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last ']' ends the address, and what follows may be nothing but a port.
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Error("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::Error("invalid port " + base::Quote(colon_port) + " after host");
    }
    // The zone is decoded apart because it may hold escapes that a host may not. "[::1%25lo]:80"
    // is cut into "[::1", "%25lo" and "]:80" and gives "[::1%lo]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1.ok()) return h1.error();
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2.ok()) return h2.error();
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3.ok()) return h3.error();
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    // Everything from the last colon must be a port, so "a:b" fails here.
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return base::Error("invalid port " + base::Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

base::Error ParseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host.ok()) return host.error();
  // Stored before the user information is checked, so a failure can leave the URL half filled;
  // ParseURL then returns the error and drops it.
  u.host = *host;
  if (at == std::string_view::npos) return base::Error();
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return base::Error("net/url: invalid userinfo");
  Userinfo ui;
  // The first colon separates the two, so "a:b:c" is user "a" with password "b:c".
  size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!name.ok()) return name.error();
  ui.username = *name;
  if (colon != std::string_view::npos) {
    auto pw = Unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!pw.ok()) return pw.error();
    ui.password = *pw;
    // Tells "user:" with an empty password from "user" with none, so String can write the colon
    // back.
    ui.has_password = true;
  }
  u.user = ui;
  return base::Error();
}

base::Error SetPath(std::string_view p, URL& u) {
  auto path = Unescape(p, Mode::kPath);
  if (!path.ok()) return path.error();
  u.path = *path;
  std::string escaped = Escape(u.path, Mode::kPath);
  // The written form is kept only when escaping would not reproduce it. "/a%20b" decodes and
  // escapes to itself, so raw_path stays empty; "/a%2Fb" decodes to "/a/b", so the original is
  // kept.
  u.raw_path = escaped == p ? std::string() : std::string(p);
  return base::Error();
}

// Takes the text without its fragment. The query is removed before the authority and path are
// looked at, so a '/' or ':' inside it cannot mislead them.
base::Error Parse(std::string_view raw, URL& u) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return base::Error("net/url: invalid control character in URL");
  }
  if (raw == "*") {
    u.path = "*";
    return base::Error();
  }
  std::string_view rest = raw;
  // The scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A text starting with a digit or one of these signs has no scheme; all of it is then
      // treated as a relative reference.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      u.scheme = base::ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (!rest.empty() && rest.back() == '?' && q == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // With a scheme but no leading slash the remainder is kept undecoded: "mailto:joe" has the
      // opaque part "joe".
      u.opaque = std::string(rest);
      return base::Error();
    }
    // A relative reference may not hold ':' in its first segment; this keeps
    // "host:port" from passing for a path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return base::Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = std::string_view();
    size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto err = ParseAuthority(authority, u)) return err;
  }
  return SetPath(rest, u);
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    // Drops the brackets and whatever follows them: "[::1]:80" gives "::1".
    return std::string(end == std::string_view::npos ? h.substr(1) : h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    // The last colon counts only right after the bracket. In "[::1]" it is at 2 and the bracket at
    // 4, so it belongs to the address and there is no port.
    if (end == std::string_view::npos || end + 1 != colon) return "";
  }
  std::string_view port = h.substr(colon + 1);
  return ValidOptionalPort(h.substr(colon)) ? std::string(port) : "";
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    // raw_path is used only while it still decodes to path, so a change to path alone is not
    // hidden by an old spelling.
    if (p.ok() && *p == path) return raw_path;
  }
  // Escape would write this as "%2A".
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.rfind("//", 0) == 0) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

std::string URL::String(bool redact) const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += Escape(user->username, Mode::kUserPassword);
        if (user->has_password) out += ":" + (redact ? std::string("xxxxx") : Escape(user->password, Mode::kUserPassword));
        out += "@";
      }
      // Turns the bare '%' of a decoded zone into "%25" again, as ParseHost expects it.
      out += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    // Without the slash, host "h" and path "a" would run together into "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

namespace {

// Where the password of a URL text lies, if it has one. A text that does not
// parse may hold a password with a '/', '?' or '#' in it, so the user
// information is taken to end at the last '@' of the text: in error texts a
// little too much hidden is better than a secret shown.
struct PasswordSpan {
  // Half open: begin is just after the colon, and end is the index of the '@'.
  size_t begin = 0;
  size_t end = 0;
};

std::optional<PasswordSpan> FindPassword(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return std::nullopt;
  start += 2;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  size_t colon = text.find(':', start);
  // A colon after the '@' introduces a port, not a password.
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return PasswordSpan{colon + 1, at};
}

// The cause of a parse failure quotes the bytes it stumbled on; those that
// are a piece of the password are hidden too.
std::string HideInCause(std::string_view cause, std::string_view password) {
  std::string out;
  size_t i = 0;
  while (i < cause.size()) {
    size_t open = cause.find('"', i);
    if (open == std::string_view::npos) break;
    // The scan for the closing quote steps over backslash pairs, so an escaped quote inside the
    // quoted text does not end it.
    size_t close = open + 1;
    while (close < cause.size() && cause[close] != '"') close += cause[close] == '\\' ? 2 : 1;
    if (close >= cause.size()) break;
    std::string_view quoted = cause.substr(open + 1, close - open - 1);
    std::string_view piece = quoted.substr(!quoted.empty() && quoted[0] == ':' ? 1 : 0);
    out += cause.substr(i, open + 1 - i);
    // The empty test matters because find reports a match for an empty string in any password.
    if (!piece.empty() && password.find(piece) != std::string_view::npos) {
      out += quoted.substr(0, quoted.size() - piece.size());
      out += "xxxxx";
    } else {
      out += quoted;
    }
    out += '"';
    i = close + 1;
  }
  out += cause.substr(std::min(i, cause.size()));
  return out;
}

// The error of a text that does not parse. Like the parser, it quotes the
// text before any '#', unless the password runs on past that '#'.
base::Error ParseError(std::string_view text, std::string_view before_hash, const base::Error& cause) {
  auto pw = FindPassword(text);
  if (!pw) return base::Error("parse " + base::Quote(before_hash) + ": " + cause.text());
  std::string_view shown = pw->end <= before_hash.size() ? before_hash : text;
  std::string redacted(shown.substr(0, pw->begin));
  redacted += "xxxxx";
  redacted += shown.substr(pw->end);
  std::string_view password = text.substr(pw->begin, pw->end - pw->begin);
  return base::Error("parse " + base::Quote(redacted) + ": " + HideInCause(cause.text(), password));
}

}  // namespace

base::Result<URL> ParseURL(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  URL u;
  // Goes first, so when both the main part and the fragment are bad, the main part's error is
  // reported.
  if (auto err = Parse(main, u)) return ParseError(text, main, err);
  if (hash != std::string_view::npos) {
    auto frag = Unescape(text.substr(hash + 1), Mode::kFragment);
    // The fault lies behind the '#', so the whole text is passed as the part to quote.
    if (!frag.ok()) return ParseError(text, text, frag.error());
    u.fragment = *frag;
  }
  return u;
}

// Does not need a URL that parses. A text in which no password is found comes back unchanged, and
// an empty password is still replaced by the mask.
std::string RedactURLText(std::string_view text) {
  auto pw = FindPassword(text);
  if (!pw) return std::string(text);
  std::string out(text.substr(0, pw->begin));
  out += "xxxxx";
  out += text.substr(pw->end);
  return out;
}

}  // namespace zq::xnet::inet
