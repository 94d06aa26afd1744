/*
 * Checks the metric naming, the credential diagnosis with its forced file, and the reading of the
 * instance identity. Environments are maps, files are faked or live in a temporary directory, and
 * the metadata service is a local fake, so results do not hang on the machine's own AWS settings.
 * The forced credentials file is state of the whole process, so the tests that touch it put it
 * back at their end.
 */
#include "agents/aws/aws.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/fakes/aws/fake_aws.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/tempdir.h"

namespace zq::agents::aws {
namespace {

using tests::fakes::aws::MapEnv;

TEST(CwToZQMetricName, ConvertsNamesAtTheirWordBreaks) {
  // Some rows pin finer points. A digit does not open a new word (queue2depth), runs of separators
  // become one '_' and trailing ones vanish (foo_bar), and an empty prefix or namespace adds no
  // dot. A metric name without a single word still leaves the prefix's dot ("aws."). IOsPS gives
  // i_os_ps alone but iosps after "read".
  struct Case {
    const char* prefix;
    const char* ns;
    const char* name;
    const char* want;
  } cases[] = {
      {"aws", "AWS/RDS", "CPUUtilization", "aws.aws_rds.cpu_utilization"},
      {"aws", "AWS/RDS", "ReadIOPS", "aws.aws_rds.read_iops"},
      {"aws", "AWS/RDS", "BinLogDiskUsage", "aws.aws_rds.bin_log_disk_usage"},
      {"aws", "AWS/RDS", "DBLoadCPU", "aws.aws_rds.db_load_cpu"},
      {"aws", "AWS/RDS", "VolumeReadIOPs", "aws.aws_rds.volume_read_iops"},
      {"aws", "AWS/RDS", "Queue2Depth", "aws.aws_rds.queue2depth"},
      {"aws.aws_rds_os.diskio", "", "readIOsPS", "aws.aws_rds_os.diskio.read_iosps"},
      {"aws.aws_rds_os.diskio", "", "avgQueueLen", "aws.aws_rds_os.diskio.avg_queue_len"},
      {"aws", "", "Foo--Bar__", "aws.foo_bar"},
      {"aws", "", "IOsPS", "aws.i_os_ps"},
      {"", "", "CPUUtilization", "cpu_utilization"},
      {"aws", "", "--/", "aws."},
      {"", "AWS/RDS", "Zé", "aws_rds.z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CwToZQMetricName(c.prefix, c.ns, c.name), c.want) << c.prefix << " " << c.ns << " " << c.name;
  }
}

// The rows follow the order in which the places are tried: explicit file, web identity, home
// directories, root's file. Web identity only adds a remark, while the others end the search.
TEST(ExamineEnvVars, DiagnosesEachBranchWithoutShowingValues) {
  const std::map<std::string, std::string> keys = {{"AWS_ACCESS_KEY_ID", "AKIDSECRETVALUE"},
                                                   {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}};
  // Lays the row's variables over a copy of both keys, so the row gets past the key checks and
  // shows what follows them.
  auto with = [&](std::map<std::string, std::string> extra) {
    auto m = keys;
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  // An unknown file state is read in two ways: an explicitly named file is still reported as used,
  // but root's file is forced only when it surely exists.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    // Paths not listed here count as missing.
    std::map<std::string, FileState> files;
    std::string want;
  } cases[] = {
      {"no key", {}, {}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found"},
      {"no secret", {{"AWS_ACCESS_KEY", "x"}}, {}, "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; creds file not found"},
      {"file missing", with({{"AWS_SHARED_CREDENTIALS_FILE", "/c/f"}}), {},
       "AWS_*_KEY set; AWS_SHARED_CREDENTIALS_FILE /c/f does not exist"},
      {"file unknown", with({{"AWS_SHARED_CREDENTIALS_FILE", "/c/f"}}), {{"/c/f", FileState::kUnknown}},
       "AWS_*_KEY set; using AWS_SHARED_CREDENTIALS_FILE = /c/f"},
      {"web identity and home", with({{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}, {"AWS_ROLE_ARN", "r"}, {"HOME", "/h/"}}),
       {{"/h/.aws/credentials", FileState::kExists}},
       "AWS_*_KEY set; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set; using HOME for /h/.aws/credentials"},
      {"home without file", with({{"HOME", "/h"}}), {},
       "AWS_*_KEY set; HOME is /h but /h/.aws/credentials does not exist"},
      {"userprofile", with({{"USERPROFILE", "/u"}}), {{"/u/.aws/credentials", FileState::kExists}},
       "AWS_*_KEY set; using USERPROFILE for /u/.aws/credentials"},
      {"root file", with({}), {{"/root/.aws/credentials", FileState::kExists}},
       "AWS_*_KEY set; forced AWS_SHARED_CREDENTIALS_FILE to /root/.aws/credentials"},
      {"root file unreadable", with({}), {{"/root/.aws/credentials", FileState::kUnknown}},
       "AWS_*_KEY set; creds file not found"},
  };
  for (const auto& c : cases) {
    // Forgets what the row before recorded and points the target back at root's file; otherwise
    // one forced row would make the following ones look forced.
    SetForcedCredentialsFileForTest("");
    auto files = c.files;
    std::string got = ExamineEnvVars(MapEnv(c.env), [&](const std::string& p) {
      auto it = files.find(p);
      return it == files.end() ? FileState::kMissing : it->second;
    });
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(got.find("AKIDSECRETVALUE"), std::string::npos);
    // The path is recorded exactly in those rows whose text says "forced"; a row that ends earlier
    // must leave it empty.
    EXPECT_EQ(ForcedCredentialsFile().empty(), c.want.find("forced") == std::string::npos) << c.what;
  }
  SetForcedCredentialsFileForTest("");
}

TEST(ExamineEnvVars, ForcedFileReachesNewSessionsWithoutTouchingTheEnvironment) {
  tests::TempDir dir;
  const std::string file = dir.path() + "/credentials";
  std::ofstream(file) << "[agent]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n";
  // Only changes which file would be forced. Nothing is recorded until ExamineEnvVars runs, which
  // is why the first NewSession below still fails.
  SetForcedCredentialsFileForTest(file);
  // The profile exists only in the temporary file. The other sources are shut off: the config file
  // does not exist and the metadata service is disabled. No home directory is set, so the
  // diagnosis reaches its last branch.
  const auto env = MapEnv({{"AWS_PROFILE", "agent"}, {"AWS_CONFIG_FILE", "/nonexistent/c"},
                           {"AWS_EC2_METADATA_DISABLED", "true"}});
  EXPECT_FALSE(NewSession("eu-west-1", env).ok());  // before: the profile is nowhere

  EXPECT_EQ(ExamineEnvVars(env, CheckFile), "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; forced AWS_SHARED_CREDENTIALS_FILE to " + file);
  // The real environment stays as it was; the path travels only through SessionEnv.
  EXPECT_EQ(getenv("AWS_SHARED_CREDENTIALS_FILE"), nullptr);
  // A variable that is present but empty counts as unset and gets the forced path, while a path of
  // the user's own wins.
  EXPECT_EQ(SessionEnv(MapEnv({{"AWS_SHARED_CREDENTIALS_FILE", ""}}))("AWS_SHARED_CREDENTIALS_FILE"), file);
  EXPECT_EQ(SessionEnv(MapEnv({{"AWS_SHARED_CREDENTIALS_FILE", "/mine"}}))("AWS_SHARED_CREDENTIALS_FILE"), "/mine");

  auto session = NewSession("eu-west-1", env);
  ASSERT_TRUE(session.ok()) << session.error().text();
  EXPECT_EQ((*session)->region, "eu-west-1");
  // Fetching the keys proves that the chain read the forced file, not merely that a configuration
  // could be built.
  auto creds = (*session)->credentials->Retrieve();
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  EXPECT_EQ(creds->access_key_id, "AKIDFILE");
  SetForcedCredentialsFileForTest("");
}

class IdentityTest : public ::testing::Test {
 protected:
  // Points at the given metadata endpoint and at files that do not exist, so nothing on the test
  // machine can supply a region or keys.
  platform::aws::Getenv Env(const std::string& metadata) {
    return MapEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", metadata},
                   {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/c"},
                   {"AWS_CONFIG_FILE", "/nonexistent/c"}});
  }
  tests::fakes::aws::FakeAws fake;
};

TEST_F(IdentityTest, ReadsTheDocumentRegionAndIamInfo) {
  // The document's region is blank, so the region expected below has to come from the metadata
  // service's separate region entry.
  fake.SetInstanceIdentity(R"({"instanceId":"i-0abc","accountId":"123456789012","region":"","extra":7})");
  fake.SetInstanceRegion("eu-west-1");
  fake.SetMetadata("iam/info", R"({"Code":"Success","InstanceProfileArn":"arn:aws:iam::1:instance-profile/p"})");
  tests::LogCapture logs(log::kInfo);
  auto doc = GetInstanceIdentity(Env(fake.Url()));
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  EXPECT_EQ(doc->instanceId, "i-0abc");
  EXPECT_EQ(doc->region, "eu-west-1");
  // Fields without a member of their own stay reachable in raw.
  EXPECT_EQ(doc->raw["extra"], 7);
  EXPECT_EQ(logs.Count("EC2 IAMinfo: aws.IamInfo{Code:\"Success\""), 1u) << logs.Text();
}

TEST_F(IdentityTest, ErrorsWithoutMetadataOrInstanceId) {
  tests::LogCapture logs(log::kInfo);
  // No metadata service answers at this endpoint; the caller gets one plain message instead of the
  // connection error.
  auto none = GetInstanceIdentity(Env("http://127.0.0.1:1"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "EC2 metadata not available or agent not running within an EC2 instance");

  // The service knows an instance id but the document lacks one, and the document is what counts.
  fake.SetInstanceIdentity(R"({"region":"us-east-1"})");
  fake.SetMetadata("instance-id", "i-0abc");
  auto blank = GetInstanceIdentity(Env(fake.Url()));
  EXPECT_EQ(blank.error().text(), "EC2 blank InstanceID");
  // The result carries the document along with the error, so the region that was read can still be
  // used.
  EXPECT_EQ(blank->region, "us-east-1");
  EXPECT_EQ(logs.Count("EC2 blank InstanceID"), 1u);
}

}  // namespace
}  // namespace zq::agents::aws
