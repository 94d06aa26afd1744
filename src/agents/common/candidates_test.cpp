/*
 * Pins down which connection candidates come out of a credentials map and a binding list, in what
 * order, and which are dropped after a failure. Brief flattens candidates to short text, Present
 * first leaves out the removed slots, and Scored appends a score rebuilt from the two public
 * scoring functions. Because exact scores are compared as well as the order, a changed weight
 * shows up even when the ranking stays the same. The logging tests and the pruning test read their
 * output through a LogCapture.
 */
#include "agents/common/candidates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "tests/fixtures/log_capture.h"

namespace zq::agents::common {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// "host:port user/pass" of each candidate, in order.
std::vector<std::string> Brief(const std::vector<Creds>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    out.push_back(CredValue(c, "host") + ":" + CredValue(c, "port") + " " + CredValue(c, "user") + "/" +
                  CredValue(c, "pass"));
  }
  return out;
}

std::vector<Creds> Present(const Candidates& list) {
  std::vector<Creds> out;
  for (const auto& c : list) {
    if (c) out.push_back(*c);
  }
  return out;
}

// The candidates of PrioritizedEndpointVariations with the extra user and
// password the MySQL connector passes (both empty), each with its score.
std::vector<std::string> Scored(const Creds& c, std::string_view binding) {
  std::vector<std::string> out;
  // The binding part counts for credentials from a file, and for those from the environment when
  // there is a binding list; for any other source the score is the bare API part. This choice has
  // to match the one the candidates are sorted by, or the printed numbers would not fall from
  // entry to entry.
  const bool file = CredValue(c, "source") == "file";
  const bool env = CredValue(c, "source") == "environment" && !binding.empty();
  for (const Creds& w : Present(PrioritizedEndpointVariations(c, binding, {""}, {""}))) {
    uint32_t score = endpointScoreAPI(c, w);
    if (file || env) score += kBindingWeight * endpointScoreBinding(binding, w);
    out.push_back(Brief({w})[0] + " " + std::to_string(score));
  }
  return out;
}

const Creds kLocal = {{"host", "localhost"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}};

// Three host names times four user and password pairs give twelve. No source is set, so the API
// part stands alone: 48 for user and password both kept, 32 for the user alone, 16 for both empty,
// 0 for the password alone, then 1 for the same port and 8, 2 or 0 for the host. Thus localhost
// with u/p makes 48 + 1 + 8 = 57. The host part here stays below 16, so a better pair wins
// whatever the host name.
TEST(Candidates, TwelveCandidatesScoredFrom57DownTo1) {
  EXPECT_THAT(Brief(EndpointVariations(kLocal, "127.0.0.1:3306")),
              ElementsAre("localhost:3306 u/p", "127.0.0.1:3306 u/p", "::1:3306 u/p"));
  EXPECT_THAT(Scored(kLocal, "127.0.0.1:3306"),
              ElementsAre("localhost:3306 u/p 57", "127.0.0.1:3306 u/p 51", "::1:3306 u/p 49",
                          "localhost:3306 u/ 41", "127.0.0.1:3306 u/ 35", "::1:3306 u/ 33",
                          "localhost:3306 / 25", "127.0.0.1:3306 / 19", "::1:3306 / 17",
                          "localhost:3306 /p 9", "127.0.0.1:3306 /p 3", "::1:3306 /p 1"));
}

// By the API part alone localhost would lead with 57 against 51 and 49. Its binding part is the
// lowest, 37 against 49 and 41, and one point there weighs 65536, more than the API part can make
// up. Three results instead of twelve show that the extra empty user and password were left out.
TEST(Candidates, FileCredentialsAreRankedByTheBindingAndNotVaried) {
  Creds file = Variation(kLocal, {{"source", "file"}});
  EXPECT_THAT(Scored(file, "127.0.0.1:3306"),
              ElementsAre("127.0.0.1:3306 u/p " + std::to_string(51 + 49 * 65536),
                          "::1:3306 u/p " + std::to_string(49 + 41 * 65536),
                          "localhost:3306 u/p " + std::to_string(57 + 37 * 65536)));
}

