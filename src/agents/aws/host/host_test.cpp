/*
 * Checks the host look-up against scripted CNAME answers, so that results depend on neither the
 * network nor real DNS; the final test alone calls the real resolver. A ScriptedLookup takes over
 * the look-up for its lifetime, so it is declared before the call under test, and its call count
 * shows how far a chain was followed. Log captures tell which failures are reported and which stay
 * silent. Expected errors are compared by their full text.
 */
#include "agents/aws/host/host.h"

#include <gtest/gtest.h>

#include "tests/fixtures/log_capture.h"

namespace zq::agents::aws::host {
namespace {

// A scripted resolver: CNAME answers by name; "fail:<why>" answers an error.
class ScriptedLookup {
 public:
  // The installed function keeps a pointer to this object, so the object must stay where it is
  // until the destructor has put the previous look-up back. Names are matched letter for letter,
  // trailing dot included: "plain.example.com" and "plain.example.com." need an entry each, and a
  // name without one fails as "no such host".
  explicit ScriptedLookup(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    previous_ = SetCnameLookup([this](const std::string& name) -> base::Result<std::string> {
      ++calls_;
      auto it = answers_.find(name);
      std::string a = it == answers_.end() ? "fail:no such host" : it->second;
      if (a.starts_with("fail:")) {
        std::string why = a.substr(5);
        // The reason goes in as the cause too, because an unknown name is told from a broken
        // server by its cause.
        return base::Error("lookup " + name + ": " + why).WithKind(base::ErrorKind::kNetwork, "", why, true);
      }
      return a;
    });
  }
  ~ScriptedLookup() { SetCnameLookup(previous_); }
  int calls() const { return calls_; }

