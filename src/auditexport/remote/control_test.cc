// The export against the real admin API and the chain control's audit
// writer stored: the file proves rows whose detail is the database's own
// JSON text and whose time is cut to microseconds, and it matches control's
// span of the same window. Needs KORVEL_TEST_PG.
#include <gtest/gtest.h>

#include <map>

#include "adminapi/test_remote_fixture.h"
#include "auditexport/remote/remote.h"
#include "base/file.h"

namespace korvel::auditexport {
namespace control_test {

class AuditExportControl : public adminapi::testing::RemoteFixture {
 protected:
  adminclient::Client For(const Remote& r) {
    adminclient::Client c;
    c.BaseURL = remote.client->options().base_url;
    c.Key = r.d.key;
    c.Aud = core.ControllerID;
    c.Org = r.s.org;
    c.Session = r.s.token;
    c.Version = protocol::ClientVersion{"korvel-cli", "test"};
    return c;
  }
};

TEST_F(AuditExportControl, TheFileProvesTheStoredChain) {
  Remote admin = remote.SeedRemote("admin");
  const std::string& org = admin.s.org;
  // Details the database rewrites (key order, blanks) and an empty subject.
  for (std::string detail :
       {R"({"z": 1,   "a": "x <y> & z"})", R"([1, {"b":2,"a":1}])", "", R"({"why": "π ≠ 3"})"})
    ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      core::AuditJSON(ctx, tx, "user:" + admin.s.user, "device.rename", "", detail);
      return Ok();
    }));

  adminclient::Client c = For(admin);
  const std::string path = remote.dir.path() + "/org.audit.jsonl";
  int kept = 0;
  Result<Manifest> m = exportToFile(
      ctx, c, [&] { kept++; }, "", "", "", path, [] { return korvel::Now(); });
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(m->org_id, org);
  EXPECT_GE(m->rows, 4);
  EXPECT_EQ(m->first_prev_hash, "") << "the window starts at the org's first row";

  Result<std::string> text = ReadFile(path);
  ASSERT_TRUE(text);
  Result<Manifest> offline = Verify(*text);
  ASSERT_TRUE(offline) << offline.error().text();
  EXPECT_EQ(*offline, *m);
  EXPECT_NE(text->find(R"(\"a\": \"x \u003cy\u003e \u0026 z\", \"z\": 1)"), std::string::npos)
      << "the detail as the database normalised it";

  Result<Verification> v = verifyAuditFile(ctx, &c, path);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->checked,
            "against control's chain: complete for [the oldest row kept, " + m->until + ")");
  EXPECT_EQ(v->rows, m->rows);

  // A window that control's chain holds more rows of than the file does.
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text->substr(at, nl - at));
  Manifest short_m = *m;
  short_m.rows--;
  std::string cut;
  for (size_t i = 0; i + 2 < lines.size(); i++) cut += lines[i] + "\n";
  Row last;
  ASSERT_TRUE(json::Unmarshal(lines[lines.size() - 3], &last));
  short_m.last_id = last.id;
  short_m.last_hash = last.hash;
  cut += json::Marshal(short_m) + "\n";
  const std::string shorter = remote.dir.path() + "/shorter.jsonl";
  ASSERT_TRUE(WriteFileDurable(shorter, cut));
  ASSERT_TRUE(verifyAuditFile(ctx, nullptr, shorter));
  Result<Verification> incomplete = verifyAuditFile(ctx, &c, shorter);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(
      incomplete.error().text(),
      fmt::format("audit export: rows: the file has {}, control's chain {}", m->rows - 1, m->rows));
}

}  // namespace control_test
}  // namespace korvel::auditexport
