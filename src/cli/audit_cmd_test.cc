/*
 * Runs the two audit commands in process against a small loopback HTTP server in the place of
 * control, and checks exit codes, JSON answers and files on disk. AuditControl decodes a request's
 * envelope, records the verb and answers from its rows; the AuditCommand fixture owns one and
 * writes profiles that point at its address. A test calls exportCmd or verifyCmd and reads the
 * captured output, and some also look at the recorded verbs or the scratch folder to see what the
 * command did besides answering.
 */
#include "cli/audit_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "auditexport/test_chain.h"
#include "cli/test_output.h"
#include "cliprofile/test_scratch.h"
#include "net/server.h"
#include "protocol/envelope.h"

namespace korvel::cli {
namespace audit_cmd_test {

using auditexport::Row;
using testing::Ran;

Ran exportCmd(const Words& args) {
  return testing::run([&](std::FILE* o, std::FILE* e) { return runAuditExport(args, o, e); });
}
Ran verifyCmd(const Words& args) {
  return testing::run([&](std::FILE* o, std::FILE* e) { return runAuditVerifyFile(args, o, e); });
}

// Control's two audit verbs over one org's chain on loopback; a page of
// the limit asked for, and the span of every row.
class AuditControl {
 public:
  std::vector<Row> rows = auditexport::testing::Chain("org_a", 1, 7);
  // While this is non-empty, every verb is answered with this text and the code "forbidden". No
  // lock guards it, so set it between commands and not while one runs.
  std::string refuse;

