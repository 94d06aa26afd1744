// Fuzzes the digester: any bytes, any flag word, three settings profiles.
// The first byte picks the profile, the next four the flags; the rest is the
// statement. A digest is never longer than its statement and always starts
// the statement's buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace {

using namespace zq::core::digest;  // NOLINT

void Profile(int p) {
  static int current = -1;
  if (p == current) return;
  current = p;
  ResetDigestSettings();
  switch (p) {
    case 1:
      SetMaxDigestLength(48);
      SetDigestFlagTriggers(0x402A0, {" from ", "big"});
      SetStopwords({" where", "limit "});
      (void)SetPreserveLiteralRegexp("(?i)col[0-9]+");
      (void)SetColumnStripRegexp("^(select|update|insert)");
      (void)SetTablesStripRegexp("from");
      (void)SetWhereClauseStripRegexp("where");
      break;
    case 2:
      SetMaxDigestLength(16);
      (void)SetPreserveLiteralRegexp("*");
      (void)TagDelimiters().Set(":,");
      SetAllowlistedTags({"app", "k"});
      break;
    case 3:
      SetMaxDigestLength(2048);
      SetDenylistedTags({"user"});
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  Profile(data[0] % 4);
  uint32_t flags;
  std::memcpy(&flags, data + 1, 4);
  // Keep the dialect bit most of the time, as the agent always sets it.
  if ((data[0] & 0x80) == 0) flags |= kMysql;
  std::vector<char> stmt(data + 5, data + size);
  const char* start = stmt.data();
  DigestResult r = Digest(stmt, flags, (data[0] & 0x40) ? "=;" : "");
  if (r.digest.size() > stmt.size()) std::abort();
  if (!r.digest.empty() && r.digest.data() != start) std::abort();
  (void)GetVerb(r.digest);
  return 0;
}
