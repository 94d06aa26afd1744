// A deterministic corpus of short OLTP statements for the digester's
// benchmarks: point selects, IN lists, multi-row INSERTs, UPDATEs with WHERE,
// DELETEs and comment-tagged statements, with varying literals and names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zq::bench::digest {

// Builds random SQL text from a seed. A small xorshift generator holds the only state, and it is
// passed by reference through the helpers, so each draw moves on what later ones see. A statement
// picks one of six shapes, fills it with names and literals, and may then get a leading comment.
// Adding, dropping or reordering a draw therefore changes the rest of the corpus for the same
// seed.
class Rng {
 public:
  // The + 1 keeps seed 0 from giving a zero state, which the shifts and XORs below could never
  // leave.
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // Gives 0 to n - 1; n must be positive, as 0 would divide by zero.
  int Int(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }

 private:
  uint64_t s_;
};

// Returns a copy; `v` must not be empty.
inline std::string Pick(Rng& r, const std::vector<std::string>& v) { return v[r.Int(static_cast<int>(v.size()))]; }

inline std::string Literal(Rng& r) {
  char b[64];
  switch (r.Int(4)) {
    case 0:
      std::snprintf(b, sizeof b, "%d", r.Int(1000000));
      break;
    case 1:
      std::snprintf(b, sizeof b, "'%d-abc'", r.Int(100000));
      break;
    case 2:
      std::snprintf(b, sizeof b, "%d.%d", r.Int(1000), r.Int(100));
      break;
    default:
      std::snprintf(b, sizeof b, "'user%d@example.com'", r.Int(5000));
      break;
  }
  return b;
}

// One statement; `tagged` says whether it carries a comment tag.
inline std::string Statement(Rng& r, bool* tagged = nullptr) {
  static const std::vector<std::string> tables = {"users", "orders", "order_items", "products", "sessions",
                                                  "accounts", "payments", "inventory", "events_2024"};
  static const std::vector<std::string> cols = {"id", "user_id", "status", "created_at", "amount",
                                                "email", "name", "price", "qty", "updated_at"};
  std::string t = Pick(r, tables);
  std::string s;
  // Keep the keywords in upper case with one space after them: Prepare in digest_bench.cpp
  // searches the text for "FROM ", "INTO " and "UPDATE ".
  switch (r.Int(6)) {
    case 0:
      s = "SELECT * FROM " + t + " WHERE id = " + std::to_string(r.Int(10000000));
      break;
    case 1: {
      s = "SELECT " + Pick(r, cols) + ", " + Pick(r, cols) + " FROM " + t + " WHERE " + Pick(r, cols) + " IN (";
      // 1 to 12 values, so the list is never empty.
      int n = 1 + r.Int(12);
      for (int i = 0; i < n; i++) {
        if (i) s += ", ";
        s += std::to_string(r.Int(100000));
      }
      s += ")";
      break;
    }
    case 2: {
      s = "INSERT INTO " + t + " (" + Pick(r, cols) + ", " + Pick(r, cols) + ", " + Pick(r, cols) + ") VALUES ";
      int n = 1 + r.Int(5);
      for (int i = 0; i < n; i++) {
        s += i ? ", (" : "(";
        s += Literal(r);
        s += ", ";
        s += Literal(r);
        s += ", ";
        s += Literal(r);
        s += ")";
      }
      break;
    }
    case 3:
      s = "UPDATE " + t + " SET " + Pick(r, cols) + " = " + Literal(r) + ", " + Pick(r, cols) + " = NOW() WHERE id = " +
          std::to_string(r.Int(1000000)) + " AND status = " + Literal(r);
      break;
    case 4:
      s = "DELETE FROM " + t + " WHERE " + Pick(r, cols) + " < " + Literal(r) + " LIMIT 100";
      break;
    default:
      s = "SELECT `" + t + "`.`" + Pick(r, cols) + "` FROM `" + t + "` WHERE `" + Pick(r, cols) + "` = " + Literal(r) +
          " ORDER BY created_at DESC LIMIT " + std::to_string(1 + r.Int(50));
      break;
  }
  // About one statement in five, whatever its shape; Prepare filters on this flag.
  bool tag = r.Int(5) == 0;
  if (tag) s = "/* app=web" + std::to_string(r.Int(8)) + " route=/api/v1/items */ " + s;
  if (tagged != nullptr) *tagged = tag;
  return s;
}

// One generator serves the whole run, so a shorter corpus is a prefix of a longer one with the
// same seed.
inline std::vector<std::string> Corpus(size_t n, uint64_t seed = 1) {
  Rng r(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(Statement(r));
  return out;
}

}  // namespace zq::bench::digest
