#include "xnet/inet/url.h"

#include "base/text.h"

namespace zq::xnet::inet {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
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
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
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

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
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
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return base::Error("invalid character " + base::Quote(s.substr(i, 1)) + " in host name");
    }
    i++;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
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
      if (c == ' ' && mode == Mode::kQueryComponent) {
        out += '+';
      } else {
        out += '%';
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
        continue;
      case '%':
        continue;  // checked by Unescape
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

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
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Error("missing ']' in host");
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return base::Error("invalid port " + base::Quote(colon_port) + " after host");
    }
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
  u.host = *host;
  if (at == std::string_view::npos) return base::Error();
  std::string_view info = authority.substr(0, at);
  if (!ValidUserinfo(info)) return base::Error("net/url: invalid userinfo");
  Userinfo ui;
  size_t colon = info.find(':');
  auto name = Unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!name.ok()) return name.error();
  ui.username = *name;
  if (colon != std::string_view::npos) {
    auto pw = Unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!pw.ok()) return pw.error();
    ui.password = *pw;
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
  u.raw_path = escaped == p ? std::string() : std::string(p);
  return base::Error();
}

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
    if (end == std::string_view::npos || end + 1 != colon) return "";
  }
  std::string_view port = h.substr(colon + 1);
  return ValidOptionalPort(h.substr(colon)) ? std::string(port) : "";
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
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
      out += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, Mode::kFragment);
  return out;
}

base::Result<URL> ParseURL(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view main = text.substr(0, hash);
  URL u;
  if (auto err = Parse(main, u)) {
    return base::Error("parse " + base::Quote(RedactURLText(main)) + ": " + err.text());
  }
  if (hash != std::string_view::npos) {
    auto frag = Unescape(text.substr(hash + 1), Mode::kFragment);
    if (!frag.ok()) return base::Error("parse " + base::Quote(RedactURLText(text)) + ": " + frag.error().text());
    u.fragment = *frag;
  }
  return u;
}

std::string RedactURLText(std::string_view text) {
  size_t start = text.find("//");
  if (start == std::string_view::npos) return std::string(text);
  start += 2;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view authority = text.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += "xxxxx";
  out += text.substr(start + at);
  return out;
}

}  // namespace zq::xnet::inet
