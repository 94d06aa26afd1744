/*
 * Drives the RDS client against a local fake of the AWS query API and checks both directions of
 * the exchange. The fixture registers one temporary log file under three names, and MakeConfig
 * points a client at the fake. Tests then read the results and the calls the fake recorded,
 * covering the listing filter, download markers, retries, signatures and malformed replies. The
 * last test needs no fake: it runs the query protocol's error parser and body encoder directly.
 */
#include "platform/aws/rds.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/fakes/aws/fake_aws.h"
#include "tests/fixtures/tempdir.h"

namespace zq::platform::aws {
namespace {

using zq::tests::fakes::aws::FakeAws;

DescribeDBLogFilesInput List(std::string filter = "", int64_t since = 0, int max = 0) {
  DescribeDBLogFilesInput in;
  in.DBInstanceIdentifier = "db-1";
  in.FilenameContains = std::move(filter);
  in.FileLastWritten = since;
  in.MaxRecords = max;
  return in;
}

// An empty marker is left out of the request and reads from the end of the log, while "0" reads
// from its start, so the default asks for the tail.
DownloadDBLogFilePortionInput Portion(std::string file, std::string marker = "", int lines = 0) {
  DownloadDBLogFilePortionInput in;
  in.DBInstanceIdentifier = "db-1";
  in.LogFileName = std::move(file);
  in.Marker = std::move(marker);
  in.NumberOfLines = lines;
  return in;
}

class RdsTest : public ::testing::Test {
 protected:
  // All three names share one file, so only name and last-written time can tell them apart in a
  // listing. The temporary stream is destroyed at the end of its statement, which flushes the text
  // before the fake is told of the file. The ampersand and angle brackets make the log text depend
  // on XML escaping on the way back.
  void SetUp() override {
    fake.AcceptKeys({"AKIDTEST", "test-secret", ""});
    fake.ExpectRegion("eu-west-1");
    log_path = dir.path() + "/slow.log";
    std::ofstream(log_path) << "one\ntwo & <three>\nfour\n";
    fake.SetRdsLogFiles({{"slowquery/mysql-slowquery.log", log_path, 1700000000000, "7"},
                         {"slowquery/mysql-slowquery.log.2", log_path, 1699999000000, "6"},
                         {"error/mysql-error.log", log_path, 1700000000000, "5"}});
  }

  // Sleep becomes a no-op so that retries cost no waiting time. The environment is taken from the
  // fake at the moment of the call, so keys must be accepted before this runs.
  std::shared_ptr<Config> MakeConfig() {
    auto cfg = LoadDefaultConfig(tests::fakes::aws::MapEnv(fake.ClientEnv("eu-west-1")));
    EXPECT_TRUE(cfg.ok()) << cfg.error().text();
    (*cfg)->sleep = [](base::Duration) {};
    return *cfg;
  }

  // Declared before the fake, so it is destroyed after it and the log file outlasts the server
  // that serves it.
  tests::TempDir dir;
  std::string log_path;
  FakeAws fake;
};

TEST_F(RdsTest, ListsAndDownloadsWithSignedFormRequests) {
  RdsClient rds(MakeConfig());
  // The error log drops out by name and the ".2" log by time, since 1699999000000 is before the
  // 1699999500000 asked for. One of three entries is left.
  auto list = rds.DescribeDBLogFiles(List("mysql-slowquery", 1699999500000, 10));
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->DescribeDBLogFiles.size(), 1u);
  EXPECT_EQ(list->DescribeDBLogFiles[0].LogFileName, "slowquery/mysql-slowquery.log");
  EXPECT_EQ(list->DescribeDBLogFiles[0].LastWritten, 1700000000000);
  // The three lines are 4, 14 and 5 bytes long with their newlines, 23 in all.
  EXPECT_EQ(list->DescribeDBLogFiles[0].Size, 23);

  auto last = rds.DownloadDBLogFilePortion(Portion("slowquery/mysql-slowquery.log", "", 1));
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_EQ(*last->LogFileData, "four\n");
  // The marker joins the "7" given for this log in SetUp with the byte offset reached. 23 is the
  // end of the file, so no data is pending.
  EXPECT_EQ(*last->Marker, "7:23");
  EXPECT_FALSE(*last->AdditionalDataPending);

  auto first = rds.DownloadDBLogFilePortion(Portion("slowquery/mysql-slowquery.log", "0", 2));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first->LogFileData, "one\ntwo & <three>\n");
  // Two lines from the start end at byte 4 + 14 = 18, which leaves the 5 bytes of the last line
  // pending.
  EXPECT_EQ(*first->Marker, "7:18");
  EXPECT_TRUE(*first->AdditionalDataPending);

  auto calls = fake.QueryCalls();
  // Fatal on a mismatch, because the checks below index into the vector.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_TRUE(c.signature_ok);
    EXPECT_EQ(c.region, "eu-west-1");
  }
  EXPECT_EQ(calls[0].params.at("FileLastWritten"), "1699999500000");
  EXPECT_EQ(calls[1].params.count("Marker"), 0u);
  EXPECT_EQ(calls[2].params.at("Marker"), "0");
}