 private:
  std::map<std::string, std::string> answers_;
  CnameLookup previous_;
  int calls_ = 0;
};

// The 64-character case also ends with a hyphen, so its expected text shows that length is judged
// before the ending. An empty expectation means the identifier is accepted.
TEST(ValidInstanceIdentifier, FirstFailingRuleWins) {
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"db-1", ""},
      {"", "InstanceIdentifier is blank"},
      {std::string(63, 'a') + "-", "InstanceIdentifier=\"" + std::string(63, 'a') + "-\" too long, len=64>63"},
      {"1db", "InstanceIdentifier=\"1db\" does not start with a letter"},
      {"db-", "InstanceIdentifier=\"db-\" ends with a hyphen"},
      {"a--b", "InstanceIdentifier=\"a--b\" contains two consecutive hyphens"},
      {"a_b", "InstanceIdentifier=\"a_b\" contains invalid characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(validInstanceIdentifier(c.id).text(), c.want) << c.id;
}

// Each row gives the connection information and either the expected identity or the expected
// error. The two-part and four-part rows carry a usable identifier, yet must fail: a malformed
// name inside the RDS domain is an error and does not fall back to the credentials.
TEST(GetRDSHostInfo, ResolvesEndpointsChainsAndCredentials) {
  ScriptedLookup dns({
      {"db.example.com", "alias.example.net."},
      {"alias.example.net.", "mydb.cluster-xyz.eu-west-1.rds.amazonaws.com."},
      {"plain.example.com", "plain.example.com."},
      {"plain.example.com.", "plain.example.com."},
  });
  struct Case {
    const char* what;
    ConnInfo info;
    AWSHostInfo want;
    std::string error;
  } cases[] = {
      {"instance endpoint",
       {{"host", "db-1.abcdefgh.us-east-2.rds.amazonaws.com"}},
       {"", "us-east-2", "db-1", "", "AWS/RDS", false},
       ""},
      {"cluster through a CNAME chain", {{"host", "db.example.com"}}, {"", "eu-west-1", "mydb", "", "AWS/RDS", true}, ""},
      {"reader cluster endpoint, trailing dot",
       {{"host", "mydb.cluster-ro-xyz.eu-west-1.rds.amazonaws.com."}},
       {"", "eu-west-1", "mydb", "", "AWS/RDS", true},
       ""},
      {"two parts",
       {{"host", "db-1.us-east-2.rds.amazonaws.com"}, {"awsRDSInstanceId", "db-1"}},
       {},
       "unexpected RDS host name \"db-1.us-east-2.rds.amazonaws.com\" with prefix \"db-1.us-east-2\" (2 parts)"},
      {"four parts",
       {{"host", "a.b.c.d.rds.amazonaws.com"}, {"awsRDSInstanceId", "db-1"}},
       {},
       "unexpected RDS host name \"a.b.c.d.rds.amazonaws.com\" with prefix \"a.b.c.d\" (4 parts)"},
      {"credentials without region",
       {{"host", "plain.example.com"}, {"awsRDSInstanceId", "db-1"}},
       {"", "", "db-1", "", "AWS/RDS", false},
       ""},
      {"credentials with region",
       {{"host", "10.0.0.7"}, {"awsRDSInstanceId", "db-1"}, {"awsRegion", "ap-south-1"}},
       {"", "ap-south-1", "db-1", "", "AWS/RDS", false},
       ""},
      {"bad identifier",
       {{"host", "plain.example.com"}, {"awsRDSInstanceId", "1db"}},
       {},
       "host \"plain.example.com\" in unrecognized domain and creds[awsRDSInstanceId]=\"1db\": "
       "InstanceIdentifier=\"1db\" does not start with a letter"},
      {"no identifier",
       {{"host", "plain.example.com"}},
       {},
       "host \"plain.example.com\" in unrecognized domain and creds[awsRDSInstanceId]=\"\": InstanceIdentifier is blank"},
  };
  tests::LogCapture logs(log::kInfo);
  for (const auto& c : cases) {
    auto got = GetRDSHostInfo(c.info);
    EXPECT_EQ(got.error().text(), c.error) << c.what;
    // Error rows leave the identity empty and stop here, as a failed result has no value to
    // compare.
    if (c.error.empty()) {
      EXPECT_TRUE(*got == c.want) << c.what << ": " << got->Instance << " " << got->Region << " " << got->Cluster;
    }
  }
  // "no such host" for 10.0.0.7 is not logged.
  EXPECT_EQ(logs.Count("error resolving CNAME"), 0u) << logs.Text();
}

// The first answer adds the dot and so differs from the name asked; the second equals its
// question, which ends the chain.
TEST(HostInDomain, HostWithoutCnameCostsTwoLookups) {
  ScriptedLookup dns({{"plain.example.com", "plain.example.com."}, {"plain.example.com.", "plain.example.com."}});
  EXPECT_EQ(hostInDomain(kRdsDomain, "plain.example.com"), "");
  EXPECT_EQ(dns.calls(), 2);
}

// The answer for b has no trailing dot so that it leads back to a scripted name; with the dot the
// chain would end in "no such host" instead of looping.
TEST(HostInDomain, LoopStopsAfterTenLookupsWithOneWarning) {
  ScriptedLookup dns({{"a.example.com", "b.example.com."}, {"b.example.com.", "a.example.com"}});
  tests::LogCapture logs(log::kInfo);
  EXPECT_EQ(hostInDomain(kRdsDomain, "a.example.com"), "");
  EXPECT_EQ(dns.calls(), 10);
  ASSERT_EQ(logs.Count("error resolving CNAME:"), 1u);
  EXPECT_EQ(logs.Count("a.example.com -> b.example.com. -> a.example.com"), 1u) << logs.Text();
}

// Two identical calls give two log lines: a failure is not remembered from one call to the next.
TEST(HostInDomain, ServerFailureIsLoggedOncePerCall) {
  ScriptedLookup dns(std::map<std::string, std::string>{{"x.example.com", "fail:server misbehaving"}});
  tests::LogCapture logs(log::kInfo);
  EXPECT_EQ(hostInDomain(kRdsDomain, "x.example.com"), "");
  EXPECT_EQ(hostInDomain(kRdsDomain, "x.example.com"), "");
  EXPECT_EQ(logs.Count("error resolving CNAME: lookup x.example.com: server misbehaving"), 2u) << logs.Text();
}

TEST(LookupCNAME, UnknownNameIsNoSuchHost) {
  // The reserved .invalid domain never resolves; without a usable resolver
  // the look-up fails otherwise, which this test does not judge.
  auto r = LookupCNAME("nothing-here.invalid");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsNameResolution());
  if (r.error().cause() == "no such host") {
    EXPECT_EQ(r.error().text(), "lookup nothing-here.invalid: no such host");
  }
}

}  // namespace
}  // namespace zq::agents::aws::host