TEST(Candidates, EndpointVariationsCases) {
  struct Case {
    const char* name;
    Creds creds;
    std::string binding;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"binding without host or port", {}, "10.0.0.5:3306", {"10.0.0.5:3306 /"}},
      {"host without port, no binding", {{"host", "db"}}, "", {}},
      {"galera port skipped among several", {{"host", "db"}, {"port", "3306"}}, "db:3306,db:4567", {"db:3306 /"}},
      {"galera port alone is used", {{"host", "db"}, {"port", "3306"}}, "db:4567", {"db:3306 /", "db:4567 /"}},
      {"port variants of every differing entry",
       {{"host", "db"}, {"port", "3306"}},
       "10.0.0.1:3307,10.0.0.2:3308",
       {"db:3306 /", "db:3307 /", "10.0.0.1:3306 /", "10.0.0.1:3307 /", "db:3308 /", "10.0.0.2:3306 /",
        "10.0.0.2:3308 /"}},
      {"any-address binding gives the local names",
       {{"port", "3306"}},
       "0.0.0.0:3306",
       {"127.0.0.1:3306 /", "::1:3306 /", "localhost:3306 /"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Brief(EndpointVariations(c.creds, c.binding)), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(Candidates, AllFourKeysEmptyKeepTheOrderOfGeneration) {
  // With the environment source the binding part would put 127.0.0.1 first.
  const std::string binding = "localhost:3306,127.0.0.1:3306";
  Creds env = {{"source", "environment"}};
  EXPECT_THAT(Brief(Present(PrioritizedEndpointVariations(env, binding, {""}, {""}))),
              ElementsAre("localhost:3306 /", "127.0.0.1:3306 /", "::1:3306 /"));
  // One non-empty key among the four is enough to bring the sort back, and localhost, made first,
  // falls to the end.
  env["user"] = "u";
  EXPECT_THAT(Brief(Present(PrioritizedEndpointVariations(env, binding, {}, {}))),
              ElementsAre("127.0.0.1:3306 u/", "::1:3306 u/", "localhost:3306 u/"));
}

TEST(Candidates, HostVariations) {
  EXPECT_THAT(hostVariations(""), IsEmpty());
  EXPECT_THAT(hostVariations("localhost"), ElementsAre("localhost", "127.0.0.1", "::1"));
  EXPECT_THAT(hostVariations("::1"), ElementsAre("::1", "127.0.0.1", "localhost"));
  // The bracketed "[::1]" is an any-address name but not a loopback name, so like "%" it is
  // replaced by the local list instead of leading it.
  EXPECT_THAT(hostVariations("%"), ElementsAre("127.0.0.1", "::1", "localhost"));
  EXPECT_THAT(hostVariations("[::1]"), ElementsAre("127.0.0.1", "::1", "localhost"));
  EXPECT_THAT(hostVariations("db.example"), ElementsAre("db.example"));
}

TEST(Candidates, ParseBindings) {
  // The port ends at the first non-digit, so "db:3307x" still yields 3307, and the blank before h
  // stays part of the host name.
  EXPECT_THAT(parseBindings("[::1]:3306,db:3307x,nop, h:1"),
              ElementsAre(hostport{"[::1]", "3306"}, hostport{"db", "3307"}, hostport{" h", "1"}));
  // Splitting at the last colon keeps an unbracketed IPv6 address whole.
  EXPECT_THAT(parseBindings("::1:3306"), ElementsAre(hostport{"::1", "3306"}));
  EXPECT_THAT(parseBindings(":3306"), ElementsAre(hostport{"", "3306"}));
  EXPECT_THAT(parseBindings("db:"), IsEmpty());
}

TEST(Candidates, CredentialVariations) {
  EXPECT_THAT(Brief(credentialVariations({{"user", "u"}, {"pass", "p"}}, {""}, {""})),
              ElementsAre(": u/p", ": u/", ": /p", ": /"));
  // Empty credentials contribute no pair of their own; the single result is the extra user with
  // the extra password.
  EXPECT_THAT(Brief(credentialVariations({}, {""}, {""})), ElementsAre(": /"));
  // An extra user equal to the account's own is not repeated.
  EXPECT_THAT(Brief(credentialVariations({{"user", "u"}}, {"u", "v"}, {})), ElementsAre(": u/", ": v/"));
}

TEST(Candidates, BindingMatches) {
  struct Case {
    std::string binding, host, port;
    bool hm, pm, both;
  };
  // 70000 minus 65536 is 4464, so a port cut to 16 bits before the range check would wrongly match
  // in that row. An empty host matches nothing, yet the port is still judged on its own. Blanks
  // and an empty item do not keep the search from reaching a later address.
  const Case cases[] = {
      {"127.0.0.1:3306", "localhost", "3306", true, true, true},
      {"0.0.0.0:3306", "::1", "3306", true, true, true},
      {"[::]:3306", "127.0.0.1", "3307", true, false, false},
      {"10.0.0.5:3306", "10.0.0.6", "3306", false, true, false},
      {" 10.0.0.5:3306 ,,10.0.0.6:3307", "10.0.0.6", "3307", true, true, true},
      // Names are never compared; ports out of range never count.
      {"db:3306", "db", "3306", false, false, false},
      {"10.0.0.5:0", "10.0.0.5", "0", true, false, false},
      {"10.0.0.5:4464", "10.0.0.5", "70000", true, false, false},
      {"10.0.0.5:3306", "", "3306", false, true, false},
  };
  for (const auto& c : cases) {
    BindingMatch m = hostPortMatchesBinding(c.binding, c.host, c.port);
    EXPECT_EQ(m.host, c.hm) << c.binding << " " << c.host << ":" << c.port;
    EXPECT_EQ(m.port, c.pm) << c.binding << " " << c.host << ":" << c.port;
    EXPECT_EQ(m.both, c.both) << c.binding << " " << c.host << ":" << c.port;
  }
  // A matching port alone earns 1 point; a binding address that is the host with that port brings
  // the total to 35.
  EXPECT_EQ(endpointScoreBinding("10.0.0.5:3306", {{"host", "10.0.0.5"}, {"port", "3306"}}), 1u + 2 + 32);
  EXPECT_EQ(endpointScoreBinding("10.0.0.5:3306", {{"host", "10.0.0.6"}, {"port", "3306"}}), 1u);
  EXPECT_EQ(endpointScoreBinding("10.0.0.5:3306", {{"host", "db"}, {"port", "3307"}}), 0u);
}

TEST(Candidates, ApiScoreOfARemoteHost) {
  const Creds o = {{"host", "db.example"}, {"port", "3306"}, {"user", "u"}, {"pass", "p"}};
  // 305 is the highest API score: 256 for the identical remote host, 1 for the port, 48 for the
  // pair. The lines below lower one part at a time or several together: the host "db" earns 192,
  // an IPv4 address 64 and "::2" nothing, while another user forfeits the whole pair part even
  // with the right password.
  EXPECT_EQ(endpointScoreAPI(o, o), 256u + 1 + 48);
  EXPECT_EQ(endpointScoreAPI(o, Variation(o, {{"host", "10.0.0.1"}, {"user", "v"}})), 64u + 1);
  EXPECT_EQ(endpointScoreAPI(o, Variation(o, {{"host", "db"}, {"port", "1"}, {"pass", ""}, {"user", ""}})),
            192u + 16);
  EXPECT_EQ(endpointScoreAPI(o, Variation(o, {{"host", "::2"}, {"pass", "q"}})), 0u + 1 + 32);
}

TEST(Candidates, MaskPassAndLoggingDSN) {
  // A missing password stays missing, and the two masks tell an empty password from a set one
  // without showing its length.
  EXPECT_EQ(MaskPass({{"user", "u"}}), (Creds{{"user", "u"}}));
  EXPECT_EQ(MaskPass({{"pass", ""}}), (Creds{{"pass", "***"}}));
  EXPECT_EQ(MaskPass({{"pass", "secret"}, {"db", "x"}}), (Creds{{"pass", "****"}, {"db", "x"}}));
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"pass", "secret"}, {"host", "h"}, {"port", "3306"}, {"db", "app"}}),
            "u:****@h:3306/app");
  EXPECT_EQ(LoggingDSN({{"user", "u"}, {"pass", ""}}), "u:***@:/");
}

