/*
 * Checks the parts of the connection code that work without a server: building records from
 * credentials, parsing custom attributes, cleaning grants, completing account names and judging
 * versions. Most tests walk a table of inputs and expected results and stream the input or row
 * name, so a failure points to its row. The certificate test also writes real files and reads the
 * captured log. It depends on the process-wide TLS registry, which it clears of the agent's entry
 * before it starts.
 */
#include "agents/zq-mysql-metrics/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mysql/tls.h"
#include "tests/fixtures/certs/certs.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::zq_mysql_metrics {
namespace {

namespace mysql = platform::mysql;
using mysql::Cleartext;
using testing::ElementsAre;
using testing::HasSubstr;

// Compared as a whole vector, so the order of these entries is part of what the tests expect.
const std::vector<mysql::ServerVariable> kFixedVariables = {
    {"sql_notes", "0"}, {"autocommit", "1"}, {"wait_timeout", "300"}};

// Every row passes empty custom attributes, so the values seen are those that the candidate and
// the fixed settings produce.
TEST(BuildDSN, CandidatesBecomeRecordsWithTheFixedSettings) {
  struct Case {
    const char* name;
    Creds creds;
    std::string address;
    Cleartext cleartext;
    std::string tls;
    bool tlsRequested;
  };
  // The second row carries host and port besides "unix" to show that the socket wins. The remote
  // rows differ in one key: "TRUE" leaves TLS off and clear-text passwords refused, while "true"
  // turns on both TLS and the secure-transport rule.
  const Case cases[] = {
      {"socket with an empty path", {{"unix", ""}, {"user", "u"}}, "unix()", Cleartext::kSecureTransport, "", false},
      {"socket", {{"unix", "/run/m.sock"}, {"host", "10.0.0.5"}, {"port", "3306"}}, "unix(/run/m.sock)",
       Cleartext::kSecureTransport, "", false},
      {"IPv6 loopback", {{"host", "::1"}, {"port", "3307"}}, "tcp([::1]:3307)", Cleartext::kSecureTransport, "", false},
      {"localhost", {{"host", "localhost"}, {"port", "3306"}}, "tcp(localhost:3306)", Cleartext::kSecureTransport, "",
       false},
      {"remote", {{"host", "10.0.0.5"}, {"port", "3306"}}, "tcp(10.0.0.5:3306)", Cleartext::kRefused, "", false},
      {"TLS is asked for only by \"true\"",
       {{"host", "10.0.0.5"}, {"port", "3306"}, {"sslEnabled", "TRUE"}}, "tcp(10.0.0.5:3306)", Cleartext::kRefused, "",
       false},
      {"TLS without a client certificate",
       {{"host", "10.0.0.5"}, {"port", "3306"}, {"sslEnabled", "true"}}, "tcp(10.0.0.5:3306)",
       Cleartext::kSecureTransport, "skip-verify", true},
      {"a certificate without its key",
       {{"host", "db"}, {"port", "3306"}, {"sslEnabled", "true"}, {"sslCert", "/c.pem"}, {"sslKey", ""}},
       "tcp(db:3306)", Cleartext::kSecureTransport, "skip-verify", true},
  };
  for (const auto& c : cases) {
    candidateDSN d = buildDSN(c.creds, "");
    const mysql::ConnectionRecord& r = d.record;
    EXPECT_EQ(r.Address(), c.address) << c.name;
    EXPECT_EQ(r.cleartext, c.cleartext) << c.name;
    EXPECT_EQ(r.tls, c.tls) << c.name;
    EXPECT_EQ(d.tlsRequested, c.tlsRequested) << c.name;
    EXPECT_FALSE(d.invalid) << c.name;
    EXPECT_TRUE(r.allow_old_passwords && r.allow_native_passwords && r.parse_time) << c.name;
    EXPECT_EQ(r.variables, kFixedVariables) << c.name;
    EXPECT_EQ(r.socket.connect_timeout, std::chrono::seconds(60)) << c.name;
    EXPECT_EQ(r.socket.read_timeout, std::chrono::seconds(80)) << c.name;
    EXPECT_EQ(r.socket.keep_alive, std::chrono::seconds(45)) << c.name;
    EXPECT_EQ(r.socket.linger, std::chrono::seconds(80)) << c.name;
    EXPECT_EQ(r.user, common::CredValue(c.creds, "user")) << c.name;
  }
}

// The quotes, backslash, '@' and backtick would need escaping in a textual connection string; here
// they must reach the record's fields unchanged.
TEST(BuildDSN, AccountFieldsGoAsTheyAreAndBadPortsAreRefused) {
  Creds c{{"host", "db"}, {"port", "3306"}, {"user", "o'neil@x"}, {"pass", "p'\\\"w;"}, {"db", "a`b"}};
  candidateDSN d = buildDSN(c, "");
  EXPECT_EQ(d.record.user, "o'neil@x");
  EXPECT_EQ(d.record.password, "p'\\\"w;");
  EXPECT_EQ(d.record.database, "a`b");
  // Looks for the start of the password, so even a partly printed one would fail the test.
  EXPECT_THAT(d.record.LogForm(), testing::Not(HasSubstr("p'")));
  // Covers each way to fail: no digits at all, below the range, above it, and a letter that stops
  // the parse after "33".
  for (const char* port : {"", "0", "70000", "33o6"}) {
    c["port"] = port;
    EXPECT_TRUE(buildDSN(c, "").invalid) << port;
  }
}

TEST(BuildDSN, AClientCertificateRegistersTheAgentsConfiguration) {
  tests::TempDir dir;
  tests::CertFiles certs = tests::MakeCertFiles(dir.path());
  // Registrations last for the whole process; without this, an entry left by another test could
  // satisfy the TlsRegistered check below.
  mysql::DeregisterTls(kTlsConfigName);
  tests::LogCapture logs(log::kDebug);
  Creds c{{"host", "localhost"}, {"port", "3306"}, {"sslEnabled", "true"}, {"sslCert", certs.client_cert},
          {"sslKey", certs.client_key}, {"sslCA", certs.ca_cert}};
  candidateDSN d = buildDSN(c, "");
  EXPECT_EQ(d.record.tls, kTlsConfigName);
  EXPECT_TRUE(mysql::TlsRegistered(kTlsConfigName));
  EXPECT_EQ(logs.Count("[WARN]"), 0u);

  // Both paths are broken in one candidate to show that each problem gets its own warning and that
  // the record still names the agent's configuration.
  c["sslKey"] = dir.path() + "/missing.pem";
  c["sslCA"] = dir.path() + "/missing-ca.pem";
  EXPECT_EQ(buildDSN(c, "").record.tls, kTlsConfigName);
  EXPECT_EQ(logs.Count("Failed to load client cert & key " + certs.client_cert + " " + c["sslKey"] + " :"), 1u);
  EXPECT_EQ(logs.Count("Failed to read root cert " + c["sslCA"] + " :"), 1u);

  // This file can be read but holds no certificate, which is reported differently from a missing
  // file. The captured log keeps growing over the calls, so only the message that is new in this
  // step is counted.
  c["sslCA"] = dir.Write("empty.pem", "no certificate here\n");
  EXPECT_EQ(buildDSN(c, "").record.tls, kTlsConfigName);
  EXPECT_EQ(logs.Count("Failed to append PEM."), 1u) << logs.Text();
}

TEST(CustomDsnAttributes, ValidItemsSetClientSettingsOrServerVariables) {
  struct Case {
    std::string attrs;
    std::vector<mysql::ServerVariable> variables;
    Cleartext cleartext = Cleartext::kRefused;
    std::string tls = "";
  };
  // Appends to the fixed variables, for the rows whose attributes add names. The wait_timeout row
  // spells out its list because there the value is replaced in place and nothing is added.
  auto fixed = [](std::vector<mysql::ServerVariable> extra) {
    std::vector<mysql::ServerVariable> v = kFixedVariables;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  // The third member of a variable is true where the value was quoted. In "q='it''s; DROP'" the
  // doubled quote and the semicolon come through as written, since only the outer quotes are
  // removed. In "a=1||b=2|" the empty items between and after the bars are skipped.
  const Case cases[] = {
      {"max_execution_time=1000|sql_mode=TRADITIONAL", fixed({{"max_execution_time", "1000"}, {"sql_mode", "TRADITIONAL"}})},
      {"wait_timeout=600", {{"sql_notes", "0"}, {"autocommit", "1"}, {"wait_timeout", "600"}}},
      {"a='b=c'", fixed({{"a", "b=c", true}})},
      {"sql_mode=\"ANSI,NO_ZERO_DATE\"|x=-1.5e3", fixed({{"sql_mode", "ANSI,NO_ZERO_DATE", true}, {"x", "-1.5e3"}})},
      {"q='it''s; DROP'", fixed({{"q", "it''s; DROP", true}})},
      {"a=1||b=2|", fixed({{"a", "1"}, {"b", "2"}})},
      {"allowCleartextPasswords=true", kFixedVariables, Cleartext::kAlways},
      {"allowCleartextPasswords=0|tls=skip-verify", kFixedVariables, Cleartext::kRefused, "skip-verify"},
      {"tls=true", kFixedVariables, Cleartext::kRefused, "true"},
      {"readTimeout=5s|interpolateParams=true|parseTime=false", kFixedVariables},
  };
  for (const auto& c : cases) {
    // A remote host without TLS starts with clear-text passwords refused, so a row showing kAlways
    // owes it to its attribute alone.
    candidateDSN d = buildDSN({{"host", "10.0.0.5"}, {"port", "3306"}, {"user", "u"}}, c.attrs);
    EXPECT_EQ(d.record.variables, c.variables) << c.attrs;
    EXPECT_EQ(d.record.cleartext, c.cleartext) << c.attrs;
    EXPECT_EQ(d.record.tls, c.tls) << c.attrs;
    EXPECT_TRUE(mysql::Validate(d.record).ok()) << c.attrs;
  }
  // The table does not look at timeouts or parseTime, so these are checked on a bare record.
  // EXPECT_FALSE here means that no invalid item was returned.
  mysql::ConnectionRecord r;
  EXPECT_FALSE(applyCustomDsnAttributes(r, "readTimeout=5s|parseTime=false"));
  EXPECT_EQ(r.socket.read_timeout, std::chrono::seconds(5));
  EXPECT_FALSE(r.parse_time);
}

// The returned text must be the item exactly as written, blanks included: "a=1| " yields " ",
// because an item of one blank is not empty and so is not skipped. "a=b=c" splits at the first '='
// and fails because the bare value "b=c" contains another one.
TEST(CustomDsnAttributes, TheFirstInvalidItemIsNamed) {
  struct Case {
    std::string attrs;
    std::string bad;
  };
  const Case cases[] = {
      {" a=1", " a=1"},          {"a =1", "a =1"},
      {"a= 1", "a= 1"},          {"a=1|b", "b"},
      {"a=b=c", "a=b=c"},        {"x=1;DROP TABLE t", "x=1;DROP TABLE t"},
      {"x=a b", "x=a b"},        {"1x=2", "1x=2"},
      {"x=", "x="},              {"=1", "=1"},
      {"x='open", "x='open"},    {"x=@@y", "x=@@y"},
      {"parseTime=maybe", "parseTime=maybe"}, {"tls=nonesuch", "tls=nonesuch"},
      {"timeout=-1s", "timeout=-1s"},         {"a=1| ", " "},
  };
  for (const auto& c : cases) {
    mysql::ConnectionRecord r;
    auto bad = applyCustomDsnAttributes(r, c.attrs);
    // ASSERT and not EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(bad.has_value()) << c.attrs;
    EXPECT_EQ(*bad, c.bad) << c.attrs;
  }
}

TEST(Grants, SecretsAreRemovedAfterTheFirstIdentifiedPhrase) {
  struct Case {
    std::string grant;
    std::string logged;
  };
  // The first row has two phrases matching at the same position, and the longer one must be kept
  // in full. "IDENTIFIED BY x" stays whole because the search skips position 0. In the last row
  // the phrase that comes first in the text wins over a longer one further on.
  const Case cases[] = {
      {"GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '*2470C0C06DEE42FD1618BB99005ADCA2EC9D1E19' WITH "
       "GRANT OPTION",
       "GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '<removed>'"},
      {"GRANT ALL ON *.* TO 'u'@'%' IDENTIFIED BY 'plain'", "GRANT ALL ON *.* TO 'u'@'%' IDENTIFIED BY '<removed>'"},
      {"GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED VIA ed25519 USING PASSWORD('x')",
       "GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED VIA '<removed>'"},
      {"GRANT USAGE ON *.* TO 'u'@'%' IDENTIFIED WITH 'mysql_native_password' AS '*AB'",
       "GRANT USAGE ON *.* TO 'u'@'%' IDENTIFIED WITH '<removed>'"},
      {"GRANT SELECT ON *.* TO `kavrimot`@`%`", "GRANT SELECT ON *.* TO `kavrimot`@`%`"},
      {"IDENTIFIED BY x", "IDENTIFIED BY x"},
      {"x IDENTIFIED VIA a IDENTIFIED BY PASSWORD 'h'", "x IDENTIFIED VIA '<removed>'"},
  };
  for (const auto& c : cases) EXPECT_EQ(removeGrantSecrets(c.grant), c.logged) << c.grant;
}

// A lone "@" lacks both parts and gets both pairs of quotes, while the empty name becomes just "@"
// without any.
TEST(Users, AnonymousPartsReadAsEmptyQuotes) {
  EXPECT_EQ(normaliseUser(""), "@");
  EXPECT_EQ(normaliseUser("@"), "''@''");
  EXPECT_EQ(normaliseUser("@db1"), "''@db1");
  EXPECT_EQ(normaliseUser("anyone@"), "anyone@''");
  EXPECT_EQ(normaliseUser("u@localhost"), "u@localhost");
}

TEST(Versions, TheServerVersionDecidesExtendedExplain) {
  struct Case {
    std::string text;
    std::string kind;
    std::string version;
    bool enable;
  };
  // The rows sit around the two thresholds: 5.6.2 and 5.6.3 for MySQL, 10.0.4 below the 10.0.5 of
  // MariaDB. Suffixes such as "-log" must vanish from the reported version.
  const Case cases[] = {
      {"8.0.23", "MySQL", "8.0.23", true},          {"5.6.2", "MySQL", "5.6.2", false},
      {"5.6.3-log", "MySQL", "5.6.3", true},        {"10.0.4-MariaDB", "MariaDB", "10.0.4", false},
      {"10.3.27-MariaDB-log", "MariaDB", "10.3.27", true},
  };
  for (const auto& c : cases) {
    explainSupport s = explainSupportFor(c.text);
    EXPECT_FALSE(s.parseError) << c.text;
    EXPECT_EQ(s.kind, c.kind) << c.text;
    EXPECT_EQ(s.version, c.version) << c.text;
    EXPECT_EQ(s.enable, c.enable) << c.text;
  }
  // Text without a number has to set parseError, on which dbConnect leaves the shared flag alone.
  EXPECT_TRUE(explainSupportFor("vanilla").parseError);
}

}  // namespace
}  // namespace zq::agents::zq_mysql_metrics
