/*
 * Checks the record's log text, its variable list and its validation, without a server. The log
 * and validation tests run tables of cases, mostly built on the Tcp helper, and compare the text
 * or error that comes back. Errors are matched by a fragment, so the rest of a message can be
 * reworded without breaking them.
 */
#include "platform/mysql/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mysql/tls.h"

namespace zq::platform::mysql {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ConnectionRecord Tcp(std::string host, std::string password) {
  ConnectionRecord r;
  r.host = std::move(host);
  // Differs from the default 3306, so a log form that ignored the field would fail the comparison.
  r.port = 3307;
  r.user = "kavrimot";
  r.password = std::move(password);
  return r;
}

TEST(ConnectionRecord, LogFormMasksThePasswordWhateverItHolds) {
  ConnectionRecord sock;
  sock.unix_socket = "/run/mysqld/mysqld.sock";
  sock.user = "root";
  // This password looks like an address and the one below holds the separators of the log form, so
  // a mask that depended on finding delimiters would show up.
  sock.password = "tcp(evil)";
  sock.database = "app";
  ConnectionRecord tls = Tcp("db.example", "p@ss:word/?&");
  tls.tls = "skip-verify";
  // Prints as "=true"; only kAlways prints as "=always".
  tls.cleartext = Cleartext::kSecureTransport;
  tls.variables = {{"sql_notes", "0"}, {"wait_timeout", "300"}};
  struct Case {
    ConnectionRecord r;
    std::string want;
  };
  const Case cases[] = {
      {Tcp("10.0.0.5", "hunter2"), "kavrimot:****@tcp(10.0.0.5:3307)/?allowNativePasswords=true"},
      {Tcp("::1", ""), "kavrimot:***@tcp([::1]:3307)/?allowNativePasswords=true"},
      {sock, "root:****@unix(/run/mysqld/mysqld.sock)/app?allowNativePasswords=true"},
      {tls,
       "kavrimot:****@tcp(db.example:3307)/?allowCleartextPasswords=true&allowNativePasswords=true&tls=skip-verify&"
       "sql_notes=0&wait_timeout=300"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.LogForm(), c.want);
    EXPECT_EQ(base::Sprintf("%v", c.r), c.want);
    // Every string contains the empty string, so the check would fail for the case without a
    // password.
    if (!c.r.password.empty()) {
      EXPECT_THAT(c.r.LogForm(), Not(HasSubstr(c.r.password)));
    }
  }
}

TEST(ConnectionRecord, SetVariableReplacesInPlace) {
  ConnectionRecord r;
  r.SetVariable("sql_notes", "0");
  r.SetVariable("wait_timeout", "300");
  // The third call must change the first entry and leave it ahead of wait_timeout, because the
  // order of the list is the order of application.
  r.SetVariable("sql_notes", "1");
  r.SetVariable("time_zone", "+00:00", true);
  EXPECT_EQ(r.variables, (std::vector<ServerVariable>{
                             {"sql_notes", "1", false}, {"wait_timeout", "300", false}, {"time_zone", "+00:00", true}}));
}

TEST(ConnectionRecord, ValidateRefusesWhatCouldChangeTheStatements) {
  struct Case {
    const char* name;
    void (*change)(ConnectionRecord&);
    const char* error;  // "" for valid
  };
  // The NUL case passes a length of 3, since a string built from the literal alone would stop at
  // "a" and be valid.
  const Case cases[] = {
      {"plain", [](ConnectionRecord&) {}, ""},
      {"bare words and numbers", [](ConnectionRecord& r) { r.variables = {{"sql_mode", "ANSI"}, {"x.y", "-1.5e3"}}; },
       ""},
      {"quoted anything", [](ConnectionRecord& r) { r.variables = {{"sql_mode", "a', b=(SELECT 1)", true}}; }, ""},
      {"statement in a bare value",
       [](ConnectionRecord& r) { r.variables = {{"wait_timeout", "1; DROP TABLE t"}}; },
       "invalid value for server variable wait_timeout"},
      {"empty bare value", [](ConnectionRecord& r) { r.variables = {{"wait_timeout", ""}}; }, "invalid value"},
      {"odd name", [](ConnectionRecord& r) { r.variables = {{"a=1,b", "2"}}; }, "invalid server variable name"},
      {"NUL in the password", [](ConnectionRecord& r) { r.password = std::string("a\0b", 3); }, "password holds a NUL"},
      {"no host", [](ConnectionRecord& r) { r.host.clear(); }, "no host and no socket"},
      {"unknown TLS name", [](ConnectionRecord& r) { r.tls = "nope"; }, "unknown config name: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters a fresh record. The "plain" case shows that this base is valid, so an error
    // in another case comes from its own change.
    ConnectionRecord r = Tcp("db", "p");
    c.change(r);
    base::Error err = Validate(r);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_THAT(err.text(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace zq::platform::mysql