  AuditControl()
      : server_(net::ServerOptions{}, [this](const net::Request& r) { return handle(r); }) {
    // Port 0 lets the system pick a free port, so the tests don't depend on a fixed one; URL gives
    // the port that was picked.
    port_ = server_.ListenTcp("127.0.0.1:0").value_or(0);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Verbs() {
    std::lock_guard lock(mu_);
    return verbs_;
  }

 private:
  static net::Response answer(const adminclient::Response& r) {
    // A refusal also goes out with status 200, since the body's ok and code carry the outcome.
    return net::MakeResponse(200, "application/json", json::Marshal(r) + "\n");
  }
  net::Response handle(const net::Request& r) {
    // Anything that fails to parse leaves these empty, so a malformed request shows up as an empty
    // verb.
    adminclient::Args members, args;
    if (Result<protocol::Envelope> env = protocol::ParseEnvelope(r.body, 1 << 20))
      if (Result<Bytes> body = env->Body())
        if (json::Unmarshal(AsText(*body), &members) && members.contains("args"))
          (void)json::Unmarshal(members.at("args").text, &args);
    std::string verb = adminclient::Str(members, "verb");
    {
      std::lock_guard lock(mu_);
      // Recorded before the refusal test, so Verbs also lists requests that were refused.
      verbs_.push_back(verb);
    }
    if (!refuse.empty()) return answer({.error = refuse, .code = "forbidden"});
    if (verb == "audit span") {
      auditexport::Span s{.org_id = "org_a", .rows = std::ssize(rows)};
      s.first_id = rows.front().id;
      s.last_id = rows.back().id;
      s.last_hash = rows.back().hash;
      return answer({.ok = true, .result = {json::Marshal(s)}});
    }
    // Whatever isn't "audit span" is answered as a page, chosen by after and limit alone; a since
    // or until in the request has no effect here.
    int64_t after = adminclient::Int(args, "after"), limit = adminclient::Int(args, "limit");
    auditexport::Page p{.org_id = "org_a", .retention = std::string(auditexport::kRetention)};
    for (const Row& row : rows)
      if (row.id > after && std::ssize(p.rows) < limit) p.rows.push_back(row);
    // A full page names its last id as the place to go on from. With seven rows and a limit of 3,
    // the pages hold 3, 3 and 1 rows and the last leaves next unset. A limit of 7 fills the first
    // page, so an empty one would follow.
    if (std::ssize(p.rows) == limit) p.next = p.rows.back().id;
    return answer({.ok = true, .result = {json::Marshal(p)}});
  }

  std::mutex mu_;
  std::vector<std::string> verbs_;
  // Declared after the rows, the lock and the verbs, so it's destroyed while the members its
  // handler uses still exist.
  net::HttpServer server_;
  int port_ = 0;
};

// HOME and the profile variable inside a scratch folder, so no sign-in of
// this computer is found; a software-key profile of the in-test control.
class AuditCommand : public cliprofile::testing::Scratch {
 protected:
  std::string Profile() {
    cliprofile::Profile p = Software();
    p.API = control.URL();
    std::string path = Path("me.json");
    EXPECT_TRUE(p.Save(path));
    return path;
  }
  AuditControl control;
};

}  // namespace audit_cmd_test

using namespace audit_cmd_test;

TEST_F(AuditCommand, Usage) {
  const std::string exportUsage =
      "korvel audit export needs --out <file>, and no other words. Audit is kept 365 days, then "
      "deleted automatically.";
  const std::string verifyUsage =
      "korvel audit verify --file <export> [--offline], and no other words";
  // The first four cases stop at the usage check; the last two pass it and fail for want of a
  // profile, which shows the order of the checks.
  struct Case {
    bool verify;
    Words args;
    std::string error;
  } cases[] = {
      {false, {}, exportUsage},
      {false, {"--out", "x", "more"}, exportUsage},
      {true, {"--offline"}, verifyUsage},
      {true, {"--file", "x", "more"}, verifyUsage},
      {false, {"--out", Path("x.jsonl")}, "no profile (--profile / KORVEL_PROFILE)"},
      {false,
       {"--out", Path("x.jsonl"), "--profile", Path("none.json")},
       "open " + Path("none.json") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    Ran r = c.verify ? verifyCmd(c.args) : exportCmd(c.args);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.code_word(), "error");
  }
  EXPECT_FALSE(std::filesystem::exists(Path("x.jsonl")));
  // A flag that doesn't parse gives no JSON at all, unlike the usage errors above.
  EXPECT_EQ(exportCmd({"--nope"}).out, "");
}

TEST_F(AuditCommand, ExportThenVerifyAgainstControl) {
  std::string profile = Profile();
  std::string file = Path("audit.jsonl");
  Ran r = exportCmd({"--out", file, "--profile", profile, "--since", "2026-03-01T00:00:00Z"});
  ASSERT_EQ(r.code, 0) << r.out;
  auto result = r.answer().at("result");
  EXPECT_EQ(result.at("file").as_string(), file);
  EXPECT_EQ(result.at("manifest").at("rows").as_int64(), 7);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The counter the requests used went back into the profile.
  Result<cliprofile::Profile> kept = cliprofile::Load(profile);
  ASSERT_TRUE(kept);
  // Read back from disk, so the count is there only if the keep action saved it.
  EXPECT_GE(kept->Ctr, 2u);

  Ran online = verifyCmd({"--file", file, "--profile", profile});
  ASSERT_EQ(online.code, 0) << online.out;
  EXPECT_EQ(online.answer().at("result").at("checked").as_string(),
            "against control's chain: complete for [2026-03-01T00:00:00Z, " +
                std::string(result.at("manifest").at("until").as_string()) + ")");
  EXPECT_EQ(control.Verbs().back(), "audit span");

  // Offline: neither the network nor the profile.
  size_t calls = control.Verbs().size();
  // The path is still passed below, which shows that a missing profile makes no difference to the
  // offline check.
  std::filesystem::remove(profile);
  Ran offline = verifyCmd({"--file", file, "--offline", "--profile", profile});
  ASSERT_EQ(offline.code, 0) << offline.out;
  auto v = offline.answer().at("result");
  EXPECT_EQ(v.at("checked").as_string(), "an unbroken run; not checked against control");
  EXPECT_EQ(v.at("retention").as_string(), "Audit is kept 365 days, then deleted automatically.");
  EXPECT_EQ(v.at("rows").as_int64(), 7);
  EXPECT_EQ(control.Verbs().size(), calls);
  EXPECT_FALSE(std::filesystem::exists(profile));

  // A profile that can't be loaded leaves the offline check.
  Ran unloadable = verifyCmd({"--file", file, "--profile", profile});
  ASSERT_EQ(unloadable.code, 0) << unloadable.out;
  EXPECT_EQ(unloadable.answer().at("result").at("checked").as_string(),
            "an unbroken run; not checked against control");
}

TEST_F(AuditCommand, ExportFailuresLeaveNoNewFile) {
  std::string profile = Profile();
  Write(Path("there.jsonl"), "mine");
  Ran exists = exportCmd({"--out", Path("there.jsonl"), "--profile", profile});
  EXPECT_EQ(exists.code, 1);
  // The old content shows that an existing file is neither overwritten nor removed.
  EXPECT_EQ(Read(Path("there.jsonl")), "mine");

  control.refuse = "you may not read this org's audit";
  Ran refused = exportCmd({"--out", Path("new.jsonl"), "--profile", profile});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.error(), "audit export: you may not read this org's audit");
  EXPECT_FALSE(std::filesystem::exists(Path("new.jsonl")));
}

TEST_F(AuditCommand, VerifyFaultsAndUnreadableFiles) {
  std::vector<Row> rows = auditexport::testing::Chain("org_a", 1, 4);
  std::string good = auditexport::testing::FileOf("org_a", rows);
  ASSERT_FALSE(good.empty());
  Write(Path("good.jsonl"), good);
  std::string altered = good;
  size_t at = altered.find("host-2");
  ASSERT_NE(at, std::string::npos);
  // "host-" is five characters long, so this turns host-2 into host-9. The length and the JSON
  // syntax stay as they were, which leaves the row's content as the one thing that no longer fits
  // the chain.
  altered[at + 5] = '9';
  Write(Path("altered.jsonl"), altered);
  // A directory exists but can't be read as an export, so it must count as an "error", like the
  // missing file, and not as "refused".
  std::filesystem::create_directories(Path("dir.jsonl"));

  struct Case {
    std::string file;
    int code;
    std::string word;
  } cases[] = {
      {"good.jsonl", 0, ""},
      {"altered.jsonl", 2, "refused"},
      {"missing.jsonl", 1, "error"},
      {"dir.jsonl", 1, "error"},
  };
  for (const Case& c : cases) {
    Ran r = verifyCmd({"--file", Path(c.file), "--offline"});
    EXPECT_EQ(r.code, c.code) << c.file << " " << r.out;
    EXPECT_EQ(r.code_word(), c.word) << c.file;
  }
}

}  // namespace korvel::cli
