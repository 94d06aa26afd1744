/*
 * Writes JSON text piece by piece and reads it back under limits. Writer methods append to one
 * buffer, with Separate deciding about commas, and a value that cannot be written becomes null
 * while its error goes to SetError. Reading replaces invalid UTF-8 with escapes first, then
 * ParseFirst lets the library build the tree while BoundedTree counts depth and estimated memory.
 * A thread's current ReadAllowance sets a further budget that ChargeRead draws on.
 */
#include "base/json.h"

#include <algorithm>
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
  // Plain text is copied in runs, and start marks the first byte not yet copied. For a, newline,
  // b, the newline flushes "a", writes its escape and sets start to 2; the final append adds "b".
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
    // Only one byte is skipped, so each invalid byte gets its own replacement: 0xff 0xfe gives
    // two.
    if (cp < 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    // Escaped whatever html says: both are legal in JSON strings, but older JavaScript treats them
    // as line ends.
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
  // Zero is excluded, as it would otherwise count as smaller than 1e-6. 1e-6 itself stays in plain
  // form, while 1e21 gets an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) fmt = 'e';
  std::string s = FormatFloat(v, fmt, -1);
  if (fmt == 'e') {
    // e-07 -> e-7
    size_t n = s.size();
    // In "1e-07" the zero at index 3 goes, giving "1e-7". "1e-10" and "1e+21" don't match and stay
    // as they are.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

// Must run before anything is written for a key or value. first_ holds one flag per open
// container, true until its first item. For {"a":1,"b":2}, Key("a") clears the flag without a
// comma, Int(1) uses up after_key_, and Key("b") finds the flag false and adds the comma.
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
  // Pushed after Separate, which has to act on the enclosing container's flag, not on the new one.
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
    // A comma or key may already be written, so a value must follow to keep the text well formed.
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

// Quoting keeps numbers above 2^53 exact for readers that hold JSON numbers as doubles. ReadUint64
// accepts this form.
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

Result<std::string> Compact(std::string_view input) {
  std::optional<std::string> escaped = EscapeInvalidUTF8(input);
  // text may point into escaped, which must therefore outlive it. The replacement comes first
  // because the library refuses invalid UTF-8.
  std::string_view text = escaped ? std::string_view(*escaped) : input;
  // The text is not quoted: raw JSON may hold anything (a plan's literals).
  if (!nlohmann::json::accept(text.begin(), text.end())) return Error("json: invalid raw JSON");
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        out += c;
        // The character after a backslash is copied along with it, so an escaped quote doesn't end
        // the string.
        if (i + 1 < text.size()) out += text[++i];
        continue;
      }
      if (c == '"') in_string = false;
      // These three can occur only inside strings, since accept has already passed the text.
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        // The character takes three bytes, E2 80 A8 or E2 80 A9; the loop's own step passes the
        // third.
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

// Unlike ParseFirst, this sets no limits, refuses anything but whitespace after the value, and
// passes on the library's message.
Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

namespace {

// Estimated heap cost of tree nodes (libstdc++, 64-bit, malloc's overhead
// included).
constexpr size_t kSlotCost = 2 * sizeof(nlohmann::json);  // a value, with a vector's spare room
constexpr size_t kObjectCost = 64;                        // the map of an object
constexpr size_t kArrayCost = 48;                         // the vector of an array
constexpr size_t kStringCost = 48;                        // the string of a string value
constexpr size_t kMemberCost = 96;                        // a map node: links, key and value
size_t TextCost(size_t n) { return n > 15 ? n + 17 : 0; }  // beyond the short-string buffer

// Builds the tree through nlohmann's own builder, counting depth and cost.
class BoundedTree {
 public:
  using json = nlohmann::json;
  // A callback that returns false stops the parse; the fault then tells ParseFirst which message
  // to give.
  enum class Fault { kNone, kSyntax, kDepth, kMemory };

  BoundedTree(json& root, const ReadLimits& limits) : dom_(root, false), limits_(limits) {}

  // Charging comes first, so a node that would exceed the limit is never built. The other
  // callbacks keep this order.
  bool null() { return Charge(kSlotCost) && dom_.null(); }
  bool boolean(bool v) { return Charge(kSlotCost) && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return Charge(kSlotCost) && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Charge(kSlotCost) && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) {
    return Charge(kSlotCost) && dom_.number_float(v, s);
  }
  bool string(std::string& s) { return Charge(kSlotCost + kStringCost + TextCost(s.size())) && dom_.string(s); }
  bool binary(json::binary_t& b) { return Charge(kSlotCost + b.size()) && dom_.binary(b); }
  bool start_object(size_t n) { return Enter() && Charge(kSlotCost + kObjectCost) && dom_.start_object(n); }
  bool key(std::string& k) { return Charge(kMemberCost + TextCost(k.size())) && dom_.key(k); }
  bool end_object() {
    // Undoes the increment Enter made for the matching bracket.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(size_t n) { return Enter() && Charge(kSlotCost + kArrayCost) && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // The library's message quotes the text it last read; only the position
  // is kept.
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    fault_ = Fault::kSyntax;
    // The library counts bytes read, so the last one's index is one less; the zero case avoids
    // wrapping round.
    position_ = position == 0 ? 0 : position - 1;  // the byte read last
    return false;
  }

  Fault fault() const { return fault_; }
  size_t position() const { return position_; }

 private:
  bool Enter() {
    // The bracket being opened counts: with a limit of 2, [[1]] passes and a third nested bracket
    // fails.
    if (++depth_ <= limits_.max_depth) return true;
    fault_ = Fault::kDepth;
    return false;
  }
  bool Charge(size_t bytes) {
    used_ += bytes;
    // A limit of 0 means none. used_ only grows, so it stands for the whole tree.
    if (limits_.max_memory == 0 || used_ <= limits_.max_memory) return true;
    fault_ = Fault::kMemory;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  ReadLimits limits_;
  size_t depth_ = 0;
  size_t used_ = 0;
  Fault fault_ = Fault::kNone;
  size_t position_ = 0;
};

// The offset of the first bracket that opens level depth + 1.
size_t NestingOffset(std::string_view t, size_t depth) {
  size_t level = 0;
  bool quoted = false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '[' || c == '{') {
      if (++level > depth) return i;
    } else if (c == ']' || c == '}') {
      --level;
    }
  }
  return t.size();
}

constexpr std::string_view kReplacementEscape = "\\ufffd";

// As EscapeInvalidUTF8, noting where in the result each escape begins.
std::optional<std::string> Escape(std::string_view text, std::vector<size_t>* at) {
  size_t i = 0;
  int32_t cp = 0;
  // Looks for the first invalid byte without copying; text that has none returns nullopt and costs
  // no allocation.
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = static_cast<size_t>(DecodeRune(text, i, cp));
    if (cp < 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    size_t n = static_cast<size_t>(DecodeRune(text, i, cp));
    if (cp < 0) {
      // Recorded before the escape is appended, so offsets are where escapes start, in the
      // ascending order that lower_bound needs.
      if (at) at->push_back(out.size());
      out += kReplacementEscape;
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> EscapeInvalidUTF8(std::string_view text) { return Escape(text, nullptr); }

Result<nlohmann::json> ParseFirst(std::string_view input, const ReadLimits& limits) {
  size_t start = 0;
  while (start < input.size() && (input[start] == ' ' || input[start] == '\t' || input[start] == '\n' ||
                                  input[start] == '\r')) {
    ++start;
  }
  // The separate code lets a caller tell blank input from a malformed value.
  if (start == input.size()) return Error("EOF", kEndOfInput);
  std::vector<size_t> escapes;
  std::optional<std::string> escaped = Escape(input, &escapes);
  std::string_view text = escaped ? std::string_view(*escaped) : input;
  // An offset into the escaped text, as an offset into the input.
  auto original = [&](size_t pos) {
    // Each escape puts six bytes in place of one, so every escape before pos shifts it by 5. If
    // input byte 2 was replaced, offset 10 in the escaped text is offset 5 in the input.
    size_t before = std::lower_bound(escapes.begin(), escapes.end(), pos) - escapes.begin();
    return pos - before * (kReplacementEscape.size() - 1);
  };

  nlohmann::json root;
  BoundedTree tree(root, limits);
  bool ok = false;
  try {
    // The final false turns off strict mode, so text after the first value is not an error.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &tree, nlohmann::json::input_format_t::json, false);
  } catch (const nlohmann::json::exception&) {
    return Error("json: unreadable value");
  }
  if (ok) return root;
  switch (tree.fault()) {
    case BoundedTree::Fault::kDepth:
      return Error(Sprintf("json: nesting deeper than %d at offset %d", limits.max_depth,
                           original(NestingOffset(text, limits.max_depth))));
    case BoundedTree::Fault::kMemory:
      return Error(Sprintf("json: reading the value needs more than %d bytes", limits.max_memory));
    default:
      if (tree.position() + 1 >= text.size()) return Error("json: unexpected end of input");
      return Error(Sprintf("json: syntax error at offset %d", original(tree.position())));
  }
}

namespace {
thread_local ReadAllowance* current_allowance = nullptr;
}  // namespace

// Replaces the allowance in force on this thread until destruction, so nested ones must end in
// reverse order, on the same thread. Charges go to the innermost only.
ReadAllowance::ReadAllowance(size_t bytes) : outer_(current_allowance), limit_(bytes), left_(bytes) {
  current_allowance = this;
}

ReadAllowance::~ReadAllowance() { current_allowance = outer_; }

Error ChargeRead(size_t bytes) {
  ReadAllowance* a = current_allowance;
  if (a == nullptr) return {};
  // Comparing before subtracting keeps left_ from wrapping. A refused charge takes nothing: with
  // 100 left, 60 passes, a second 60 fails, and 40 remain.
  if (bytes > a->left_) return Error(Sprintf("json: reading the records needs more than %d bytes", a->limit_));
  a->left_ -= bytes;
  return {};
}

Result<uint64_t> ReadUint64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // The parser stores non-negative integers as unsigned; this takes signed values set by code.
  // Negative numbers and fractions fall through to the last error.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_string()) {
    auto r = ParseUint(v.get_ref<const std::string&>(), 10, 64);
    if (r.ok()) return r.value();
    // The text itself stays out of the error: it is a peer's.
    return Error("json: invalid use of ,string struct tag, trying to unmarshal a string into uint64");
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
  // out is replaced only after decoding succeeds; on an error it keeps its former content.
  out.assign(r.value().begin(), r.value().end());
  return {};
}

}  // namespace detail

}  // namespace zq::base::json
