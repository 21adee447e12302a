/*
 * Tests the audit export from the hash of one row up to a whole file: hashing, buffered writing,
 * paging against a pretend control, verifying offline and matching against a summary. A second
 * hash routine written here keeps the real one from being compared with itself. The verify tests
 * cut a good file into lines, edit them, join them again and expect the first fault in its exact
 * words. The sink and the pretend control give out callbacks that point back at them, so they must
 * outlive the export that uses them.
 */
#include "auditexport/export.h"

#include <gtest/gtest.h>

#include <functional>

#include "auditexport/test_chain.h"
#include "base/json.h"
#include "base/sha256.h"

namespace korvel::auditexport {
namespace export_test {

using testing::Chain;
using testing::FileOf;

constexpr std::string_view kOrg = "org_a";

// The seven fields written out by hand: a 4-byte big-endian length and the
// bytes of each, nothing else.
Digest HandHash(std::string_view prev, std::string_view org, std::string_view ts,
                std::string_view actor, std::string_view verb, std::string_view subject,
                std::string_view detail) {
  std::string in;
  // The order of this list is the order hashed, so it must stay as it is.
  for (std::string_view f : {prev, org, ts, actor, verb, subject, detail}) {
    // The most significant byte goes first: org_a has 5 bytes, so its prefix is 00 00 00 05. Each
    // cast keeps the low eight bits of the shifted length.
    const uint32_t n = static_cast<uint32_t>(f.size());
    in += static_cast<char>(n >> 24);
    in += static_cast<char>(n >> 16);
    in += static_cast<char>(n >> 8);
    in += static_cast<char>(n);
    in += f;
  }
  return Sha256(in);
}

Time At(std::string_view s) { return ParseRFC3339(s).value(); }
// Used where all nine decimals of a time must reach the hash.
NanoTime AtNano(std::string_view s) { return ParseRFC3339Nano(s).value(); }

// The hash covers the time as UTC text without the fraction's trailing zeros, not the text as it
// was received. So 09:15:30.123456+01:00 is hashed as 08:15:30.123456Z, .120000000 becomes .12,
// and a fraction of zeros goes away together with its dot.
TEST(AuditExportHash, SevenPrefixedFieldsWithTheTrimmedTime) {
  // 32 raw bytes, the size of a SHA-256 digest: the previous hash goes in as bytes, not as hex
  // text.
  const std::string prev(32, '\x07');
  struct Case {
    std::string ts;
    std::string hashed;  // the time text the hash must carry
  };
  for (const Case& c : std::vector<Case>{
           {"2026-03-01T08:15:30.25Z", "2026-03-01T08:15:30.25Z"},
           {"2026-03-01T08:15:30.000000Z", "2026-03-01T08:15:30Z"},
           {"2026-03-01T09:15:30.123456+01:00", "2026-03-01T08:15:30.123456Z"},
           {"2026-03-01T08:15:30.123456789Z", "2026-03-01T08:15:30.123456789Z"},
           {"2026-03-01T08:15:30.000000001Z", "2026-03-01T08:15:30.000000001Z"},
           {"2026-03-01T08:15:30.120000000Z", "2026-03-01T08:15:30.12Z"},
       }) {
    EXPECT_EQ(
        Hash(AsBytes(prev), "org_a", AtNano(c.ts), "user:usr_1", "device.rename", "dev_1",
             R"({"a":1})"),
        HandHash(prev, "org_a", c.hashed, "user:usr_1", "device.rename", "dev_1", R"({"a":1})"))
        << c.ts;
  }
  // The org's first row with an empty subject still hashes seven prefixes,
  // two of them zero.
  EXPECT_EQ(
      Hash({}, "org_a", At("2026-03-01T08:15:30Z"), "operator:local", "org.create", "", "{}"),
      HandHash("", "org_a", "2026-03-01T08:15:30Z", "operator:local", "org.create", "", "{}"));
}

// Covers each of the seven fields. The detail edit adds just a space, so {"a":1} and {"a": 1} must
// hash differently: the detail is hashed as text, not by its JSON meaning. The time edit is a
// single microsecond.
TEST(AuditExportHash, AnyOneFieldChangedChangesTheHash) {
  struct Fields {
    std::string prev, org;
    Time ts;
    std::string actor, verb, subject, detail;
    Digest hash() const { return Hash(AsBytes(prev), org, ts, actor, verb, subject, detail); }
  };
  const Fields base{std::string(32, 'p'),
                    "org_a",
                    At("2026-03-01T08:15:30.25Z"),
                    "user:u",
                    "device.rename",
                    "dev_1",
                    R"({"a":1})"};
  std::vector<std::function<void(Fields&)>> edits = {
      [](Fields& f) { f.prev[31] = 'q'; },
      [](Fields& f) { f.prev.clear(); },
      [](Fields& f) { f.org = "org_b"; },
      [](Fields& f) { f.ts += std::chrono::microseconds(1); },
      [](Fields& f) { f.actor = "user:v"; },
      [](Fields& f) { f.verb = "device.renamed"; },
      [](Fields& f) { f.subject = "dev_2"; },
      [](Fields& f) { f.detail = R"({"a": 1})"; },
      // Bytes moved from one field to the next: the lengths keep them apart.
      [](Fields& f) {
        // Joined without lengths, both versions read device.renamedev_1. The prefixes, 13 and 5
        // before the edit and 18 and 0 after it, are what tells them apart.
        f.verb = "device.renamedev_1";
        f.subject = "";
      },
  };
  for (size_t i = 0; i < edits.size(); i++) {
    // A fresh copy for each edit, so a difference can't be left over from an earlier one.
    Fields f = base;
    edits[i](f);
    EXPECT_NE(f.hash(), base.hash()) << "edit " << i;
  }
}

// A sink that keeps every block written and fails from the given call on.
struct Sink {
  std::vector<std::string> blocks;
  // -1 means no write fails; 0 makes the very first one fail.
  int fail_from = -1;
  Output out() {
    return [this](std::string_view b) -> Status {
      // Counts the blocks kept so far. A failed write keeps nothing, so the count stands still and
      // later writes fail as well.
      if (fail_from >= 0 && std::ssize(blocks) >= fail_from) return Fail("disk full");
      // Copied, since the writer clears its buffer once this call returns.
      blocks.emplace_back(b);
      return Ok();
    };
  }
  std::string all() const {
    std::string s;
    for (const std::string& b : blocks) s += b;
    return s;
  }
};

// Covers both sides of the block size: three rows wait in the buffer until Close, while two
// hundred go out in several blocks before it.
TEST(AuditExportWriter, BuffersRowsAndClosesWithTheManifest) {
  Sink sink;
  Writer w(sink.out(), "org_a", "2026-03-01T00:00:00Z", "");
  // Ids 41 to 43 with a previous hash already set, like a window cut from the middle of a chain
  // and not its start.
  std::vector<Row> rows = Chain(kOrg, 41, 3, std::string(64, 'a'));
  for (const Row& r : rows) ASSERT_TRUE(w.Add(r));
  EXPECT_TRUE(sink.blocks.empty()) << "three rows fit in one block";
  // The .9 is dropped, not rounded up: exported_at reads 21:20:00Z.
  Result<Manifest> m = w.Close(At("2026-03-01T21:20:00.9Z"));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(sink.blocks.size(), 1u);
  // Members not named here keep their defaults, so the comparison also requires an empty until and
  // an empty checkpoint list.
  EXPECT_EQ(*m, (Manifest{.format = "korvel-audit-export/1",
                          .org_id = "org_a",
                          .since = "2026-03-01T00:00:00Z",
                          .rows = 3,
                          .first_id = 41,
                          .last_id = 43,
                          .first_prev_hash = std::string(64, 'a'),
                          .last_hash = rows[2].hash,
                          .exported_at = "2026-03-01T21:20:00Z",
                          .retention = "Audit is kept 365 days, then deleted automatically."}));
  std::string want;
  for (const Row& r : rows) want += json::Marshal(r) + "\n";
  want += json::Marshal(*m) + "\n";
  EXPECT_EQ(sink.all(), want);
  // Looks at the raw text, since comparing records wouldn't notice members written in another
  // order.
  EXPECT_NE(sink.all().find(R"(,"rows":3,"first_id":41,)"), std::string::npos);
  EXPECT_EQ(sink.all().find("\"until\""), std::string::npos) << "an empty until is left out";

  // Many rows go out in blocks of at least 4096 bytes.
  Sink big;
  Writer bw(big.out(), "org_a", "", "");
  for (const Row& r : Chain(kOrg, 1, 200)) ASSERT_TRUE(bw.Add(r));
  ASSERT_TRUE(bw.Close(Now()));
  ASSERT_GT(big.blocks.size(), 2u);
  // The last block is left out because Close flushes whatever remains, however short. The others
  // reach 4096 bytes because a row is appended whole before the size is tested. Writing i + 1 on
  // the left avoids an unsigned wrap if there were no blocks.
  for (size_t i = 0; i + 1 < big.blocks.size(); i++) EXPECT_GE(big.blocks[i].size(), 4096u);
}

// Two ways to get the sticking error: a row out of order, which fails before anything is written,
// and a sink that refuses the block.
TEST(AuditExportWriter, TheFirstErrorSticks) {
  std::vector<Row> rows = Chain(kOrg, 1, 3);
  {
    Sink sink;
    Writer w(sink.out(), "org_a", "", "");
    ASSERT_TRUE(w.Add(rows[2]));
    Status st = w.Add(rows[1]);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "audit export: row 2 after row 3: not oldest first");
    // Row 9 would be in order after row 3, so what refuses it is the error kept from row 2.
    Status later = w.Add(Chain(kOrg, 9, 1)[0]);
    ASSERT_FALSE(later);
    EXPECT_TRUE(later.error().SameAs(st.error()));
    // Close returns before it flushes, so row 3, which was accepted into the buffer, isn't written
    // either.
    Result<Manifest> m = w.Close(Now());
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().SameAs(st.error()));
    EXPECT_TRUE(sink.blocks.empty()) << "nothing is written after the error";
  }
  {
    Sink sink{.fail_from = 0};
    Writer w(sink.out(), "org_a", "", "");
    // The single results are ignored, as the row that fills the block depends on how long the rows
    // are; the call after the loop is the one checked.
    for (const Row& r : Chain(kOrg, 1, 30)) (void)w.Add(r);  // past one block: the write fails
    // Id 50 is in order, so only the earlier failed write can refuse it.
    Status st = w.Add(Chain(kOrg, 50, 1)[0]);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "disk full");
    EXPECT_FALSE(w.Close(Now()));
  }
}