TEST_F(RdsTest, ServiceErrorsKeepCodeAndMessageAndRetriesCanBeTurnedOff) {
  auto cfg = MakeConfig();
  RdsClient retrying(cfg);
  // Two throttled replies are used up by the first two attempts and the third succeeds, hence the
  // count of 3. Throttling is retried although its status is 400.
  fake.FailNextQuery("", 400, "Throttling", "Rate exceeded", 2);
  auto ok = retrying.DescribeDBLogFiles(List());
  EXPECT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(fake.QueryCallCount("DescribeDBLogFiles"), 3u);

  RdsClient once(cfg);
  // The limit belongs to the client, not to the config that both clients share. With five failures
  // queued, a single recorded call shows that no retry took place.
  once.SetMaxAttempts(1);
  fake.FailNextQuery("", 400, "Throttling", "Rate exceeded", 5);
  auto r = once.DownloadDBLogFilePortion(Portion("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "RDS DownloadDBLogFilePortion: status 400, Throttling: Rate exceeded (request id fake-request-id)");
  EXPECT_EQ(ServiceErrorCode(r.error()), "Throttling");
  EXPECT_EQ(fake.QueryCallCount("DownloadDBLogFilePortion"), 1u);
}

TEST_F(RdsTest, WrongKeysFailOnTheSignature) {
  RdsClient rds(MakeConfig());
  // Changed only after the config exists, so the client still signs with the earlier keys.
  fake.AcceptKeys({"AKIDOTHER", "other", ""});
  auto r = rds.DescribeDBLogFiles(List());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ServiceErrorCode(r.error()), "SignatureDoesNotMatch");
  // The error text must not carry the secret key the client signed with.
  EXPECT_EQ(r.error().text().find("test-secret"), std::string::npos);
}

TEST_F(RdsTest, BadRepliesAreErrors) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"not xml <", "RDS DownloadDBLogFilePortion: reply is not XML"},
      {"<Other/>", "RDS DownloadDBLogFilePortion: reply holds no DownloadDBLogFilePortionResult"},
      {"<DownloadDBLogFilePortionResponse><DownloadDBLogFilePortionResult><AdditionalDataPending>maybe"
       "</AdditionalDataPending></DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>",
       "RDS DownloadDBLogFilePortion: AdditionalDataPending is not true or false"},
  };
  RdsClient rds(MakeConfig());
  for (const auto& c : cases) {
    // The raw reply serves one request, so each case queues its own just before the call.
    fake.ReplyRawOnce("DownloadDBLogFilePortion", c.body);
    auto r = rds.DownloadDBLogFilePortion(Portion("x"));
    ASSERT_FALSE(r.ok()) << c.body;
    // Only the start is compared, which leaves room for detail after the fixed text.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
  // Members left out stay unset rather than empty.
  fake.ReplyRawOnce("DownloadDBLogFilePortion",
                    "<DownloadDBLogFilePortionResponse><DownloadDBLogFilePortionResult><Marker>1:2</Marker>"
                    "</DownloadDBLogFilePortionResult></DownloadDBLogFilePortionResponse>");
  auto r = rds.DownloadDBLogFilePortion(Portion("x"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->LogFileData.has_value());
  EXPECT_FALSE(r->AdditionalDataPending.has_value());
  EXPECT_EQ(*r->Marker, "1:2");
}

TEST(QueryProtocol, ReadsBothErrorFormsAndNumbersListMembers) {
  struct Case {
    const char* body;
    // The two forms differ in nesting and in the spelling of the id element, RequestId against
    // RequestID. A body that is not XML yields three empty fields instead of a failure.
    ServiceError want;
  } cases[] = {
      {"<ErrorResponse><Error><Type>Sender</Type><Code>DBInstanceNotFound</Code><Message>no db-1</Message>"
       "</Error><RequestId>r1</RequestId></ErrorResponse>",
       {"DBInstanceNotFound", "no db-1", "r1"}},
      {"<Response><Errors><Error><Code>UnauthorizedOperation</Code><Message>denied</Message></Error></Errors>"
       "<RequestID>r2</RequestID></Response>",
       {"UnauthorizedOperation", "denied", "r2"}},
      {"not xml", {"", "", ""}},
  };
  for (const auto& c : cases) {
    ServiceError e = ParseQueryError(c.body);
    EXPECT_EQ(e.type, c.want.type) << c.body;
    EXPECT_EQ(e.message, c.want.message) << c.body;
    EXPECT_EQ(e.request_id, c.want.request_id) << c.body;
  }
  // The external entity must not be expanded: a passwd file normally has a root entry, so that
  // word in the code would show the file had been read.
  EXPECT_TRUE(ParseQueryError("<!DOCTYPE x [<!ENTITY e SYSTEM \"/etc/passwd\">]><ErrorResponse><Error>"
                              "<Code>&e;</Code></Error></ErrorResponse>")
                  .type.find("root") == std::string::npos);

  QueryParams p{{"Name", "a b&c"}};
  // List members are numbered from 1. In the body a space becomes "+" and "&" becomes "%26", and
  // Name stays ahead of Filters because parameters keep the order they were added in.
  AddQueryList(p, "Filters.member.1.Values", {"x", "y"});
  EXPECT_EQ(EncodeQueryBody("DescribeTags", "2016-11-15", p),
            "Action=DescribeTags&Version=2016-11-15&Name=a+b%26c&Filters.member.1.Values.member.1=x&"
            "Filters.member.1.Values.member.2=y");
}

}  // namespace
}  // namespace zq::platform::aws
