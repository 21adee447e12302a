/*
 * Runs the TPM authenticator against a software TPM and checks its answers with the verifiers of
 * the server side. A scripted prompt plays the person: it records what it was asked and hands out
 * queued answers, which must be queued before the call that asks for them. Control keeps the
 * registered credentials and their counts. The usual path is to queue a PIN, register, give the
 * result to Control, then assert with a new challenge and compare the prompts, the error text and
 * the passkey file.
 */
#include "signin/tpm_authenticator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/describe.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <filesystem>

#include "auth/passkey.h"
#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "base/sha256.h"
#include "devkey/tpmbroker.h"
#include "tpm/testing/swtpm.h"

namespace korvel::signin {
namespace tpm_authenticator_test {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using tpm::testing::SwTPM;

const RP kRP{.id = "control.example.org", .origin = "https://control.example.org"};
const std::vector<std::string> kOrigins = {kRP.origin};
// ASCII digits only, so NFC leaves it unchanged and a test can compute the TPM's authorisation
// value as plain SHA-256 of it.
const std::string kPIN = "246810";
const std::string kLabel = "Ada Lovelace · Example Org · Owner";

// What the prompt was asked, and a scripted answer per call.
struct Ask {
  bool new_pin;
  // What the lock-out still allows: 4 at first under the fixture's setting, 3 after one wrong PIN.
  uint32_t tries_left;
  bool wrong;
  std::string label;
  bool operator==(const Ask&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ask& a) {
  return o << "{new " << a.new_pin << ", tries " << a.tries_left << ", wrong " << a.wrong << ", "
           << a.label << "}";
}

// Prompt() returns a function that holds this object's address, so the object must stay in place
// for as long as an authenticator may ask.
struct ScriptedPrompt {
  std::deque<Result<std::string>> answers;
  std::vector<Ask> asked;
  std::function<void()> on_ask;  // runs before each answer
  PINPrompt Prompt() {
    return [this](bool new_pin, uint32_t tries, bool wrong,
                  const std::string& label) -> Result<std::string> {
      asked.push_back({new_pin, tries, wrong, label});
      if (on_ask) on_ask();
      // An unplanned prompt makes the call under test fail, and is already recorded in asked by
      // then.
      if (answers.empty()) return Fail("the test gave no more answers");
      Result<std::string> a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

// The file fields, as the test reads and changes them.
struct File {
  std::string rp_id;
  Bytes id;
  Bytes user;
  std::string name;
  Bytes pub;
  Bytes priv;
  uint32_t counter = 0;
  int64_t created_ms = 0;
};
// Boost.Describe doesn't find members by itself: a field added to File must be added to this list
// too.
BOOST_DESCRIBE_STRUCT(File, (), (rp_id, id, user, name, pub, priv, counter, created_ms))

// Control's side: the registration verifier, and the assertion verifier
// over the credential it stored, with the counts it writes back.
class Control {
 public:
  // Stores the credential only once the verifier accepts it for this challenge. The person's id
  // and user handle aren't given to the verifier, so they are filled in here.
  Status Register(const json::RawJson& reg, std::span<const uint8_t> challenge, const Bytes& user) {
    Result<auth::Credential> c =
        auth::VerifyRegistration(kRP.id, kOrigins, AsBytes(reg.text), challenge);
    if (!c) return Fail(c.error());
    c->UserID = "p1";
    c->UserHandle = user;
    creds_[B64UrlEncode(c->ID)] = *c;
    return Ok();
  }
  // Builds a new store over creds_ for each call. Lookup and Update share that map, so the next
  // lookup returns the count this assertion left.
  Result<std::string> Assert(const json::RawJson& a, std::span<const uint8_t> challenge) {
    auth::PasskeyStore s;
    s.RP = {.id = kRP.id, .origins = kOrigins};
    s.Lookup = [this](const Context&,
                      std::span<const uint8_t> id) -> Result<std::optional<auth::Credential>> {
      auto it = creds_.find(B64UrlEncode(id));
      if (it == creds_.end()) return std::optional<auth::Credential>();
      return std::optional<auth::Credential>(it->second);
    };
    s.Update = [this](const Context&, std::span<const uint8_t> id,
                      const auth::Assertion& got) -> Status {
      creds_[B64UrlEncode(id)].SignCount = got.NewCount;
      return Ok();
    };
    return s.VerifyAssertion(Context::Background(), "o1", AsBytes(a.text), challenge);
  }
  // Indexing adds an empty record for an id that isn't there, so ask only for registered ids.
  uint32_t Count(const Bytes& id) { return creds_[B64UrlEncode(id)].SignCount; }

 private:
  std::map<std::string, auth::Credential> creds_;
};

Bytes IdOf(const json::RawJson& j) {
  boost::json::value v = boost::json::parse(j.text);
  return *B64UrlDecode(std::string(v.at("rawId").as_string()));
}

class TPMAuthenticatorTest : public tpm::testing::SwTPMTest {
 protected:
  // The base goes first because the next line already uses its TPM. The setting gives 4 tries and
  // a wait of 90 seconds once locked. The passkey folder is only named here, not created.
  void SetUp() override {
    SwTPMTest::SetUp();
    ASSERT_TRUE(tpm().SetDictionaryAttack(4, 90, 1000));
    root_ = tpm::testing::MakeTempDir("korvel-tpm-passkeys");
    dir_ = root_ + "/passkeys";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // An empty opener means the fixture's own TPM. On failure the error is recorded and the result
  // is null.
  std::shared_ptr<Authenticator> Open(tpm::TPMOpener open = {}) {
    Result<std::shared_ptr<Authenticator>> a =
        OpenTPMAuthenticator(open ? std::move(open) : tpm().Opener(), dir_, prompt_.Prompt());
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : nullptr;
  }
  // A registered passkey and control's record of it.
  Bytes RegisterOne(Authenticator& a, const std::string& pin = kPIN) {
    // Goes to the back of the queue, so an answer left over from an earlier step would be used in
    // its place.
    prompt_.answers.push_back(pin);
    const Bytes challenge = RandomBytes(32);
    Result<json::RawJson> reg = a.Register(kRP, {.id = user_, .name = kLabel}, challenge);
    EXPECT_TRUE(reg) << reg.error().text();
    // Returns an empty id by hand, because the ASSERT macros work only in functions that return
    // void.
    if (!reg) return {};
    EXPECT_TRUE(control_.Register(*reg, challenge, user_));
    return IdOf(*reg);
  }
  std::string PathOf(const Bytes& id) const { return dir_ + "/" + B64UrlEncode(id) + ".json"; }
  std::vector<std::string> Files() const { return tpm::testing::FilesIn(dir_); }

  std::string root_, dir_;
  ScriptedPrompt prompt_;
  Control control_;
  // Shared by the registrations of a test, so several passkeys can belong to one person at one
  // relying party.
  const Bytes user_ = RandomBytes(16);
};

TEST_F(TPMAuthenticatorTest, RegistersAndAssertsAsControlsVerifierWants) {
  std::shared_ptr<Authenticator> a = Open();
  ASSERT_TRUE(a);
  const Bytes id = RegisterOne(*a);
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(prompt_.asked, (std::vector<Ask>{{true, 4, false, kLabel}}));
  EXPECT_EQ(Files(), std::vector<std::string>{B64UrlEncode(id) + ".json"});
  struct stat st {};
  ASSERT_EQ(::stat(PathOf(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Neither the PIN nor the value the TPM checks is kept.
  const std::string text = *ReadFile(PathOf(id));
  const Digest auth = Sha256(kPIN);
  // The hash is searched for in hex and in both base64 alphabets, the spellings in which a text
  // file could hold it.
  for (const std::string& secret :
       {kPIN, HexEncode(auth), StdB64Encode(auth), B64UrlEncode(Bytes(auth.begin(), auth.end()))})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  // Two assertions, pinned and not: each verifies, its count grows, and it
  // carries the user handle given at registration.
  for (const std::vector<Bytes>& allow : {std::vector<Bytes>{id}, std::vector<Bytes>{}}) {
    prompt_.asked.clear();
    prompt_.answers.push_back(kPIN);
    const Bytes challenge = RandomBytes(32);
    Result<json::RawJson> got = a->Assert(kRP, challenge, allow);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(prompt_.asked, (std::vector<Ask>{{false, 4, false, kLabel}}));
    Result<std::string> who = control_.Assert(*got, challenge);
    ASSERT_TRUE(who) << who.error().text();
    EXPECT_EQ(*who, "p1");
    boost::json::value v = boost::json::parse(got->text);
    EXPECT_EQ(v.at("response").at("userHandle").as_string(), B64UrlEncode(user_));
  }
  // Control stored the count of each assertion: 1 after the first, 2 after the second.
  EXPECT_EQ(control_.Count(id), 2u);
  // An assertion answered once is not accepted again: the count moved on.
  prompt_.answers.push_back(kPIN);
  const Bytes challenge = RandomBytes(32);
  Result<json::RawJson> third = a->Assert(kRP, challenge, {id});
  ASSERT_TRUE(third);
  EXPECT_TRUE(control_.Assert(*third, challenge));
  EXPECT_EQ(control_.Count(id), 3u);
}

TEST_F(TPMAuthenticatorTest, WithoutAnAllowListTheNewestOfTheRelyingPartyAnswers) {
  std::shared_ptr<Authenticator> a = Open();
  const Bytes first = RegisterOne(*a);
  const Bytes second = RegisterOne(*a);
  prompt_.answers.push_back(kPIN);
  // Registered last and left with its own time, so it is there to be picked if the relying party
  // were ignored.
  ASSERT_TRUE(a->Register({.id = "other.example.org", .origin = "https://other.example.org"},
                          {.id = user_, .name = kLabel}, RandomBytes(32)));
  // The order comes from the files' times; the test sets them.
  for (const auto& [id, ms] : {std::pair{first, int64_t{2000}}, std::pair{second, int64_t{1000}}}) {
    // The first passkey gets 2000 and the second 1000, the reverse of their registration, so
    // registration order can't give the expected answer. The rewritten file still matches its key
    // because the digest doesn't cover the creation time.
    File f;
    ASSERT_TRUE(json::Unmarshal(*ReadFile(PathOf(id)), &f));
    f.created_ms = ms;
    ASSERT_TRUE(WriteFileDurable(PathOf(id), json::Marshal(f), 0600));
  }
  prompt_.answers.push_back(kPIN);
  const Bytes challenge = RandomBytes(32);
  Result<json::RawJson> got = a->Assert(kRP, challenge, {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(IdOf(*got), first);
  EXPECT_TRUE(control_.Assert(*got, challenge));
  // Another relying party's passkey never answers for this one.
  prompt_.answers.push_back(kPIN);
  // The queued PIN lets a passkey chosen by mistake answer and be caught by the next check,
  // instead of failing at the prompt.
  Result<json::RawJson> none = a->Assert(
      {.id = "third.example.org", .origin = "https://third.example.org"}, RandomBytes(32), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "signin: this computer's TPM holds no passkey for third.example.org");
}

TEST_F(TPMAuthenticatorTest, ThePINIsComparedInNFC) {
  std::shared_ptr<Authenticator> a = Open();
  // C3 A9 is U+00E9, one code point. The literal is split because a hex escape takes all the hex
  // digits that follow, so 1 and 2 would become part of it.
  const Bytes id = RegisterOne(*a,
                               "caf\xC3\xA9"
                               "12");  // é precomposed
  // The same text decomposed: e, then CC 81 for U+0301. NFC joins the two into C3 A9, so both
  // spellings hash to the same value.
  prompt_.answers.push_back(
      "cafe\xCC\x81"
      "12");  // e and a combining acute
  const Bytes challenge = RandomBytes(32);
  Result<json::RawJson> got = a->Assert(kRP, challenge, {id});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(control_.Assert(*got, challenge));
}

TEST_F(TPMAuthenticatorTest, WrongPINsCountDownUntilTheRightOne) {
  std::shared_ptr<Authenticator> a = Open();
  const Bytes id = RegisterOne(*a);
  prompt_.asked.clear();
  prompt_.answers = {std::string("000000"), std::string("111111"), kPIN};
  const Bytes challenge = RandomBytes(32);
  Result<json::RawJson> got = a->Assert(kRP, challenge, {id});
  ASSERT_TRUE(got) << got.error().text();
  // One call asks three times: 4 tries at first, 3 after 000000, 2 after 111111. The wrong flag
  // speaks of the answer before.
  EXPECT_EQ(prompt_.asked,
            (std::vector<Ask>{
                {false, 4, false, kLabel}, {false, 3, true, kLabel}, {false, 2, true, kLabel}}));
  EXPECT_TRUE(control_.Assert(*got, challenge));
}

TEST_F(TPMAuthenticatorTest, TheLockOutAnswersWithTheTPMsWait) {
  ASSERT_TRUE(tpm().SetDictionaryAttack(2, 90, 1000));
  std::shared_ptr<Authenticator> a = Open();
  const Bytes id = RegisterOne(*a);
  const std::string before = *ReadFile(PathOf(id));
  prompt_.asked.clear();
  // The second wrong PIN uses up the 2 tries, so the right one, third in line, must stay unasked.
  prompt_.answers = {std::string("000000"), std::string("111111"), kPIN};
  Result<json::RawJson> got = a->Assert(kRP, RandomBytes(32), {id});
  ASSERT_FALSE(got);
  // The wait is rounded up to whole minutes: 90 seconds gives (90 + 59) / 60 = 2.
  EXPECT_EQ(got.error().text(), "too many wrong PINs on this computer: try again in 2 minutes");
  const tpmbroker::ErrLockedOut* locked = As<tpmbroker::ErrLockedOut>(got.error());
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->Wait, 90u);
  EXPECT_EQ(prompt_.asked, (std::vector<Ask>{{false, 2, false, kLabel}, {false, 1, true, kLabel}}));
  // Locked: the next assertion asks no PIN, and even the right one would
  // not be tried.
  prompt_.asked.clear();
  // The right PIN is still queued, so a prompt here would get it and show in asked.
  got = a->Assert(kRP, RandomBytes(32), {id});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "too many wrong PINs on this computer: try again in 2 minutes");
  EXPECT_TRUE(prompt_.asked.empty());
  // No assertion was given out, so the stored sign count must not have moved.
  EXPECT_EQ(*ReadFile(PathOf(id)), before);
}

// The lock-out tells the time left of the TPM's interval, counted on the
// TPM's own clock from the last wrong PIN, not the whole interval again.
TEST_F(TPMAuthenticatorTest, TheLockOutTellsTheTimeLeftOnTheTPMsClock) {
  ASSERT_TRUE(tpm().SetDictionaryAttack(1, 1000, 1000));
  std::shared_ptr<Authenticator> a = Open();
  const Bytes id = RegisterOne(*a);
  prompt_.answers = {std::string("000000")};
  Result<json::RawJson> got = a->Assert(kRP, RandomBytes(32), {id});
  ASSERT_FALSE(got);
  // (1000 + 59) / 60 is 17. Any wait from 961 to 1000 seconds reads the same, which leaves room
  // for the time the call takes.
  EXPECT_EQ(got.error().text(), "too many wrong PINs on this computer: try again in 17 minutes");

  // Moves the TPM's clock and not the computer's, so a wait counted on the computer's clock would
  // break the upper bound below.
  ASSERT_TRUE(tpm().AdvanceClock(600));
  prompt_.asked.clear();
  got = a->Assert(kRP, RandomBytes(32), {id});
  ASSERT_FALSE(got);
  EXPECT_TRUE(prompt_.asked.empty());
  const tpmbroker::ErrLockedOut* locked = As<tpmbroker::ErrLockedOut>(got.error());
  ASSERT_NE(locked, nullptr) << got.error().text();
  // 1000 s less the 600 the clock moved and the moments the test took.
  EXPECT_LE(locked->Wait, 400u);
  EXPECT_GE(locked->Wait, 1u);
  // Computed from Wait because the exact seconds vary; 400, for example, gives 459 / 60 = 7
  // minutes.
  EXPECT_EQ(got.error().text(),
            fmt::format("too many wrong PINs on this computer: try again in {} minutes",
                        (locked->Wait + 59) / 60));
}

TEST_F(TPMAuthenticatorTest, EnterAloneCancelsAndChangesNothing) {
  std::shared_ptr<Authenticator> a = Open();
  prompt_.answers.push_back(Fail(kErrPromptCancelled));
  Result<json::RawJson> reg = a->Register(kRP, {.id = user_, .name = kLabel}, RandomBytes(32));
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().SameAs(kErrPromptCancelled));
  // A cancelled registration must leave no passkey file behind.
  EXPECT_TRUE(Files().empty());

  const Bytes id = RegisterOne(*a);
  const std::string before = *ReadFile(PathOf(id));
  prompt_.answers.push_back(Fail(kErrPromptCancelled));
  Result<json::RawJson> got = a->Assert(kRP, RandomBytes(32), {id});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(kErrPromptCancelled));
  EXPECT_EQ(*ReadFile(PathOf(id)), before);
}

TEST_F(TPMAuthenticatorTest, DeletesOnlyItsOwnPasskeys) {
  std::shared_ptr<Authenticator> a = Open();
  const Bytes mine = RegisterOne(*a);
  const Bytes kept = RegisterOne(*a);
  const std::string not_ours =
      "signin: this computer didn't delete the passkey: its TPM holds no passkey with that id";
  struct Case {
    const char* name;
    Bytes id;
    std::string want;  // empty: deleted
  };
  // The order matters: the last case relies on the deletion made just before it. No PIN is queued,
  // so a deletion that needed one would fail.
  for (const Case& c : {Case{"another authenticator's", RandomBytes(16), not_ours},
                        Case{"not an id of this store", RandomBytes(32), not_ours},
                        Case{"none", {}, "signin: no passkey named to delete"},
                        Case{"its own", mine, ""}, Case{"its own, once more", mine, not_ours}}) {
    SCOPED_TRACE(c.name);
    Status st = DeletePasskey(*a, c.id);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
  EXPECT_EQ(Files(), std::vector<std::string>{B64UrlEncode(kept) + ".json"});
  prompt_.answers.push_back(kPIN);
  // The list names only the deleted passkey; the kept one has the same relying party but must not
  // answer in its place.
  Result<json::RawJson> gone = a->Assert(kRP, RandomBytes(32), {mine});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "signin: this computer's TPM holds no passkey for control.example.org");
}

TEST_F(TPMAuthenticatorTest, AChangedOrForeignPasskeyFileIsRefusedBeforeThePIN) {
  std::shared_ptr<Authenticator> a = Open();
  const Bytes id = RegisterOne(*a);
  const std::string path = PathOf(id);
  const std::string good = *ReadFile(path);
  File f;
  ASSERT_TRUE(json::Unmarshal(good, &f));

  // A passkey file another TPM made.
  auto other = SwTPM::Start();
  ASSERT_TRUE(other) << other.error().text();
  ScriptedPrompt theirs_prompt;
  theirs_prompt.answers.push_back(kPIN);
  TPMAuthenticatorOptions theirs{
      .open = (*other)->Opener(), .dir = root_ + "/theirs", .prompt = theirs_prompt.Prompt()};
  std::shared_ptr<Authenticator> b = *OpenTPMAuthenticator(theirs);
  const Bytes their_id = IdOf(*b->Register(kRP, {.id = user_, .name = kLabel}, RandomBytes(32)));
  File foreign;
  ASSERT_TRUE(
      json::Unmarshal(*ReadFile(theirs.dir + "/" + B64UrlEncode(their_id) + ".json"), &foreign));
  // The id now fits the file name, so that check passes. The digest in the foreign key doesn't
  // cover this id, yet the TPM's refusal is the expected error, so the key has to be loaded before
  // the digest is compared.
  foreign.id = id;  // under this passkey's name

  const std::string damaged = "signin: the passkey file " + path + " is damaged: ";
  const std::string refused =
      "signin: the TPM refused the passkey file " + path + " (changed, or made by another TPM): ";
  struct Case {
    const char* name;
    std::string text;
    std::string want_prefix;
  };
  std::vector<Case> cases;
  File c = f;
  // A TPM protects a wrapped private area with an integrity value, so a single flipped bit is
  // enough for it to refuse the load.
  c.priv[c.priv.size() / 2] ^= 0x01;
  cases.push_back({"a byte of the private area", json::Marshal(c), refused});
  c = f;
  // The key areas are untouched and still load; only the digest over the user handle shows the
  // change.
  c.user[0] ^= 0x01;
  cases.push_back({"the user handle", json::Marshal(c), damaged + "it doesn't match its key"});
  c = f;
  c.id[0] ^= 0x01;
  cases.push_back(
      {"the credential id", json::Marshal(c), damaged + "its credential id isn't its name"});
  cases.push_back({"another TPM's passkey", json::Marshal(foreign), refused});
  std::string broken = good;
  broken.back() = ',';
  cases.push_back({"not JSON any more", broken, damaged});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(WriteFileDurable(path, k.text, 0600));
    prompt_.asked.clear();
    prompt_.answers = {kPIN};
    Result<json::RawJson> got = a->Assert(kRP, RandomBytes(32), {id});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(k.want_prefix)) << got.error().text();
    // A PIN was ready but must not be asked for, so no try is spent on such a file.
    EXPECT_TRUE(prompt_.asked.empty());
    EXPECT_EQ(*ReadFile(path), k.text);
  }
}

TEST_F(TPMAuthenticatorTest, ATPMThatStopsAnsweringLeavesNothingHalfDone) {
  auto dying = SwTPM::Start();
  ASSERT_TRUE(dying) << dying.error().text();
  // SetUp configured only the fixture's TPM, so this second one gets the same setting here.
  ASSERT_TRUE((*dying)->SetDictionaryAttack(4, 90, 1000));
  std::shared_ptr<Authenticator> a = Open((*dying)->Opener());
  ASSERT_TRUE(a);
  const Bytes id = RegisterOne(*a);
  const std::string before = *ReadFile(PathOf(id));
  // The TPM goes while the person types.
  prompt_.on_ask = [&] { (*dying)->Stop(); };
  prompt_.answers = {kPIN, kPIN};
  Result<json::RawJson> reg = a->Register(kRP, {.id = user_, .name = kLabel}, RandomBytes(32));
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().text().starts_with("signin: the TPM: open TCTI ")) << reg.error().text();
  EXPECT_EQ(Files(), std::vector<std::string>{B64UrlEncode(id) + ".json"});
  // The TPM is already gone when this call starts; the file, with its count, must stay as it was.
  Result<json::RawJson> got = a->Assert(kRP, RandomBytes(32), {id});
  ASSERT_FALSE(got);
  EXPECT_EQ(*ReadFile(PathOf(id)), before);
}

TEST_F(TPMAuthenticatorTest, OpenRefusesWhatIsNoPlatformAuthenticator) {
  ScriptedPrompt p;
  struct Case {
    const char* name;
    TPMAuthenticatorOptions o;
    std::string want;
  };
  for (const Case& c : {
           // The same software TPM the other tests use, refused here because allow_software is
           // false.
           Case{
               "a software TPM",
               {.open = tpm().Opener(), .dir = dir_, .prompt = p.Prompt(), .allow_software = false},
               "signin: no platform passkey authenticator here: the TPM here is a software TPM "
               "(manufacturer \"IBM\", vendor \"SW TPM\"): refused"},
           Case{"no TPM",
                {.open = tpm::OpenerForTcti("swtpm:host=127.0.0.1,port=1"),
                .dir = dir_,
                .prompt = p.Prompt()},
                "signin: no platform passkey authenticator here: open TCTI "
                "swtpm:host=127.0.0.1,port=1: "},
       }) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<Authenticator>> a = OpenTPMAuthenticator(c.o);
    ASSERT_FALSE(a);
    // The sentinel must still be found inside the wrapped error, while the text goes on to name
    // the cause.
    EXPECT_TRUE(Is(a.error(), kErrNoPlatform));
    EXPECT_TRUE(a.error().text().starts_with(c.want)) << a.error().text();
  }
  EXPECT_TRUE(p.asked.empty());
}

}  // namespace tpm_authenticator_test
}  // namespace korvel::signin