// A control that holds rows and answers pages of `per` rows.
struct Control {
  std::vector<Row> rows;
  // Small enough that five rows take three pages.
  int per = 2;
  // The ids the exporter continued after, in the order it asked.
  std::vector<int64_t> asked;
  // Answered as it stands and not worked out from rows, so a test can make the two disagree.
  Span span;

  PageFunc page() {
    return [this](int64_t after) -> Result<Page> {
      asked.push_back(after);
      Page p{.org_id = "org_a", .retention = "whatever control says"};
      // Rows are taken in stored order and not sorted, so two rows swapped by a test reach the
      // exporter swapped.
      for (const Row& r : rows)
        if (r.id > after && std::ssize(p.rows) < per) p.rows.push_back(r);
      // A full page names a next id even if no row follows it. With 4 rows and pages of 2, the
      // exporter asks a third time, gets an empty page with next 0 and stops there.
      if (std::ssize(p.rows) == per) p.next = p.rows.back().id;
      return p;
    };
  }
  SpanFunc spanFunc() {
    return [this]() -> Result<Span> { return span; };
  }
  // Builds the summary that agrees with the given rows. Without rows, the ids and hashes keep
  // their defaults, which must equal what the writer leaves in its manifest for an empty window.
  static Span SpanOf(const std::vector<Row>& rows, std::vector<Checkpoint> cps = {}) {
    Span s{.org_id = "org_a", .rows = std::ssize(rows), .checkpoints = std::move(cps)};
    if (!rows.empty()) {
      s.first_id = rows.front().id;
      s.last_id = rows.back().id;
      s.first_prev_hash = rows.front().prev_hash;
      s.last_hash = rows.back().hash;
    }
    return s;
  }
};