TEST(Candidates, DatabaseVariationsSkipTheOwnDatabase) {
  std::vector<std::string> dbs;
  // The empty name counts as a database of its own, so it is tried once here because the own
  // database is "test".
  for (const Creds& c : DatabaseVariations({{"db", "test"}, {"user", "u"}}, {"", "kavrimot", "test", "mysql", ""})) {
    EXPECT_EQ(CredValue(c, "user"), "u");
    dbs.push_back(CredValue(c, "db"));
  }
  EXPECT_THAT(dbs, ElementsAre("", "kavrimot", "mysql"));
}

TEST(Candidates, LogConnSuccessNotes) {
  tests::LogCapture logs(log::kInfo, true);
  const Creds c = {{"user", "u"}, {"pass", "p"}, {"host", "h"}, {"port", "1"}, {"db", ""}};
  // Index 0 prints no variation number. The database note depends on the used and requested names
  // differing, so an empty request answered by "mysql" is noted too, as <empty>; the suffix
  // follows the note and brings its own leading blank.
  LogConnSuccess(c, 0, "", "");
  LogConnSuccess(c, 2, "app", " (upgraded to TLS)");
  LogConnSuccess(Variation(c, {{"db", "mysql"}}), 1, "", "");
  EXPECT_THAT(logs.Lines(), ElementsAre("[INFO] authenticated with creds u:****@h:1/",
                                        "[INFO] (variation 2) authenticated with creds u:****@h:1/ (original db "
                                        "was app) (upgraded to TLS)",
                                        "[INFO] (variation 1) authenticated with creds u:****@h:1/mysql (original db "
                                        "was <empty>)"));
}

