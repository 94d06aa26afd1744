// Recorded digests of a few thousand statements under several settings and
// flag words, checked byte for byte: a change meant to keep every digest (a
// faster scanner, say) must reproduce them all.
//
// testdata/golden.txt holds one case a line, tab-separated: settings profile,
// flag word (hexadecimal), delimiters of the call, statement, then the
// expected digest, verb, tags ("name=value;" each), comment text and
// truncated (0 or 1). Bytes outside printable ASCII, and the backslash, are
// written as \xHH. With ZQ_DIGEST_GOLDEN_UPDATE=1 in the environment the test
// rewrites the expectations from the digester as it is (the inputs stay).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace zq::core::digest {
namespace {

std::filesystem::path GoldenPath() { return std::filesystem::path(ZQ_DIGEST_TESTDATA) / "golden.txt"; }

// The settings a case runs under.
void ApplyProfile(int profile) {
  ResetDigestSettings();
  switch (profile) {
    case 1:  // the agent's default cap
      SetMaxDigestLength(2048);
      break;
    case 2:
      SetMaxDigestLength(48);
      SetDigestFlagTriggers(0x402A0, {" from ", "big"});
      SetStopwords({" where", "limit "});
      ASSERT_FALSE(SetPreserveLiteralRegexp("(?i)col[0-9]+"));
      ASSERT_FALSE(SetColumnStripRegexp("^(select|update|insert)"));
      ASSERT_FALSE(SetTablesStripRegexp("from"));
      ASSERT_FALSE(SetWhereClauseStripRegexp("where"));
      break;
    case 3:
      SetMaxDigestLength(16);
      ASSERT_FALSE(SetPreserveLiteralRegexp("*"));
      ASSERT_FALSE(TagDelimiters().Set(":,"));
      SetAllowlistedTags({"app", "k"});
      break;
    case 4:
      SetMaxDigestLength(2048);
      SetDenylistedTags({"user"});
      break;
    case 5:
      SetMaxDigestLength(30);
      break;
    case 6:
      SetMaxDigestLength(2048);
      ASSERT_FALSE(SetPreserveLiteralRegexp("(?i)(col|user)[0-9]*"));
      break;
    case 7:
      SetMaxDigestLength(70);
      SetStopwords({" limit", "where "});
      break;
    case 8:
      SetMaxDigestLength(2048);
      SetDigestFlagTriggers(0x20, {"select"});
      break;
    case 9:
      SetMaxDigestLength(64);
      ASSERT_FALSE(SetColumnStripRegexp("insert", {"insert"}));
      ASSERT_FALSE(SetTablesStripRegexp("o"));
      break;
    default:  // the settings at process start
      break;
  }
}

std::string Escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// The fields a case records, as the digester gives them.
std::vector<std::string> Outcome(uint32_t flags, const std::string& delimiters, std::string stmt) {
  DigestResult r = Digest(stmt, flags, delimiters);
  std::string tags;
  for (const auto& t : r.tags) tags += t.Name + "=" + t.Value + ";";
  return {Escape(r.digest), Escape(r.verb), Escape(tags), Escape(r.comments), r.truncated ? "1" : "0"};
}

TEST(DigestGolden, ReproducesEveryRecordedDigest) {
  std::ifstream f(GoldenPath(), std::ios::binary);
  ASSERT_TRUE(f) << GoldenPath();
  const bool update = std::getenv("ZQ_DIGEST_GOLDEN_UPDATE") != nullptr;
  std::ostringstream rewritten;
  std::string line;
  int lineno = 0, cases = 0, failures = 0, profile = -1;
  static const char* kNames[] = {"digest", "verb", "tags", "comments", "truncated"};
  while (std::getline(f, line)) {
    lineno++;
    const std::vector<std::string> fields = SplitTabs(line);
    ASSERT_TRUE(fields.size() == 9 || (update && fields.size() == 4)) << "line " << lineno;
    if (std::stoi(fields[0]) != profile) {
      profile = std::stoi(fields[0]);
      ApplyProfile(profile);
    }
    const auto flags = static_cast<uint32_t>(std::stoul(fields[1], nullptr, 16));
    const std::vector<std::string> got = Outcome(flags, Unescape(fields[2]), Unescape(fields[3]));
    cases++;
    if (update) {
      rewritten << fields[0] << '\t' << fields[1] << '\t' << fields[2] << '\t' << fields[3];
      for (const auto& g : got) rewritten << '\t' << g;
      rewritten << '\n';
      continue;
    }
    for (size_t i = 0; i < got.size(); i++) {
      if (got[i] == fields[4 + i]) continue;
      ADD_FAILURE() << "line " << lineno << ": " << kNames[i] << " of '" << fields[3] << "' (profile " << profile
                    << ", flags " << fields[1] << ")\n  expected: " << fields[4 + i] << "\n  got:      " << got[i];
      if (++failures >= 20) FAIL() << "stopping after 20 differences";
    }
  }
  ResetDigestSettings();
  EXPECT_GT(cases, 1000);
  if (update) {
    f.close();
    std::ofstream(GoldenPath(), std::ios::binary) << rewritten.str();
  }
}

}  // namespace
}  // namespace zq::core::digest