std::function<Time()> Clock() {
  return [] { return At("2026-03-01T21:20:00.5Z"); };
}

TEST(AuditExportRun, PagesThroughAndVerifies) {
  Control c{.rows = Chain(kOrg, 1, 5)};
  c.span = Control::SpanOf(c.rows, {{.id = 2, .hash = c.rows[1].hash}});
  Sink sink;
  Result<Manifest> m =
      Export(sink.out(), "", "2026-03-02T00:00:00Z", c.page(), c.spanFunc(), Clock());
  ASSERT_TRUE(m) << m.error().text();
  // 0 gives rows 1 and 2, 2 gives rows 3 and 4, and 4 gives row 5 alone, a short page with no next
  // id that ends the loop.
  EXPECT_EQ(c.asked, (std::vector<int64_t>{0, 2, 4}));
  EXPECT_EQ(m->rows, 5);
  EXPECT_EQ(m->retention, kRetention) << "the page's retention text isn't carried over";
  EXPECT_EQ(m->checkpoints, c.span.checkpoints);
  EXPECT_EQ(m->exported_at, "2026-03-01T21:20:00Z");
  // The written text is read back and must give an equal manifest, which ties the writer's output
  // to what the verifier accepts.
  Result<Manifest> v = Verify(sink.all());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, *m);

  // A window without rows: one manifest line that Verify accepts.
  Control none;
  none.span = Control::SpanOf({});
  Sink empty;
  m = Export(empty.out(), "2026-03-01T00:00:00Z", "2026-03-01T01:00:00Z", none.page(),
             none.spanFunc(), Clock());
  ASSERT_TRUE(m) << m.error().text();
  // The first and last ids are left out when there are no rows, while the empty hashes and the
  // empty checkpoint list are still written.
  EXPECT_EQ(empty.all(),
            R"({"format":"korvel-audit-export/1","org_id":"org_a","since":"2026-03-01T00:00:00Z",)"
            R"("until":"2026-03-01T01:00:00Z","rows":0,"first_prev_hash":"","last_hash":"",)"
            R"("exported_at":"2026-03-01T21:20:00Z",)"
            R"("retention":"Audit is kept 365 days, then deleted automatically.","checkpoints":[]})"
            "\n");
  EXPECT_TRUE(Verify(empty.all()));
}

