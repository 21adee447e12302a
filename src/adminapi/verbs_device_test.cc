/*
 * Checks the join-code and device verbs at three depths: the two argument readers as pure
 * functions, the verbs through the dispatcher against a database, and one read over the signed
 * remote listener. The database tests share a fixture that seeds an admin session and its org,
 * adds the zones, and offers one helper for operator calls and one for session calls with a proof.
 * Tests often set device states by SQL first, call a verb, then read the tables back, so both the
 * answer and the stored effect are compared. Refusals are matched by their exact text, so
 * rewording one means changing it here too.
 */
#include "adminapi/verbs_device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adminapi/adminapi.h"
#include "adminapi/test_remote_fixture.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/ports/jobs.h"
#include "core/ports/testing/jobs.h"

namespace korvel::adminapi {
namespace {

using adminclient::Args;
using adminclient::Response;
using testing::J;
using testing::S;

// Needs no fixture, because codeTTL only reads its text. The accepted rows show that units may be
// combined and fractions used: "1h30m" and "1.5h" both come to 90 minutes. The refused rows cover
// an unknown unit, zero, a negative value and plain words.
TEST(DeviceVerbsGrammar, CodeTTL) {
  using std::chrono::hours;
  using std::chrono::minutes;
  // One ending serves all the refusals, so a duration that parses but isn't positive ("0s", "-1h")
  // reads the same as one that doesn't parse ("7d", "a week"). Only the quoted text differs.
  const std::string tail = " isn't a positive duration in hours or minutes (e.g. 168h)";
  struct Case {
    std::string text;
    Duration want;      // when accepted
    // An empty error marks the case as accepted; that is what picks the branch in the loop below,
    // and want is read only there.
    std::string error;  // when refused
  } cases[] = {
      {"", Duration::zero(), ""},  // the kind's default
      {"168h", hours(168), ""},
      {"30m", minutes(30), ""},
      {"1h30m", minutes(90), ""},
      {"1.5h", minutes(90), ""},
      {"7d", {}, "refused by policy: --ttl \"7d\"" + tail},
      {"0s", {}, "refused by policy: --ttl \"0s\"" + tail},
      {"-1h", {}, "refused by policy: --ttl \"-1h\"" + tail},
      {"a week", {}, "refused by policy: --ttl \"a week\"" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Duration> got = codeTTL(c.text);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result, which holds a
      // value only on success.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
      // The text alone wouldn't show that the error still carries the core's refusal kind, so the
      // kind is tested apart from the words.
      EXPECT_TRUE(Is(got.error(), core::kErrRefused));
    }
  }
}

// Three outcomes are possible, not two: false for the stored row, true for the versioned one, and
// an error. An empty schema is refused rather than read as absent, so leaving the key out is the
// way to ask for the stored row.
TEST(DeviceVerbsGrammar, DeviceSchema) {
  // The text doesn't quote what was sent, so the empty value, the other version and the non-string
  // share one expected string.
  const std::string refused =
      "refused by policy: --schema isn't served here: this control answers exactly "
      "korvel.device.v1";
  struct Case {
    std::string name;
    Args args;
    // Compared only when error is empty; the false in the refused rows is a filler.
    bool v1;
    std::string error;
  } cases[] = {
      {"absent: the stored row", {}, false, ""},
      {"the versioned name", {{"schema", S("korvel.device.v1")}}, true, ""},
      {"empty", {{"schema", S("")}}, false, refused},
      {"another version", {{"schema", S("korvel.device.v2")}}, false, refused},
      {"not a string", {{"schema", J("1")}}, false, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> got = deviceSchema(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.v1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

namespace verbs_device_test {

// An org ready to mint codes (its zones and default zone), callers built
// from seeded sessions, and readers of an answer's result.
class DeviceVerbs : public testing::RemoteFixture {
 protected:
  // Order matters here: the base sets up what the seeding below uses, and the zones need the org
  // id that comes from the admin session.
  void SetUp() override {
    RemoteFixture::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before anything is seeded.
    if (IsSkipped() || HasFatalFailure()) return;
    admin = stepup.Seed("admin");
    org = admin.org;
    Zones(org);
  }

  // Gives the org a "user" and an "infra" zone and names "user" as the default. It is a helper of
  // its own so that it can be run for an org id other than the fixture's.
  void Zones(const std::string& o) {
    // The default zone is stored as JSON, which is why the value keeps its double quotes inside
    // the SQL quotes. The org id fills {0} in several places from one argument.
    Sql(fmt::format(
        "INSERT INTO net_zones (org_id, name, takes_profiles, ping, techs_only, shareable, colour) "
        "VALUES ('{0}', 'user', false, true, false, false, 'zone.user'), ('{0}', 'infra', false, "
        "false, true, false, 'zone.infra');"
        "INSERT INTO org_settings (org_id, key, value) VALUES ('{0}', 'default_zone', '\"user\"')",
        o));
  }

  // Runs a verb as the operator through the same dispatcher that session callers use. No org is
  // added here: callers pass it in args, mostly by OrgArgs, and no proof is attached.
  Response Op(std::string_view noun, std::string_view verb, Args args, bool dry = false) {
    return Do(api.server(), ctx, api.Operator(), noun, verb,
              {.args = std::move(args), .dry_run = dry});
  }
  // Writes org last, so it replaces an org already in more. A test that wants a malformed org must
  // therefore set the key after this call, as the reap test does.
  Args OrgArgs(Args more = {}) {
    more["org"] = S(org);
    return more;
  }

  // A session caller's call carrying a step-up proof for exactly these
  // arguments.
  Response Stepped(const Sess& s, std::vector<Role> roles, std::string_view noun,
                   std::string_view verb, const Args& args) {
    // The roles come from the test and not from the session's rows, so a case can choose both the
    // set and its order.
    Principal p = api.Caller(s, std::move(roles));
    // The proof covers the "noun verb" text and the arguments, so the same args object must go to
    // both the proof and the call below.
    p.StepUp = api.ProofFor(s, fmt::format("{} {}", noun, verb), args);
    return Do(api.server(), ctx, p, noun, verb, {.args = args});
  }

  // Returns the parsed document by value. Callers that keep a reference to an array inside it must
  // first store the document in a local, or the reference would outlive it. Text that doesn't
  // parse is recorded as a failure and gives a JSON null.
  static boost::json::value ResultOf(const Response& r) {
    auto v = json::Parse(r.result.text);
    EXPECT_TRUE(v) << r.result.text;
    return v ? *v : boost::json::value();
  }

  // The inner select yields null when the device has no row, and coalesce turns that into
  // '<gone>'. Tests can so compare a removed device with the same call they use for a status.
  std::string DevStatus(const std::string& dev) {
    return Value(fmt::format(
        "SELECT coalesce((SELECT status FROM devices WHERE id = '{}'), '<gone>')", dev));
  }

  Sess admin;
  std::string org;
};

// Three devices cover the three join-code cases (full hash, too short, none), and the same rows
// are then read in the stored and the versioned shape to show what each one cuts, moves or leaves
// out.
TEST_F(DeviceVerbs, ListAndShowInBothShapes) {
  // The names are in alphabetical order because the list comes back by name; the index checks
  // below rely on that. Only this device is given an IPv4 address.
  std::string full = SeedDevice(ParsedOrg(org), "alpha", "endpoint", "10.9.0.5");
  std::string shared = SeedDevice(ParsedOrg(org), "bravo");
  std::string none = SeedDevice(ParsedOrg(org), "charlie");
  // The doubled braces are fmt's escape and reach PostgreSQL as an array literal of four groups:
  // one plain group, two share tags and one other system tag. The join code is 32 bytes, 01 to 20
  // in hex.
  Sql(fmt::format(
      "UPDATE devices SET join_code = "
      "'\\x0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1"
      "e1f20', groups = '{{desks,korvel:share:acme,korvel:probe,korvel:share:beta}}' WHERE id = "
      "'{}'",
      shared));
  // Three bytes are fewer than the six a listing shows, so this row takes the too-short path.
  Sql(fmt::format("UPDATE devices SET join_code = '\\x010203' WHERE id = '{}'", full));

  Response rows = Op("device", "list", OrgArgs());
  ASSERT_TRUE(rows.ok) << rows.error;
  boost::json::value list_doc = ResultOf(rows);
  const boost::json::array& list = list_doc.as_array();
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, boost::json::object> by_name;
  for (const auto& e : list) by_name[std::string(e.at("name").as_string())] = e.as_object();
  // The hash cut to 6 bytes (8 base64 characters); a shorter value is sent
  // empty; none stays null.
  EXPECT_EQ(by_name["bravo"].at("join_code"), boost::json::value("AQIDBAUG"));
  // An empty string here and a null for charlie keep "a code too short to show" apart from "no
  // code at all".
  EXPECT_EQ(by_name["alpha"].at("join_code"), boost::json::value(""));
  EXPECT_TRUE(by_name["charlie"].at("join_code").is_null());
  // The count is of the whole record, so a column added to or dropped from the stored row changes
  // this answer and must be counted here.
  EXPECT_EQ(by_name["bravo"].size(), 35u) << "every column of the stored row";
  EXPECT_EQ(list[0].at("name"), boost::json::value("alpha")) << "by name";

  Response v1 = Op("device", "list", OrgArgs({{"schema", S("korvel.device.v1")}}));
  ASSERT_TRUE(v1.ok) << v1.error;
  boost::json::value doc = ResultOf(v1);
  EXPECT_EQ(doc.at("schema"), boost::json::value("korvel.device.v1"));
  const boost::json::array& devices = doc.at("devices").as_array();
  ASSERT_EQ(devices.size(), 3u);
  // Index 1 is bravo, by the name order.
  const boost::json::value& b = devices[1];
  // Of the four stored groups only "desks" is left: the two share tags moved to shares with their
  // prefix cut, and "korvel:probe" is dropped from the groups without turning up in the shares.
  EXPECT_EQ(json::Marshal(b.at("groups")), R"(["desks"])");
  EXPECT_EQ(json::Marshal(b.at("shares")), R"(["acme","beta"])");
  EXPECT_EQ(b.at("v4_addr"), boost::json::value(""));
  EXPECT_EQ(devices[0].at("v4_addr"), boost::json::value("10.9.0.5"));

  Response one =
      Op("device", "show", OrgArgs({{"device", S(shared)}, {"schema", S("korvel.device.v1")}}));
  ASSERT_TRUE(one.ok) << one.error;
  // The versioned answer nests the record under "device", while the stored row below is the
  // top-level object itself; a reader of show has to know which shape it asked for.
  EXPECT_EQ(ResultOf(one).at("device").at("id"), boost::json::value(shared));
  Response row = Op("device", "show", OrgArgs({{"device", S(shared)}}));
  ASSERT_TRUE(row.ok) << row.error;
  EXPECT_EQ(ResultOf(row).at("join_code"), boost::json::value("AQIDBAUG"));

  // The schema check and the device lookup fail differently: an unknown device is "not_found", a
  // bad schema below is "refused".
  Response unknown = Op("device", "show", OrgArgs({{"device", S("dev_nope")}}));
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.code, "not_found") << unknown.error;

  for (std::string_view bad : {"", "korvel.device.v2"}) {
    Response r = Op("device", "list", OrgArgs({{"schema", S(bad)}}));
    EXPECT_EQ(r.code, "refused") << bad;
    EXPECT_EQ(r.error,
              "refused by policy: --schema isn't served here: this control answers exactly "
              "korvel.device.v1");
  }

  // An org without devices: an empty list in both shapes.
  OrgID empty = SeedOrg();
  Response bare = Op("device", "list", {{"org", S(empty)}});
  ASSERT_TRUE(bare.ok) << bare.error;
  // The raw text is compared because an empty list must be sent as [] and not as null, the form an
  // unset list can take.
  EXPECT_EQ(bare.result.text, "[]");
  Response bare1 = Op("device", "list", {{"org", S(empty)}, {"schema", S("korvel.device.v1")}});
  ASSERT_TRUE(bare1.ok) << bare1.error;
  EXPECT_EQ(bare1.result.text, R"({"schema":"korvel.device.v1","devices":[]})");
}

// The role stored with a new code must be that of the caller: "operator" for the operator,
// otherwise one taken from the session's roles. The step-up proof is needed only for the session
// callers.
TEST_F(DeviceVerbs, CodeCreateHandsTheCoreTheCallersRole) {
  Sess tech = stepup.Seed("tech", "", ParsedOrg(org));
  Sess both = stepup.Seed("admin", "", ParsedOrg(org));
  // The second role is also bound in the database, so the stored bindings agree with the two roles
  // the call claims.
  Bind(ParsedOrg(org), ParsedPerson(both.user), "tech");
  // Shared by all three cases; the session cases pass it on unchanged, so their proof and their
  // call see equal arguments.
  const Args args = OrgArgs({{"kind", S("device")}});
  struct Case {
    std::string name;
    // The call is held as a function and made inside the loop. If all three were made while
    // building the table, the newest code would no longer belong to the case being checked.
    std::function<Response()> call;
    std::string role;
  } cases[] = {
      {"operator", [&] { return Op("code", "create", args); }, "operator"},
      {"tech", [&] { return Stepped(tech, {Role::kTech}, "code", "create", args); }, "tech"},
      {"admin and tech",
       [&] {
         // Tech is put first on purpose: the expected "admin" shows that the stored role isn't
         // just the first in the list.
         return Stepped(both, {Role::kTech, Role::kAdmin}, "code", "create", args);
       },
       "admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = c.call();
    ASSERT_TRUE(r.ok) << r.code << " " << r.error;
    boost::json::value got = ResultOf(r);
    EXPECT_FALSE(got.at("code").as_string().empty());
    EXPECT_EQ(got.at("kind"), boost::json::value("device"));
    // Newest first with a limit of one picks the code this turn of the loop has just made.
    EXPECT_EQ(Value(fmt::format("SELECT creator_role FROM join_codes WHERE org_id = '{}' ORDER BY "
                                "created_at DESC LIMIT 1",
                                org)),
              c.role);
  }

  // A refused lifetime stores nothing.
  int64_t before = Count(fmt::format("FROM join_codes WHERE org_id = '{}'", org));
  // The count was taken after the three good calls, so an equal count below means this refused
  // call added no row.
  Response days = Op("code", "create", OrgArgs({{"kind", S("device")}, {"ttl", S("7d")}}));
  EXPECT_EQ(days.code, "refused");
  EXPECT_EQ(days.error,
            "refused by policy: --ttl \"7d\" isn't a positive duration in hours or minutes (e.g. "
            "168h)");
  EXPECT_EQ(Count(fmt::format("FROM join_codes WHERE org_id = '{}'", org)), before);
}

// Makes three codes with different options, reads them back in the listing, then feeds a listed
// hash to revoke. The order of creation fixes the indexes used from here on: 0 has the ring, 1
// claims reservations, 2 is plain.
TEST_F(DeviceVerbs, CodeListEntriesAndRevokeByTheirHash) {
  // A reservation rule needs the org's IPv4 range.
  Sql(fmt::format("UPDATE orgs SET v4_prefix = '10.77.0.0/24' WHERE id = '{}'", org));
  Response ring = Op("code", "create", OrgArgs({{"kind", S("device")}, {"ring", S("early")}}));
  ASSERT_TRUE(ring.ok) << ring.error;
  // S wraps a JSON string and J takes raw JSON, so cap travels as a number and claims_reservations
  // as a boolean.
  Response claims = Op("code", "create",
                       OrgArgs({{"kind", S("fleet")},
                                {"cap", J("3")},
                                {"claims_reservations", J("true")},
                                {"on_miss", S("allocate")}}));
  ASSERT_TRUE(claims.ok) << claims.error;
  // This one also takes a lifetime through the whole verb, where the first test covered only its
  // parsing.
  Response plain = Op("code", "create", OrgArgs({{"kind", S("device")}, {"ttl", S("1h30m")}}));
  ASSERT_TRUE(plain.ok) << plain.error;

  Response listed = Op("code", "list", OrgArgs());
  ASSERT_TRUE(listed.ok) << listed.error;
  boost::json::value codes_doc = ResultOf(listed);
  const boost::json::array& codes = codes_doc.as_array();
  ASSERT_EQ(codes.size(), 3u);
  for (const auto& c : codes) {
    // Seventeen is the number of fields in JoinCodeEntry; a field added there must be counted
    // here.
    EXPECT_EQ(c.as_object().size(), 17u) << json::Marshal(c);
    // Twelve base64url characters carry 72 bits, the first 9 bytes of the hash.
    EXPECT_EQ(c.at("hash").as_string().size(), 12u);
    EXPECT_TRUE(c.at("creator_role") == boost::json::value("operator"));
  }
  // Oldest first.
  EXPECT_EQ(codes[0].at("ring"), boost::json::value("early"));
  EXPECT_EQ(codes[0].at("claims_reservations"), boost::json::value(false));
  // A code without a ring sends an empty string, so the key is present in each entry.
  EXPECT_EQ(codes[1].at("ring"), boost::json::value(""));
  EXPECT_EQ(codes[1].at("claims_reservations"), boost::json::value(true));
  EXPECT_EQ(codes[1].at("on_miss"), boost::json::value("allocate"));
  EXPECT_EQ(codes[2].at("on_miss"), boost::json::value(""));
  EXPECT_EQ(codes[2].at("claims_reservations"), boost::json::value(false));

  // The listed hash is a prefix code revoke takes.
  std::string hash(codes[2].at("hash").as_string());
  // The revoke call gets only the 12 characters a listing shows, with no need for the code's own
  // value, which create hands out.
  Response revoked = Op("code", "revoke", OrgArgs({{"hash", S(hash)}}));
  ASSERT_TRUE(revoked.ok) << revoked.error;
  EXPECT_EQ(revoked.result.text, R"({"ok":true})");
  Response again = Op("code", "list", OrgArgs());
  ASSERT_TRUE(again.ok);
  // Revoking leaves the entry in the list and in its place, so index 2 is still the same code; the
  // next line checks that its neighbour wasn't caught by the prefix.
  EXPECT_EQ(ResultOf(again).as_array()[2].at("revoked"), boost::json::value(true));
  EXPECT_EQ(ResultOf(again).as_array()[1].at("revoked"), boost::json::value(false));
}

// Each verb gets a fresh device put by SQL into a state the verb accepts, so no case depends on
// the result of another. The last part needs a held address and so stands outside the table.
TEST_F(DeviceVerbs, LifecycleVerbsPassTheDeviceToTheCore) {
  struct Case {
    // from is the status written before the call and to is what DevStatus reads after it; '<gone>'
    // means the row has left the devices table, as deny and forget bring about.
    std::string verb, from, to;
  } cases[] = {
      {"approve", "pending", "active"},  {"suspend", "active", "suspended"},
      {"resume", "suspended", "active"}, {"revoke", "active", "revoked"},
      {"deny", "pending", "<gone>"},     {"forget", "suspended", "<gone>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    std::string dev = SeedDevice(ParsedOrg(org), "d" + c.verb);
    Sql(fmt::format("UPDATE devices SET status = '{}' WHERE id = '{}'", c.from, dev));
    Response r = Op("device", c.verb, OrgArgs({{"device", S(dev)}}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.result.text, R"({"ok":true})");
    EXPECT_EQ(DevStatus(dev), c.to);
    // The audit action is "device." plus the verb and its subject is the device id, so the table
    // also fixes the names audit readers search by.
    EXPECT_EQ(stepup.AuditField(ParsedOrg(org), "device." + c.verb, "subject"), dev);

    // One character too many makes the id name no device, and the answer is "not_found" whatever
    // the verb.
    Response unknown = Op("device", c.verb, OrgArgs({{"device", S(dev + "x")}}));
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.code, "not_found") << unknown.error;
  }

  // A forgotten device comes back while its address is held.
  std::string dev = SeedDevice(ParsedOrg(org), "returning");
  // The lease is written by hand from the device's own IPv6 address, since restore depends on an
  // address that is still held. The device is suspended first, a state forget accepts in the table
  // above.
  Sql(fmt::format(
      "UPDATE devices SET status = 'suspended' WHERE id = '{0}';"
      "INSERT INTO addr_leases (org_id, addr, device_id, purpose) SELECT org_id, v6_addr, id, "
      "'device' FROM devices WHERE id = '{0}'",
      dev));
  ASSERT_TRUE(Op("device", "forget", OrgArgs({{"device", S(dev)}})).ok);
  Response back = Op("device", "restore", OrgArgs({{"device", S(dev)}}));
  EXPECT_TRUE(back.ok) << back.error;
  // Only the row's return is checked; the status it comes back with is left open.
  EXPECT_NE(DevStatus(dev), "<gone>");
}

// A --device not of a device id's form names no device: every verb that
// takes one answers "not found", as a lookup of an unknown id does, and
// writes nothing, whatever the device text carries.
TEST_F(DeviceVerbs, ADeviceTextNotOfItsFormIsNotFound) {
  std::string dev = SeedDevice(ParsedOrg(org), "kept");
  // Suspended is a state that resume, forget and release accept, so if a bad text were matched to
  // this device those verbs would change it and the checks at the end would see it.
  Sql(fmt::format("UPDATE devices SET status = 'suspended' WHERE id = '{}'", dev));
  std::string lower = dev;
  // tolower is undefined for negative values, so the char goes through unsigned char first.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string texts[] = {
      "", "dev_nope", dev + "x", dev.substr(0, dev.size() - 1), lower, " " + dev, dev + "'--",
  };
  const std::string verbs[] = {"show", "approve", "suspend", "resume",  "revoke",
                               "deny", "forget",  "release", "restore", "set"};
  // Taken after the seeding and before the loop, so one comparison at the end covers all 70 calls
  // (10 verbs by 7 texts).
  const int64_t audits = Count(fmt::format("FROM audit WHERE org_id = '{}'", org));
  for (const std::string& verb : verbs) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(verb + " " + Quote(text));
      Args args = OrgArgs({{"device", S(text)}});
      // The set call needs a real change to make; the name check at the end would then show a
      // write that slipped through.
      if (verb == "set") args["name"] = S("renamed");
      Response r = Op("device", verb, args);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.code, "not_found");
      // Code and text are the same for each bad form, so an answer doesn't tell a malformed id
      // from an unknown one.
      EXPECT_EQ(r.error, "not found");
    }
  }
  EXPECT_EQ(DevStatus(dev), "suspended");
  EXPECT_EQ(Value(fmt::format("SELECT name FROM devices WHERE id = '{}'", dev)), "kept");
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE org_id = '{}'", org)), audits);
}

// An operator's --org that starts as an org id but isn't of the form gets
// the store's refusal of such an id from every verb, read or write, and
// nothing is written.
TEST_F(DeviceVerbs, AnOrgIdNotOfItsFormIsTheStoresRefusal) {
  std::string dev = SeedDevice(ParsedOrg(org), "kept");
  // The cases leave org out, since the helper called below is about malformed org ids. The device
  // and the hash are well formed, so the org is the only thing wrong.
  testing::AdminPart::VerbCall cases[] = {
      {"code", "list", {}},
      {"code", "revoke", {{"hash", S("AAAAAAAAAAAAAAAA")}}},
      {"device", "forgotten", {}},
      {"device", "approve", {{"device", S(dev)}}},
      {"device", "suspend", {{"device", S(dev)}}},
      {"device", "set", {{"device", S(dev)}, {"name", S("renamed")}}},
  };
  api.ExpectMalformedOrgsRefused(cases);
  // The device was seeded active, so a suspend that got through would show here, and a set would
  // show in the name below.
  EXPECT_EQ(DevStatus(dev), "active");
  EXPECT_EQ(Value(fmt::format("SELECT name FROM devices WHERE id = '{}'", dev)), "kept");
}

TEST_F(DeviceVerbs, ReleaseRevokesASuspendedDeviceAndRefusesAnActiveOne) {
  std::string suspended = SeedDevice(ParsedOrg(org), "old");
  Sql(fmt::format("UPDATE devices SET status = 'suspended' WHERE id = '{}'", suspended));
  Response r = Op("device", "release", OrgArgs({{"device", S(suspended)}}));
  ASSERT_TRUE(r.ok) << r.error;
  // A released device has no row left, unlike a revoked one, which stays with the status
  // "revoked".
  EXPECT_EQ(DevStatus(suspended), "<gone>");
  EXPECT_EQ(stepup.AuditField(ParsedOrg(org), "device.release", "subject"), suspended);

  std::string active = SeedDevice(ParsedOrg(org), "live");
  Response refused = Op("device", "release", OrgArgs({{"device", S(active)}}));
  EXPECT_EQ(refused.code, "refused");
  // The refusal names the two verbs that lead to a state release accepts; the device must then
  // still be active, as the last check confirms.
  EXPECT_EQ(refused.error,
            "refused by policy: device is active: only a revoked or suspended device is released "
            "for reuse (`device revoke` or `device suspend` it first)");
  EXPECT_EQ(DevStatus(active), "active");
}

TEST_F(DeviceVerbs, ForgottenReadsAtMostTheLimitItAccepts) {
  // Row i is archived i seconds ago, so dev_arch1 is the newest and dev_arch150 the oldest. With
  // 150 rows the default page of 100 can be told from "all of them".
  Sql(fmt::format(
      "INSERT INTO devices_archive (id, org_id, row, reason, archived_at) SELECT 'dev_arch' || i, "
      "'{}', jsonb_build_object('name', 'n' || i, 'status', 'suspended'), 'admin', now() - i * "
      "interval '1 second' FROM generate_series(1, 150) AS i",
      org));
  struct Case {
    std::string limit;
    // Limits from 1 to 1000 are used as given and others fall back to 100 without a refusal: 1001
    // gives 100 rows, not 1000, while 1000 returns all 150.
    size_t want;
  } cases[] = {{"0", 100}, {"1001", 100}, {"-5", 100}, {"1000", 150}, {"1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    Response r = Op("device", "forgotten", OrgArgs({{"limit", J(c.limit)}}));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ResultOf(r).as_array().size(), c.want);
  }
  Response none = Op("device", "forgotten", OrgArgs());
  ASSERT_TRUE(none.ok) << none.error;
  boost::json::value page_doc = ResultOf(none);
  const boost::json::array& page = page_doc.as_array();
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page[0].at("id"), boost::json::value("dev_arch1")) << "newest first";
  Response next = Op("device", "forgotten", OrgArgs({{"before", S("dev_arch100")}}));
  ASSERT_TRUE(next.ok) << next.error;
  // before takes the id of the last row already read and leaves that row out: after dev_arch100
  // come dev_arch101 to dev_arch150, which is 50 rows.
  EXPECT_EQ(ResultOf(next).as_array().size(), 50u);
}

// An absent key and a present but empty one mean different things to set: the first leaves the
// field alone, the second asks to clear it. A gateway with a site shows both, since the core
// refuses to move it.
TEST_F(DeviceVerbs, SetHandsTheCoreOnlyThePresentKeys) {
  std::string site = NewID("site");
  Sql(fmt::format("INSERT INTO sites (org_id, id, slug) VALUES ('{}', '{}', 'north')", org, site));
  std::string gw = SeedDevice(ParsedOrg(org), "gw1", "gateway");
  Sql(fmt::format("UPDATE devices SET site_id = '{}' WHERE id = '{}'", site, gw));
  auto site_of = [&] {
    return Value(
        fmt::format("SELECT coalesce(site_id, '<none>') FROM devices WHERE id = '{}'", gw));
  };

  Response named = Op("device", "set", OrgArgs({{"device", S(gw)}, {"name", S("gw-north")}}));
  ASSERT_TRUE(named.ok) << named.error;
  EXPECT_EQ(Value(fmt::format("SELECT name FROM devices WHERE id = '{}'", gw)), "gw-north");
  EXPECT_EQ(site_of(), site) << "no site key: the site isn't touched";

  // A present empty site reaches the core, which refuses to move a gateway.
  Response cleared = Op("device", "set", OrgArgs({{"device", S(gw)}, {"site", S("")}}));
  // This refusal comes from the core's site rule, which proves the empty value was handed on and
  // not dropped as if the key were absent.
  EXPECT_EQ(cleared.error,
            "refused by policy: a gateway changes site only by re-enrolling with an infra code for "
            "the new site");
  EXPECT_EQ(site_of(), site);
}

// Runs in two halves, first without a runner and then with a fake one that records its calls. The
// order can't be swapped, because installing the fake changes what the same verb answers from then
// on.
TEST_F(DeviceVerbs, ReapNeedsAJobRunner) {
  // The third form has no run id and still answers "no job runner", so the runner is looked for
  // before --run is checked.
  const std::vector<Args> forms = {OrgArgs(), OrgArgs({{"plan", J("true")}}),
                                   OrgArgs({{"apply", J("true")}}),
                                   OrgArgs({{"apply", J("true")}, {"run", S("run_1")}})};
  for (const Args& a : forms) {
    Response r = Op("device", "reap", a);
    EXPECT_EQ(r.code, "refused") << json::Marshal(a);
    EXPECT_EQ(r.error, "refused by policy: no job runner");
  }
  // An org id not of its form gets the store's refusal of it, runner or not
  // (below), and reaches no run.
  Args bad_org = OrgArgs({{"apply", J("true")}, {"run", S("run_1")}});
  // Set after OrgArgs, which would otherwise put the good org back.
  bad_org["org"] = S("org_a-b");
  // No runner is installed yet, so getting the store's text here shows that the org id is checked
  // before the runner.
  EXPECT_EQ(Op("device", "reap", bad_org).error, "store: an org id is required");

  // Filled by both fakes and compared as a whole at the end; it is captured by reference, so it
  // must outlive the calls made through the runner.
  std::vector<std::string> calls;
  core::ports::testing::JobFuncs& runner = core::ports::testing::FakeJobs(core);
  runner.Plan = [&](const Context&, std::string_view o) -> korvel::Result<core::ReapPlan> {
    calls.push_back(fmt::format("plan {}", o));
    return core::ReapPlan{.run_id = "run_new", .org = std::string(o)};
  };
  runner.Apply = [&](const Context&, std::string_view o, std::string_view run,
                     bool forced) -> korvel::Result<core::ReapPlan> {
    calls.push_back(fmt::format("apply {} {} {}", o, run, forced));
    // Echoes the run id and org it was given and adds one action, so the answer shows that the
    // runner's plan is passed back to the caller.
    return core::ReapPlan{.run_id = std::string(run),
                          .org = std::string(o),
                          .actions = {{.device = "dev_1", .action = "forget", .reason = "stale"}}};
  };

  // With a runner present the check for --run is reached, and it stops the call before Apply.
  Response missing = Op("device", "reap", OrgArgs({{"apply", J("true")}}));
  EXPECT_EQ(missing.error, "refused by policy: --apply needs --run <plan id>");
  // With a runner, such an id gets the store's refusal and reaches no run.
  for (Args a : {OrgArgs(), OrgArgs({{"apply", J("true")}, {"run", S("run_1")}})}) {
    a["org"] = S("org_a-b");
    EXPECT_EQ(Op("device", "reap", a).error, "store: an org id is required");
  }
  // plan set to false still makes a plan: without apply, planning is what reap does.
  Response plan = Op("device", "reap", OrgArgs({{"plan", J("false")}}));
  ASSERT_TRUE(plan.ok) << plan.error;
  // Compared as text because the two empty lists differ: actions is sent as [], while the unset
  // waiting is sent as null.
  EXPECT_EQ(
      plan.result.text,
      fmt::format(R"({{"run_id":"run_new","org":"{}","paused":false,"actions":[],"waiting":null}})",
                  org));
  Response applied = Op("device", "reap", OrgArgs({{"apply", J("true")}, {"run", S("run_7")}}));
  ASSERT_TRUE(applied.ok) << applied.error;
  EXPECT_EQ(ResultOf(applied).at("actions").as_array()[0].at("action"),
            boost::json::value("forget"));
  // Exactly two entries: the calls refused above reached neither fake. The true at the end is the
  // forced flag, which the verb passes although the caller gave no such argument; it fits the help
  // text, where an apply includes forgets over the cap.
  EXPECT_EQ(calls, (std::vector<std::string>{fmt::format("plan {}", org),
                                             fmt::format("apply {} run_7 true", org)}));
}

// The step-up, batch and window rules of the rows, by example: whether a
// call through the dispatcher without a proof is asked for a step-up, and
// whether it may share one or ride the write window.
TEST_F(DeviceVerbs, StepUpBatchAndWindowByExample) {
  // An owner is used so that the role isn't what stops a call, and no proof is given, so a row
  // that needs one has to answer "step_up".
  Sess owner = stepup.Seed("owner", "", ParsedOrg(org));
  std::string dev = SeedDevice(ParsedOrg(org), "labelled");
  struct Case {
    std::string key;
    Args args;
    // The three answers depend on the arguments, not just on the verb. For device set, a name
    // alone needs no step-up, adding a zone turns all three on, and a ring needs a step-up that
    // can be neither shared nor covered by the window.
    bool step_up, batch, window;
  } cases[] = {
      {"device set", {{"device", S(dev)}, {"name", S("new-label")}}, false, false, false},
      {"device set", {{"device", S(dev)}, {"name", S("x")}, {"zone", S("user")}}, true, true, true},
      {"device set", {{"device", S(dev)}, {"ring", S("early")}}, true, false, false},
      {"device set", {{"device", S(dev)}, {"public", S("")}}, true, false, false},
      {"site add", {{"name", S("quiet")}}, false, false, false},
      {"site add", {{"name", S("loud")}, {"lan_cidrs", J("[]")}}, true, true, true},
      {"org nat-prefix add", {{"approval", S("apr_none")}}, false, false, false},
      {"org nat-prefix add", {{"approval", S("apr_none")}, {"x", S("")}}, true, true, false},
      {"org nat-prefix add", {}, true, true, false},
      {"code create", {{"kind", S("device")}}, true, true, false},
      {"code create", {{"kind", S("fleet")}, {"ring", S("main")}}, true, false, false},
      {"code create", {{"kind", S("infra")}}, true, false, false},
      {"device approve", {{"device", S(dev)}}, true, true, false},
      {"device revoke", {{"device", S(dev)}}, true, true, true},
      {"device release", {{"device", S(dev)}}, true, false, false},
      {"device reap", {}, true, false, false},
      {"org v4 add", {}, true, false, false},
      {"device list", {}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + json::Marshal(c.args));
    // Finds the row by its "noun verb" text, the same form the help table uses as its key.
    const Verb* v = LookupText(api.server(), c.key);
    ASSERT_NE(v, nullptr);
    // The row's own rules are asked first, and the dispatcher is then called with the same
    // arguments, so the two can't drift apart unseen.
    EXPECT_EQ(v->NeedsStepUp(c.args), c.step_up);
    EXPECT_EQ(v->CanBatch(c.args), c.batch);
    EXPECT_EQ(v->WindowEligible(c.args), c.window);
    Response r = Do(api.server(), ctx, api.Caller(owner, {Role::kOwner}), v->noun, v->verb,
                    {.args = c.args});
    // Only "step_up or not" is compared. A call that needs no proof may still fail for another
    // reason, such as the approval id "apr_none", and that doesn't count here.
    EXPECT_EQ(r.code == "step_up", c.step_up) << r.code << " " << r.error;
  }
}

// The rows as both listeners serve them: the verb table's help texts, and
// a read over the remote listener with a signed request.
TEST_F(DeviceVerbs, ServedOverBothListeners) {
  // The fixture's remote side doesn't open this socket by itself, so it comes before the help
  // texts are read.
  remote.OpenOperatorSocket();
  std::map<std::string, std::string> help = remote.ServedHelp();
  ASSERT_FALSE(help.empty());
  const std::map<std::string, std::string> want = {
      {"code create",
       "mint a join code (shown once); a Tech mints device codes with tech_mintable groups only"},
      {"code list", "the org's codes (hashes only)"},
      {"code revoke",
       "revoke a code by its value or its hash (12+ characters, as code list shows it)"},
      {"device list", "the org's devices"},
      {"device show", "one device"},
      {"device approve", "approve a pending or dormant device"},
      {"device suspend", "suspend a device (reversible)"},
      {"device resume", "resume a suspended device"},
      {"device deny",
       "deny a pending device's join request (never held a cert): the same key may join again "
       "with a new code. A deny blocks nothing and ends no session; `device revoke` is the "
       "permanent block"},
      {"device revoke", "revoke a device (permanent: certs blocklisted, addresses held)"},
      {"device release",
       "release a revoked or suspended device for reuse: its key is retired for good, and the "
       "machine joins again with a new code and a fresh key it makes itself"},
      {"device forget", "archive a device (never with a live cert)"},
      {"device forgotten",
       "the org's forgotten devices, newest first, and whether each can still be restored"},
      {"device restore", "bring a forgotten device back (until its address is released)"},
      {"device set",
       "groups, zone, posture, profiles, name, tls_serving, allow_rekey, site, ring, public (a "
       "Tech: groups within tech_mintable, never the ring or a relay's address)"},
      {"device reap",
       "the stale-device reaper: --plan writes a plan; --apply --run <id> applies one, including "
       "forgets over the cap"},
  };
  // Indexing adds an empty text for a missing key, so a verb that isn't served fails as a
  // mismatch. Rows outside this table aren't checked.
  for (const auto& [key, text] : want) EXPECT_EQ(help[key], text) << key;
  // The seven lifecycle rows share one template.
  for (std::string_view verb :
       {"approve", "suspend", "resume", "deny", "revoke", "forget", "restore"}) {
    const Verb* v = Lookup(api.server(), "device", verb);
    ASSERT_NE(v, nullptr);
    // Compared as JSON, which covers the order of the arguments and their described fields in one
    // step.
    EXPECT_EQ(json::Marshal(v->args), json::Marshal(std::vector{orgArg, deviceArg}));
    EXPECT_TRUE(v->write && v->dry_run && v->batch && v->role == VerbRole::kTech) << verb;
  }
  const Verb* set = Lookup(api.server(), "device", "set");
  ASSERT_NE(set, nullptr);
  // Looks at the last argument, so one added after it in the row would break this check; its help
  // is put together from a shared text and not written out twice.
  EXPECT_EQ(set->args.back().help, siteRelayHelp() + "; empty clears");

  SeedDevice(ParsedOrg(org), "remote-one");
  // The viewer belongs to the same org, so the one device seeded above is what its list must hold.
  Remote viewer = remote.SeedRemote("viewer", "", org);
  auto got = remote.PostRemote("/v1/admin/device/list",
                               remote.Sealed(viewer.d, remote.VerbBody(viewer, "device list")));
  ASSERT_TRUE(got) << got.error().text();
  // The HTTP status and the verb's own answer are separate layers: 200 says the signed request was
  // served, and r.ok below says the verb succeeded.
  EXPECT_EQ(got->status, 200) << got->body;
  Response r = remote.Answer(*got);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(ResultOf(r).as_array().size(), 1u);
}

}  // namespace verbs_device_test
}  // namespace
}  // namespace korvel::adminapi