TEST(Candidates, LogConnFailureNamesTheErrorType) {
  tests::LogCapture logs(log::kWarn, true);
  // The kind supplies the type name in the line; the number 1045 does not appear there.
  base::Error err = base::Error("Access denied", 1045).WithKind(base::ErrorKind::kServer);
  LogConnFailure("connection failed for ", "; will try up to 3 variations", {{"user", "u"}, {"pass", "x"}}, err);
  EXPECT_THAT(logs.Lines(), ElementsAre("[WARN] connection failed for u:****@:/ with mysql.ServerError: Access "
                                        "denied; will try up to 3 variations"));
}

TEST(Candidates, PruneEndpointsPerErrorClass) {
  // Host a with port 1 sits at 0 and 3, with port 2 at 1 and 4. A name failure at 1 therefore
  // clears 3 and 4 but leaves 0, which comes earlier, while a refusal at 0 clears only 3.
  const Candidates list = {Creds{{"host", "a"}, {"port", "1"}}, Creds{{"host", "a"}, {"port", "2"}},
                           Creds{{"host", "b"}, {"port", "1"}}, Creds{{"host", "a"}, {"port", "1"}},
                           Creds{{"host", "a"}, {"port", "2"}}};
  struct Case {
    const char* name;
    size_t failed;
    base::Error err;
    std::vector<bool> kept;
  };
  // The network and request cases share this text, so their different outcomes come from the kind,
  // the cause and the resolution flag.
  const base::Error net("dial tcp: lookup a: no such host");
  const Case cases[] = {
      {"name resolution", 1, net.WithKind(base::ErrorKind::kNetwork, {}, "lookup a: no such host", true),
       {true, true, true, false, false}},
      {"refused network", 0, net.WithKind(base::ErrorKind::kNetwork, {}, "connect: connection refused"),
       {true, true, true, false, true}},
      {"refused request", 0, net.WithKind(base::ErrorKind::kRequest, {}, "connection refused"),
       {true, true, true, false, true}},
      {"resolution flag without a cause", 0, net.WithKind(base::ErrorKind::kNetwork, {}, {}, true),
       {true, true, true, true, true}},
      {"server error", 0, base::Error("connection refused", 2003).WithKind(base::ErrorKind::kServer),
       {true, true, true, true, true}},
      {"plain error", 0, base::Error("connection refused"), {true, true, true, true, true}},
  };
  tests::LogCapture logs(log::kDebug, true);
  for (const auto& c : cases) {
    // Pruning empties slots in place, so every case needs a fresh copy of the list.
    Candidates l = list;
    PruneEndpoints(l, c.failed, c.err);
    std::vector<bool> kept;
    for (const auto& e : l) kept.push_back(e.has_value());
    EXPECT_EQ(kept, c.kept) << c.name;
  }
  // One line is written per failure and not per removed slot: the name failure clears two
  // candidates but logs once.
  EXPECT_EQ(logs.Count("[DEBUG] DNS error trying to connect to a"), 1u);
  EXPECT_EQ(logs.Count("[DEBUG] Connection refused trying to connect to a:1"), 2u);
}

}  // namespace
}  // namespace zq::agents::common