// Whichever step fails, the export must return that error and leave the file without its manifest
// line.
TEST(AuditExportRun, FailuresEndTheExport) {
  const std::vector<Row> rows = Chain(kOrg, 1, 5);
  struct Case {
    std::string name;
    std::function<void(Control&)> setup;
    std::string want;
  };
  // Each setup spoils a control that was consistent before it. Swapping indexes 2 and 3 trades
  // rows 3 and 4, so the second page comes as 4, 3 and the writer stops at 3.
  std::vector<Case> cases = {
      {"span differs", [](Control& c) { c.span.rows = 6; },
       "the rows exported don't match control's chain: audit export: rows: the file has 5, "
       "control's chain 6"},
      {"rows out of order", [](Control& c) { std::swap(c.rows[2], c.rows[3]); },
       "audit export: row 3 after row 4: not oldest first"},
  };
  for (const Case& tc : cases) {
    Control c{.rows = rows};
    c.span = Control::SpanOf(rows);
    tc.setup(c);
    Sink sink;
    Result<Manifest> m = Export(sink.out(), "", "", c.page(), c.spanFunc(), Clock());
    ASSERT_FALSE(m) << tc.name;
    EXPECT_EQ(m.error().text(), tc.want) << tc.name;
    // The format name is looked for as the mark of the manifest line; rows already flushed may be
    // in the sink.
    EXPECT_EQ(sink.all().find("korvel-audit-export/1"), std::string::npos)
        << tc.name << ": no manifest is written";
  }

  // The page and span functions' own errors come back as they are.
  Error down = Error::New("control is down");
  Control c{.rows = rows};
  int calls = 0;
  PageFunc failing = [&](int64_t after) -> Result<Page> {
    // The third call is the one after id 4, so the failure comes when four rows have already been
    // added.
    if (++calls == 3) return Fail(down);
    return c.page()(after);
  };
  // The temporary sink lives until the end of this whole expression, so its callback stays valid
  // for the entire export. The span isn't set yet, and needn't be, because paging fails before
  // it's asked for.
  Result<Manifest> m = Export(Sink().out(), "", "", failing, c.spanFunc(), Clock());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().SameAs(down));
  c.span = Control::SpanOf(rows);
  m = Export(
      Sink().out(), "", "", c.page(), [&]() -> Result<Span> { return Fail(down); }, Clock());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().SameAs(down));
}

