// Only the password methods the record allows answer the server; the
// clear-text password goes only where nobody between us and the server can
// read it, unless the record allows it everywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mysql/pool.h"
#include "platform/mysql/testing.h"
#include "platform/mysql/tls.h"
#include "tests/fakes/mysqlhandshake/mysqlhandshake.h"
#include "tests/fixtures/certs/certs.h"
#include "tests/fixtures/tempdir.h"

namespace zq::platform::mysql {
namespace {

using ::testing::HasSubstr;

// The quote and the backslash make this ten-character password one that any quoting on the way
// would alter, which the exact comparison with the switch answer would catch.
const std::string kPassword = "s3cret'\\pw";

// The setting belongs to no pool or record, so the destructor puts it back to false however a loop
// pass ends. A failed ASSERT that returns from the test would otherwise leave loopback counted as
// remote for later tests.
class RemoteLoopback {
 public:
  explicit RemoteLoopback(bool on) { TreatLoopbackAsRemoteForTest(on); }
  ~RemoteLoopback() { TreatLoopbackAsRemoteForTest(false); }
};

// Each case gives the login one transport and one record setting, then compares what the fake
// received with the error the client gave. "socket" and "remote plain" differ only in the
// transport: with loopback counted as remote, the socket still sends the password and plain TCP
// does not.
TEST(PasswordMethods, ClearTextOnlyOverSecureTransportsUnlessAllowed) {
  tests::TempDir dir;
  tests::CertFiles certs = tests::MakeCertFiles(dir.path());
  RegisterTls("cleartext-test-ca", {.ca_file = certs.ca_cert});
  struct Case {
    const char* name;
    bool unix_socket;
    Cleartext cleartext;
    bool remote;          // loopback counts as another host
    std::string tls;
    std::string greeting;  // the method the greeting names; the fake always asks to switch
    bool sent;
  };
  const Case cases[] = {
      {"socket", true, Cleartext::kSecureTransport, true, "", "mysql_native_password", true},
      {"loopback", false, Cleartext::kSecureTransport, false, "", "mysql_native_password", true},
      {"remote plain", false, Cleartext::kSecureTransport, true, "", "mysql_native_password", false},
      {"remote plain, greeting asks", false, Cleartext::kSecureTransport, true, "", "mysql_clear_password", false},
      {"remote unverified TLS", false, Cleartext::kSecureTransport, true, "skip-verify", "mysql_native_password",
       false},
      {"remote verified TLS", false, Cleartext::kSecureTransport, true, "cleartext-test-ca", "mysql_native_password",
       true},
      {"remote, allowed everywhere", false, Cleartext::kAlways, true, "", "mysql_native_password", true},
      {"loopback, refused", false, Cleartext::kRefused, false, "", "mysql_native_password", false},
      {"socket, refused", true, Cleartext::kRefused, false, "", "mysql_native_password", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::fakes::MysqlHandshake fake({.greeting_plugin = c.greeting,
                                       .cert_file = certs.server_cert,
                                       .key_file = certs.server_key,
                                       .unix_socket = dir.Join("fake.sock")});
    RemoteLoopback remote(c.remote);
    ConnectionRecord r;
    if (c.unix_socket) {
      r.unix_socket = dir.Join("fake.sock");
    } else {
      r.host = c.tls == "cleartext-test-ca" ? "localhost" : "127.0.0.1";
      r.port = static_cast<uint16_t>(fake.port());
    }
    r.user = "u";
    r.password = kPassword;
    r.cleartext = c.cleartext;
    r.tls = c.tls;
    auto pool = Pool::Open(r);
    ASSERT_TRUE(pool.ok()) << pool.error().text();
    base::Error err = pool->Ping();
    pool->Close();
    // Records().back() needs at least one record, so the test stops here when the fake has none.
    ASSERT_TRUE(fake.WaitForRecords(1));
    auto rec = fake.Records().back();
    EXPECT_EQ(rec.tls, !c.tls.empty());
    // This holds for the accepted cases too: the password may travel only in answer to the switch
    // request, even when the greeting already names mysql_clear_password.
    EXPECT_EQ(rec.auth.find(kPassword), std::string::npos) << "the first response carries the password";
    if (c.sent) {
      EXPECT_FALSE(err) << err.text();
      // The clear-text method sends the password with a closing NUL, so ten characters arrive as
      // eleven bytes. Appending "\0" as a literal would add nothing, hence the one-character
      // string.
      EXPECT_EQ(rec.switch_answer, kPassword + std::string(1, '\0'));
    } else {
      EXPECT_THAT(err.text(), HasSubstr("password method not allowed on this connection"));
      EXPECT_EQ(rec.switch_answer, std::nullopt);
    }
  }
  DeregisterTls("cleartext-test-ca");
}

// An empty switch_to leaves the login to the method of the greeting. The "dialog" case has both
// flags on and is still refused, which shows that the flags permit named methods and not whatever
// the server asks for.
TEST(PasswordMethods, OldAndNativeOnlyWhenAllowed) {
  struct Case {
    const char* name;
    std::string greeting, switch_to;
    bool allow_native, allow_old;
    bool answered;  // the client logged in with the method asked for
  };
  const Case cases[] = {
      {"native", "mysql_native_password", "", true, false, true},
      {"native refused", "mysql_native_password", "", false, false, false},
      {"switch to old", "mysql_native_password", "mysql_old_password", true, true, true},
      {"switch to old refused", "mysql_native_password", "mysql_old_password", true, false, false},
      {"switch to native refused", "caching_sha2_password", "mysql_native_password", false, false, false},
      {"switch to an unlisted method", "mysql_native_password", "dialog", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tests::fakes::MysqlHandshake fake({.greeting_plugin = c.greeting, .switch_to = c.switch_to});
    ConnectionRecord r;
    r.host = "127.0.0.1";
    r.port = static_cast<uint16_t>(fake.port());
    r.user = "u";
    r.password = kPassword;
    r.allow_native_passwords = c.allow_native;
    r.allow_old_passwords = c.allow_old;
    base::Error err = Pool::Open(r)->Ping();
    ASSERT_TRUE(fake.WaitForRecords(1));
    auto rec = fake.Records().back();
    if (c.answered) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_THAT(err.text(), HasSubstr("password method not allowed on this connection"));
      EXPECT_EQ(rec.switch_answer, std::nullopt);
      // Only the case refused at the greeting reaches this check. In "switch to native refused"
      // the first response belongs to caching_sha2_password, which may carry data, so only the
      // switch answer counts there.
      if (!c.allow_native && c.greeting == "mysql_native_password") {
        EXPECT_EQ(rec.auth, "");
      }
    }
  }
}

}  // namespace
}  // namespace zq::platform::mysql
