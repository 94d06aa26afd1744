#include "base/json.h"

#include <cmath>

#include "base/codec.h"
#include "base/text.h"

namespace zq::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, uint32_t cp) {
  out += "\\u";
  for (int i = 3; i >= 0; --i) out += kHex[(cp >> (4 * i)) & 15];
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool html) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain = c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: AppendU(out, c);
      }
      ++i;
      start = i;
      continue;
    }
    int32_t cp = 0;
    size_t n = static_cast<size_t>(DecodeRune(s, i, cp));
    if (cp < 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s, start, i - start);
      AppendU(out, static_cast<uint32_t>(cp));
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

Result<std::string> FloatText(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Error("json: unsupported value: " + FormatFloat(v));
  }
  double a = std::fabs(v);
  char fmt = 'f';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  std::string s = FormatFloat(v, fmt, -1);
  if (fmt == 'e') {
    // e-07 -> e-7
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  Separate();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}

Writer& Writer::Float(double v) {
  Separate();
  auto t = FloatText(v);
  if (!t.ok()) {
    SetError(t.error());
    out_ += "null";
  } else {
    out_ += t.value();
  }
  return *this;
}

Writer& Writer::Bytes(std::string_view raw) {
  Separate();
  out_ += '"';
  out_ += Base64Encode(raw);
  out_ += '"';
  return *this;
}

Writer& Writer::QuotedUint(uint64_t v) {
  Separate();
  out_ += '"';
  out_ += std::to_string(v);
  out_ += '"';
  return *this;
}

Writer& Writer::QuotedInt(int64_t v) {
  Separate();
  out_ += '"';
  out_ += std::to_string(v);
  out_ += '"';
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  Separate();
  auto c = Compact(json);
  if (!c.ok()) {
    SetError(c.error());
    out_ += "null";
  } else {
    out_ += c.value();
  }
  return *this;
}

Result<std::string> Compact(std::string_view text) {
  if (!nlohmann::json::accept(text.begin(), text.end())) {
    return Error("json: invalid raw JSON " + Quote(text.substr(0, 40)));
  }
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        out += c;
        if (i + 1 < text.size()) out += text[++i];
        continue;
      }
      if (c == '"') in_string = false;
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

Result<uint64_t> ReadUint64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_string()) {
    auto r = ParseUint(v.get_ref<const std::string&>(), 10, 64);
    if (r.ok()) return r.value();
    return Error("json: invalid use of ,string struct tag, trying to unmarshal " +
                 Quote(v.get_ref<const std::string&>()) + " into uint64");
  }
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into uint64");
}

namespace detail {

Error KindError(const nlohmann::json& j, const char* want) {
  return Error(std::string("json: cannot read ") + j.type_name() + " as " + want);
}

Error ReadBytes(const nlohmann::json& j, std::vector<uint8_t>& out) {
  if (!j.is_string()) return KindError(j, "a base64 string");
  auto r = Base64Decode(j.get_ref<const std::string&>());
  if (!r.ok()) return r.error();
  out.assign(r.value().begin(), r.value().end());
  return {};
}

}  // namespace detail

}  // namespace zq::base::json