// The file's lines, to edit one and join them again.
std::vector<std::string> Lines(const std::string& file) {
  std::vector<std::string> out;
  size_t start = 0;
  // Stops when no newline is left, so text after the last newline isn't returned: "a\nb" gives
  // just "a".
  for (size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(file.substr(start, nl - start));
  return out;
}
// Puts the ending after each line, the last one included.
std::string Join(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string s;
  for (const std::string& l : lines) s += l + std::string(end);
  return s;
}
// Changes the first match only. The assertion guards the tests themselves: an edit that found
// nothing would leave the file good. It ends this helper and marks the test failed, but the caller
// runs on.
void Replace(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}
// Rewrites the manifest line through its record.
void EditManifest(std::vector<std::string>& lines, const std::function<void(Manifest&)>& edit) {
  // Takes the last line as the manifest, so an edit must not have put anything after it.
  Manifest m;
  ASSERT_TRUE(json::Unmarshal(lines.back(), &m));
  edit(m);
  lines.back() = json::Marshal(m);
}

TEST(AuditExportVerify, NamesTheFirstFault) {
  const std::vector<Row> rows = Chain(kOrg, 10, 4, std::string(64, 'c'));
  const std::vector<Checkpoint> cps = {{.id = 11, .hash = rows[1].hash}};
  const std::string good = FileOf(kOrg, rows, cps);
  ASSERT_TRUE(Verify(good));

  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> edit;
    std::string want;
  };
  // l[0] to l[3] are rows 10 to 13 and l[4] is the manifest, so l.end() - 2 is row 13. Where an
  // edit breaks more than one rule, the expected text shows which check speaks first.
  std::vector<Case> cases = {
      {"one character of an actor", [](auto& l) { Replace(l[1], "user:usr_1", "user:usr_9"); },
       "audit export: row 11 was altered"},
      {"a time one microsecond later",
       [](auto& l) { Replace(l[2], "08:15:30.5Z", "08:15:30.500001Z"); },
       "audit export: row 12 was altered"},
      {"a middle row deleted",
       [](auto& l) {
         l.erase(l.begin() + 1);
         // The count is lowered to match, so what remains to be found is the gap itself: row 12
         // still points at the deleted row 11.
         EditManifest(l, [](Manifest& m) { m.rows = 3; });
       },
       "audit export: chain broken at row 12 (a row before it is missing or changed)"},
      {"two ids swapped",
       [](auto& l) {
         // The id isn't one of the seven hashed fields, so after the swap each row still hashes
         // correctly and the chain still links. Only the rule that ids must rise catches it, at
         // 10, 12, 11.
         Replace(l[1], R"({"id":11,)", R"({"id":12,)");
         Replace(l[2], R"({"id":12,)", R"({"id":11,)");
       },
       "audit export: row 11 after row 12: ids must rise"},
      {"the last row deleted", [](auto& l) { l.erase(l.end() - 2); },
       "audit export: 3 rows, the manifest says 4"},
      {"the last row deleted and the count lowered",
       [](auto& l) {
         l.erase(l.end() - 2);
         // With the count put right the fault moves on to last_hash, which is still row 13's while
         // the file now ends at row 12.
         EditManifest(l, [](Manifest& m) { m.rows = 3; });
       },
       "audit export: the last row's hash isn't the manifest's last_hash"},
      {"another first_prev_hash",
       [](auto& l) { EditManifest(l, [](Manifest& m) { m.first_prev_hash = ""; }); },
       "audit export: row 10's prev_hash isn't the manifest's first_prev_hash"},
      {"last_hash in upper case",
       [&](auto& l) {
         EditManifest(l, [](Manifest& m) {
           // Upper case stands for the same bytes, but the manifest's hash must agree in its
           // spelling too. A row's own hash is treated differently, as the line ending test below
           // shows.
           for (char& ch : m.last_hash) ch = static_cast<char>(std::toupper(ch));
         });
       },
       "audit export: the last row's hash isn't the manifest's last_hash"},
      {"a checkpoint hash in upper case",
       [&](auto& l) {
         EditManifest(l, [](Manifest& m) {
           for (char& ch : m.checkpoints[0].hash) ch = static_cast<char>(std::toupper(ch));
         });
       },
       "audit export: checkpoint 11 isn't a row of the file with that hash"},
      {"a checkpoint outside the rows",
       [&](auto& l) { EditManifest(l, [](Manifest& m) { m.checkpoints.push_back({.id = 14}); }); },
       "audit export: checkpoint 14 isn't a row of the file with that hash"},
      {"a checkpoint with another row's hash",
       [&](auto& l) {
         // The hash does occur in the file, but at row 12: id and hash must belong to the same
         // row.
         EditManifest(l, [&](Manifest& m) { m.checkpoints[0].hash = rows[2].hash; });
       },
       "audit export: checkpoint 11 isn't a row of the file with that hash"},
      {"a last line that isn't JSON", [](auto& l) { l.back() = "not json"; },
       "audit export: the last line isn't a korvel-audit-export/1 manifest"},
      {"another format",
       [](auto& l) { EditManifest(l, [](Manifest& m) { m.format = "korvel-audit-export/2"; }); },
       "audit export: the last line isn't a korvel-audit-export/1 manifest"},
      {"a row that isn't JSON", [](auto& l) { l[1] = "{\"id\":"; },
       "audit export: line 2: unexpected end of JSON input"},
      {"bad hashes and a bad time together",
       [](auto& l) {
         // Three faults in one row come back as one error, a line for each, in the order
         // prev_hash, hash, time.
         Row r;
         ASSERT_TRUE(json::Unmarshal(l[1], &r));
         r.prev_hash = "xyz";
         r.hash = "g0";
         r.ts = "yesterday";
         l[1] = json::Marshal(r);
       },
       "audit export: row 11: prev_hash \"xyz\" isn't hex\nhash \"g0\" isn't hex\n"
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" "
       "as \"2006\""},
  };
  for (const Case& tc : cases) {
    // Split again for each case, so edits don't build up.
    std::vector<std::string> lines = Lines(good);
    tc.edit(lines);
    Result<Manifest> m = Verify(Join(lines));
    ASSERT_FALSE(m) << tc.name;
    EXPECT_EQ(m.error().text(), tc.want) << tc.name;
  }
}

