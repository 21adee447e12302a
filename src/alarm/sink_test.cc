#include "alarm/sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::alarm {
namespace sink_test {

TEST(AlarmParseConn, KeyAndEndpointOrTheRefusal) {
  struct Case {
    std::string conn;
    std::string ikey, ingest;  // empty ikey: refused
  } cases[] = {
      {"  InstrumentationKey = k1 ; IngestionEndpoint= https://in.example/ ;ApplicationId=x ", "k1",
       "https://in.example"},
      {"InstrumentationKey=old;InstrumentationKey=new;IngestionEndpoint=http://h:8080", "new",
       "http://h:8080"},
      {"junk;InstrumentationKey=k;IngestionEndpoint=https://a=b/", "k", "https://a=b"},
      {"IngestionEndpoint=https://in.example/", "", ""},
      {"InstrumentationKey=k;IngestionEndpoint=ftp://in.example", "", ""},
      {"instrumentationkey=k;IngestionEndpoint=https://in.example", "", ""},
      {"InstrumentationKey=k", "", ""},
  };
  for (const Case& c : cases) {
    Result<ConnInfo> got = ParseConn(c.conn);
    if (c.ikey.empty()) {
      ASSERT_FALSE(got) << c.conn;
      EXPECT_TRUE(Is(got.error(), kErrBadConn));
      EXPECT_EQ(got.error().text(),
                "alarm: the connection string needs InstrumentationKey and an http(s) "
                "IngestionEndpoint");
      continue;
    }
    ASSERT_TRUE(got) << c.conn << ": " << got.error().text();
    EXPECT_EQ(got->ikey, c.ikey) << c.conn;
    EXPECT_EQ(got->ingest, c.ingest) << c.conn;
  }
}

TEST(AlarmKindName, LowerCaseWithRunsReplaced) {
  struct Case {
    std::string kind, want;
  } cases[] = {
      {"Job Missed/Run", "job_missed_run"},
      {"audit-lock.stuck_1", "audit-lock.stuck_1"},
      {"a  //  b", "a_b"},
      {"", "unknown"},
      {"é", "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(kindName(c.kind), c.want) << c.kind;
}

TEST(AlarmNew, EmptyIsLogOnlyAndAStringIsCheckedThenRefused) {
  Result<std::shared_ptr<Sink>> s = New("");
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->Remote());
  Result<std::shared_ptr<Sink>> bad = New("InstrumentationKey=k");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrBadConn));
  Result<std::shared_ptr<Sink>> good = New("InstrumentationKey=k;IngestionEndpoint=https://x");
  ASSERT_FALSE(good);
  EXPECT_TRUE(Is(good.error(), kErrSenderNotBuilt));
}

TEST(AlarmLogOnlySink, LogsAlarmsClearsNoticesAndEventsButNoHeartbeats) {
  Result<std::shared_ptr<Sink>> s = New("");
  ASSERT_TRUE(s);
  std::vector<std::string> lines;
  (*s)->Logf = [&](std::string_view l) { lines.emplace_back(l); };
  Context ctx = Context::Background();
  (*s)->Alert(ctx, "org_1", "Job Missed/Run", "no run since 02:00");
  (*s)->Clear(ctx, "", "audit-lock", "released");
  (*s)->Notice(ctx, "org_2", "admin-change", "x");
  (*s)->Event("custom", {{"b", "2"}, {"a", "1"}});
  (*s)->Beat("scheduler", {{"n", "1"}});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "korvel.alarm.control.job_missed_run map[kind:Job Missed/Run msg:no run "
                       "since 02:00 org:org_1]",
                       "korvel.clear.control.audit-lock map[kind:audit-lock msg:released org:]",
                       "korvel.notice.control.admin-change map[kind:admin-change msg:x org:org_2]",
                       "custom map[a:1 b:2]",
                   }));
  EXPECT_EQ((*s)->Dropped(), 0);
}

}  // namespace sink_test
}  // namespace korvel::alarm