// A file written elsewhere whose times carry nanoseconds verifies, and its
// ninth digit counts.
TEST(AuditExportVerify, NanosecondTimes) {
  std::vector<Row> rows = Chain(kOrg, 1, 2);
  std::string prev;
  // Changing the time makes the chain's own hashes wrong, so each row is hashed again and linked
  // to the new hash of the row before it.
  for (Row& r : rows) {
    r.ts = "2026-03-01T08:15:30.123456789Z";
    r.prev_hash = prev;
    // The hash takes the previous digest as bytes, so the hex is decoded first. For the first row
    // the empty text decodes to no bytes.
    const Bytes prev_bytes = *HexDecode(prev);
    r.hash =
        HexEncode(HandHash(AsText(prev_bytes), kOrg, r.ts, r.actor, r.verb, r.subject, r.detail));
    prev = r.hash;
  }
  const std::string good = FileOf(kOrg, rows);
  Result<Manifest> m = Verify(good);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->rows, 2);

  std::vector<std::string> lines = Lines(good);
  // lines[1] is row 2. One nanosecond less must be noticed, which would fail if times were cut to
  // microseconds before hashing.
  Replace(lines[1], "30.123456789Z", "30.123456788Z");
  Result<Manifest> edited = Verify(Join(lines));
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().text(), "audit export: row 2 was altered");
}

TEST(AuditExportVerify, LineEndingsAndEmptyFiles) {
  const std::vector<Row> rows = Chain(kOrg, 1, 3);
  const std::string good = FileOf(kOrg, rows);
  std::vector<std::string> lines = Lines(good);
  // An extra blank line, CRLF endings, both together, and a file without its final newline: all
  // four must give the same three rows.
  for (const std::string& variant : {good + "\n", Join(lines, "\r\n"), Join(lines, "\r\n") + "\r\n",
                                     good.substr(0, good.size() - 1)}) {
    Result<Manifest> m = Verify(variant);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->rows, 3);
  }
  // Upper-case hex in a row decodes like lower case.
  Row r = rows[0];
  // Row 2 still names this hash in lower case, so the file passes only if the link between rows is
  // compared by value and not by spelling.
  for (char& ch : r.hash) ch = static_cast<char>(std::toupper(ch));
  lines[0] = json::Marshal(r);
  EXPECT_TRUE(Verify(Join(lines)));

  // A line past 16 MiB is a fault; one of exactly 16 MiB is read (and here
  // fails as the row it isn't).
  for (size_t n : {kMaxLine, kMaxLine + 1}) {
    std::string text = good;
    text.insert(text.find('\n') + 1, std::string(n, 'x') + "\n");
    Result<Manifest> m = Verify(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), n == kMaxLine
                                    ? "audit export: 4 rows, the manifest says 3"
                                    : "audit export: line 2 is longer than 16777216 bytes");
  }
  // A file of blank lines counts as empty, whichever line ending it uses.
  for (std::string_view text : {"", "\n\n", "\r\n"}) {
    Result<Manifest> m = Verify(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "audit export: empty file");
  }
  // The manifest alone is a valid file for a window without rows. It must then name no hashes and
  // no checkpoints, since there is no row to hold them against; the edits below add one of them at
  // a time.
  std::vector<std::string> empty = Lines(FileOf(kOrg, {}));
  ASSERT_TRUE(Verify(Join(empty)));
  for (auto edit : std::vector<std::function<void(Manifest&)>>{
           [&](Manifest& m) { m.first_prev_hash = rows[0].hash; },
           [&](Manifest& m) { m.last_hash = rows[0].hash; },
           [&](Manifest& m) { m.checkpoints = {{.id = 1, .hash = rows[0].hash}}; }}) {
    std::vector<std::string> l = empty;
    EditManifest(l, edit);
    Result<Manifest> m = Verify(Join(l));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), "audit export: an empty file names hashes or checkpoints");
  }
}

TEST(AuditExportMatch, NamesTheFirstDifference) {
  const std::vector<Row> rows = Chain(kOrg, 5, 3, std::string(64, 'e'));
  // aa and bb needn't be real hashes, since only the two summaries are compared and no row is
  // hashed again.
  const Span span = Control::SpanOf(rows, {{.id = 5, .hash = "aa"}, {.id = 7, .hash = "bb"}});
  // Format, window, export time and retention are left empty, and the match still succeeds: those
  // members play no part in it.
  Manifest base{.org_id = "org_a",
                .rows = 3,
                .first_id = 5,
                .last_id = 7,
                .first_prev_hash = span.first_prev_hash,
                .last_hash = span.last_hash,
                .checkpoints = span.checkpoints};
  EXPECT_TRUE(Match(base, span));
  struct Case {
    std::function<void(Manifest&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](Manifest& m) {
         // Two members are wrong here and just the org is reported, which pins that it's compared
         // before the row count.
         m.org_id = "org_b";
         m.rows = 9;
       },
       "audit export: org: the file has org_b, control's chain org_a"},
      {[](Manifest& m) { m.rows = 2; }, "audit export: rows: the file has 2, control's chain 3"},
      {[](Manifest& m) { m.first_id = 4; },
       "audit export: first id: the file has 4, control's chain 5"},
      {[](Manifest& m) { m.last_id = 0; },
       "audit export: last id: the file has 0, control's chain 7"},
      {[](Manifest& m) { m.first_prev_hash = ""; },
       "audit export: first prev_hash: the file has , control's chain " + span.first_prev_hash},
      {[](Manifest& m) { m.last_hash = "ff"; },
       "audit export: last hash: the file has ff, control's chain " + span.last_hash},
      {[](Manifest& m) { m.checkpoints.pop_back(); },
       "audit export: checkpoints: the file has [{5 aa}], control's chain [{5 aa} {7 bb}]"},
      {[](Manifest& m) { m.checkpoints.clear(); },
       "audit export: checkpoints: the file has [], control's chain [{5 aa} {7 bb}]"},
      {[](Manifest& m) { m.checkpoints[1].hash = "BB"; },
       "audit export: checkpoints: the file has [{5 aa} {7 BB}], control's chain [{5 aa} {7 bb}]"},
  };
  for (const Case& tc : cases) {
    // A fresh copy of the matching manifest, so each case differs from the span by its own edit
    // alone.
    Manifest m = base;
    tc.edit(m);
    Status st = Match(m, span);
    ASSERT_FALSE(st) << tc.want;
    EXPECT_EQ(st.error().text(), tc.want);
  }
}

}  // namespace export_test
}  // namespace korvel::auditexport
