/*
 * Tests the passkey layer from three sides: the JSON builders by exact text, winapi::Platform
 * against fakes, and the lab authenticator against the verifier of auth/passkey.h. FakeWindows
 * answers window queries from a map, and FakeApi copies what Platform hands it and returns results
 * set by the test. The SigninPasskeyPlatform fixture joins the two, and its tests change the fakes
 * and then look at both the returned JSON or error and the recorded arguments.
 */
#include "auth/passkey.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/random.h"
#include "base/testing/temp_dir.h"
#include "signin/lab_authenticator.h"
#include "signin/passkey.h"
#include "signin/winapi.h"

namespace korvel::signin {
namespace {

using winapi::Hwnd;

TEST(SigninPasskeyJson, ClientDataAndShapes) {
  const Bytes ch{0, 1, 2};
  EXPECT_EQ(ClientDataJSON("webauthn.create", ch, "https://a.example<&>"),
            "{\"challenge\":\"AAEC\",\"crossOrigin\":false,\"origin\":"
            "\"https://a.example\\u003c\\u0026\\u003e\",\"type\":\"webauthn.create\"}");
  // The bytes fb ff split into the six-bit values 62, 63 and 60, which give "-_8". That covers
  // both letters in which base64url differs from plain base64, and the missing padding.
  const Bytes id{0xfb, 0xff}, att{9}, auth{7}, sig{8}, user{5};
  EXPECT_EQ(RegistrationJSON(id, "{}", att, std::nullopt).text,
            "{\"id\":\"-_8\",\"rawId\":\"-_8\",\"response\":{\"attestationObject\":\"CQ\","
            "\"clientDataJSON\":\"e30\",\"transports\":[\"internal\"]},\"type\":\"public-key\"}");
  EXPECT_EQ(AssertionJSON(id, "{}", auth, sig, {}).text,
            "{\"id\":\"-_8\",\"rawId\":\"-_8\",\"response\":{\"authenticatorData\":\"Bw\","
            "\"clientDataJSON\":\"e30\",\"signature\":\"CA\"},\"type\":\"public-key\"}");
  // The closing brace in the searched text shows that userHandle is the last member of the
  // response.
  EXPECT_NE(AssertionJSON(id, "{}", auth, sig, user).text.find(",\"userHandle\":\"BQ\"}"),
            std::string::npos);
}

TEST(SigninPasskeySources, NoPlatformAndNoDelete) {
  Result<std::shared_ptr<Authenticator>> p = NewPlatform();
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), kErrNoPlatform));

  // Implements Authenticator without Deleter, so the cast in DeletePasskey gives null and the
  // credential id is not looked at.
  struct AssertOnly : Authenticator {
    Result<json::RawJson> Assert(const RP&, std::span<const uint8_t>,
                                 const std::vector<Bytes>&) override {
      return json::RawJson{};
    }
    Result<json::RawJson> Register(const RP&, const User&, std::span<const uint8_t>) override {
      return json::RawJson{};
    }
  } only;
  Status st = DeletePasskey(only, Bytes{1});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNoDelete));
}

// A fake of the window functions: each window's traits by handle.
struct Window {
  // The defaults describe a window that can own the prompt; each test case spoils one trait.
  bool visible = true, minimized = false;
  // 0 is not cloaked, another number is cloaked, and nullopt stands for a query that failed.
  std::optional<uint32_t> cloaked = 0;
  std::u16string cls = u"ConsoleWindowClass";
};

struct FakeWindows : winapi::WindowOps {
  // A class with virtual functions is no aggregate, so this constructor is what allows the braced
  // form used by the tests.
  FakeWindows(Hwnd console, Hwnd root, Hwnd foreground, std::map<Hwnd, Window> windows)
      : console(console), root(root), foreground(foreground), windows(std::move(windows)) {}
  Hwnd console = 0, root = 0, foreground = 0;
  std::map<Hwnd, Window> windows;
  Hwnd ConsoleWindow() const override { return console; }
  Hwnd ForegroundWindow() const override { return foreground; }
  // The argument is ignored: one fixed root owner is enough, with 0 for none.
  Hwnd RootOwner(Hwnd) const override { return root; }
  // A handle that isn't in the map is a window that no longer exists.
  bool IsWindow(Hwnd h) const override { return windows.contains(h); }
  // at() throws for an unknown handle, so asking for a trait before IsWindow has said yes fails
  // the test.
  bool IsVisible(Hwnd h) const override { return windows.at(h).visible; }
  bool IsMinimized(Hwnd h) const override { return windows.at(h).minimized; }
  std::optional<uint32_t> Cloaked(Hwnd h) const override { return windows.at(h).cloaked; }
  std::u16string ClassName(Hwnd h) const override { return windows.at(h).cls; }
};

// Pins down the choice of the prompt's owner window. The console's root owner is preferred to the
// console itself, and the foreground window is the fallback when the console can't be used. A
// fallback window of one of the two app classes set up below is refused, which leaves no owner.
TEST(SigninPasskeyWindows, PromptOwner) {
  const Window ok;
  Window minimized;
  minimized.minimized = true;
  Window settings;
  settings.cls = u"ApplicationFrameWindow";
  Window core;
  core.cls = u"Windows.UI.Core.CoreWindow";
  Window cloaked;
  cloaked.cloaked = 1;
  Window query_failed;
  query_failed.cloaked = std::nullopt;
  Window hidden;
  hidden.visible = false;
  struct Case {
    const char* name;
    // In the table 1 is the console, 2 the foreground window and 3 the root owner; 0 means there
    // is none.
    Hwnd console, root, foreground;
    std::map<Hwnd, Window> windows;
    Hwnd want;  // 0: no owner
  } cases[] = {
      {"console itself", 1, 0, 2, {{1, ok}, {2, ok}}, 1},
      {"console's root owner", 1, 3, 2, {{1, ok}, {2, ok}, {3, ok}}, 3},
      {"minimized console, foreground", 1, 0, 2, {{1, minimized}, {2, ok}}, 2},
      {"no console", 0, 0, 2, {{2, ok}}, 2},
      {"cloaked console", 1, 0, 2, {{1, cloaked}, {2, ok}}, 2},
      {"failed cloak query counts as not cloaked", 1, 0, 0, {{1, query_failed}}, 1},
      {"minimized console, Settings in front", 1, 0, 2, {{1, minimized}, {2, settings}}, 0},
      {"hidden console, app window in front", 1, 0, 2, {{1, hidden}, {2, core}}, 0},
      {"gone windows", 1, 0, 2, {}, 0},
  };
  for (const Case& c : cases) {
    // Adds the case's name to any failure reported inside the loop.
    SCOPED_TRACE(c.name);
    FakeWindows w{c.console, c.root, c.foreground, c.windows};
    Result<Hwnd> got = winapi::PromptOwner(w);
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), kErrNoPromptOwner));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Turns a null pointer into a visible text, so that a missing string shows up as a mismatch
// instead of a crash.
std::u16string Str(const char16_t* s) { return s ? std::u16string(s) : u"<null>"; }

// A fake of the WebAuthn functions that records what it was given and
// answers with fixed results or a code.
struct FakeApi : winapi::Api {
  // Returned by both calls whether or not a result was given, so a test can combine a success code
  // with no result.
  winapi::HResult code = 0;
  // When false, *out is left as the caller set it.
  bool give_result = true;
  // calls counts the two dialog calls together, and frees counts both kinds of release.
  int calls = 0, frees = 0;
  std::u16string rp_id, rp_name, user_name, user_display, hash_alg;
  // Starts at 99 because the expected value is 0: a starting 0 would pass even if nothing was
  // recorded. attachment starts at 9 for the same reason.
  uint32_t user_id_count = 99;
  bool user_id_null = false;
  std::string client_data;
  uint32_t timeout = 0, resident = 0, uv = 0, attestation = 0, attachment = 9;
  int32_t alg = 0;
  std::vector<Bytes> allow;
  // The results point into these vectors, so they are members that outlive the call. A test must
  // not change them while a result is in use.
  Bytes cred_id{1, 2, 3}, att_obj{4, 5}, auth_data{6}, sig{7}, user_id;
  // *out points at this member or at assert_result, so nothing is allocated per call.
  winapi::CredentialAttestation att_result{};
  winapi::Assertion assert_result{};
  // nullopt means the delete function doesn't exist, which differs from a function that fails with
  // a code.
  std::optional<winapi::HResult> delete_code;
  Bytes deleted;

  winapi::HResult MakeCredential(Hwnd, const winapi::RpEntity* rp, const winapi::UserEntity* u,
                                 const winapi::CoseParams* p, const winapi::ClientData* cd,
                                 const winapi::MakeCredentialOptions* o,
                                 winapi::CredentialAttestation** out) override {
    ++calls;
    // The strings and buffers are copied during the call, because the records hold plain pointers
    // that need not stay valid after it.
    rp_id = Str(rp->pwszID);
    rp_name = Str(rp->pwszName);
    user_name = Str(u->pwszName);
    user_display = Str(u->pwszDisplayName);
    user_id_count = u->cbID;
    user_id_null = u->pbID == nullptr;
    // Recorded only when exactly one algorithm is offered; any other count leaves 0 and fails the
    // check of alg.
    alg = p->cParams == 1 ? p->pParams[0].lAlg : 0;
    client_data.assign(reinterpret_cast<const char*>(cd->pbClientDataJSON), cd->cbClientDataJSON);
    hash_alg = Str(cd->pwszHashAlgID);
    timeout = o->dwTimeoutMilliseconds;
    resident = uint32_t(o->bRequireResidentKey);
    uv = o->dwUserVerificationRequirement;
    attestation = o->dwAttestationConveyancePreference;
    attachment = o->dwAuthenticatorAttachment;
    if (give_result) {
      // Cleared first so that nothing from an earlier call stays in the record.
      att_result = {};
      att_result.cbCredentialID = uint32_t(cred_id.size());
      att_result.pbCredentialID = cred_id.data();
      att_result.cbAttestationObject = uint32_t(att_obj.size());
      att_result.pbAttestationObject = att_obj.data();
      *out = &att_result;
    }
    return code;
  }
  winapi::HResult GetAssertion(Hwnd, const char16_t* rp, const winapi::ClientData* cd,
                               const winapi::GetAssertionOptions* o,
                               winapi::Assertion** out) override {
    ++calls;
    rp_id = Str(rp);
    client_data.assign(reinterpret_cast<const char*>(cd->pbClientDataJSON), cd->cbClientDataJSON);
    timeout = o->dwTimeoutMilliseconds;
    uv = o->dwUserVerificationRequirement;
    // One fake can serve several calls in a test, so the list of the previous call is dropped.
    allow.clear();
    for (uint32_t i = 0; i < o->credentialList.cCredentials; ++i) {
      const winapi::Credential& c = o->credentialList.pCredentials[i];
      // Each entry is a pointer with a length, copied here into an owned byte string.
      allow.emplace_back(c.pbID, c.pbID + c.cbID);
    }
    // A count of 0 with a non-null pointer records one empty id. The check that allow is empty
    // therefore also checks that Platform passed a null list.
    if (o->credentialList.cCredentials == 0 && o->credentialList.pCredentials) allow.push_back({});
    if (give_result) {
      assert_result = {};
      assert_result.cbAuthenticatorData = uint32_t(auth_data.size());
      assert_result.pbAuthenticatorData = auth_data.data();
      assert_result.cbSignature = uint32_t(sig.size());
      assert_result.pbSignature = sig.data();
      assert_result.credential.cbID = uint32_t(cred_id.size());
      assert_result.credential.pbID = cred_id.data();
      assert_result.cbUserID = uint32_t(user_id.size());
      // A credential without a user id is reported as length 0 with a null pointer.
      assert_result.pbUserID = user_id.empty() ? nullptr : user_id.data();
      *out = &assert_result;
    }
    return code;
  }
  // There is nothing to release, so counting is enough to check that Platform hands a result back.
  void FreeAttestation(winapi::CredentialAttestation*) override { ++frees; }
  void FreeAssertion(winapi::Assertion*) override { ++frees; }
  // Without delete_code this Windows has no delete function.
  std::optional<winapi::HResult> DeleteCredential(uint32_t n, const uint8_t* p) override {
    if (!delete_code) return std::nullopt;
    // Recorded before the code is returned, so a failing delete leaves its id here as well.
    deleted.assign(p, p + n);
    return *delete_code;
  }
};

// By default the console is window 1 with no root owner and no foreground window, so an owner is
// found and the calls get as far as the API. The relying party's name is empty on purpose, to test
// the fallback to its id.
struct SigninPasskeyPlatform : ::testing::Test {
  FakeWindows windows{1, 0, 0, {{1, Window{}}}};
  FakeApi api;
  RP rp{"app.example.com", "https://app.example.com", ""};
  const Bytes challenge{0, 1, 2};
  // Platform works on the fixture's own fakes: what a test sets in api after Make is still seen by
  // later calls.
  winapi::Platform Make() { return winapi::Platform(api, windows); }
};

TEST_F(SigninPasskeyPlatform, RegisterFillsTheRecords) {
  winapi::Platform p = Make();
  // The user id is empty, and the names hold a letter outside ASCII to check the conversion from
  // UTF-8 to UTF-16.
  Result<json::RawJson> got = p.Register(rp, User{{}, "Laptop ü", "Laptop ü"}, challenge);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(api.rp_name, u"app.example.com");  // an empty name shows the id
  EXPECT_EQ(api.user_name, u"Laptop \u00fc");
  // An empty user id must arrive as length 0 with a null pointer, not as a pointer to no bytes.
  EXPECT_EQ(api.user_id_count, 0u);
  EXPECT_TRUE(api.user_id_null);
  EXPECT_EQ(api.alg, -7);
  EXPECT_EQ(api.hash_alg, u"SHA-256");
  EXPECT_EQ(api.timeout, 120000u);
  EXPECT_EQ(api.resident, 1u);
  EXPECT_EQ(api.uv, 1u);
  EXPECT_EQ(api.attestation, 3u);
  EXPECT_EQ(api.attachment, 0u);
  EXPECT_EQ(api.client_data, ClientDataJSON("webauthn.create", challenge, rp.origin));
  // The result must be given back exactly once.
  EXPECT_EQ(api.frees, 1);
  // The expected text uses the client data the API received, which ties the bytes passed for
  // signing to the bytes in the answer.
  EXPECT_EQ(got->text,
            RegistrationJSON(api.cred_id, api.client_data, api.att_obj, std::nullopt).text);
}

TEST_F(SigninPasskeyPlatform, AssertPassesTheAllowListAndReadsTheUser) {
  winapi::Platform p = Make();
  // Two ids of different lengths would expose a mix-up of pointers and lengths.
  const std::vector<Bytes> allow{{9, 9}, {8}};
  Result<json::RawJson> got = p.Assert(rp, challenge, allow);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(api.allow, allow);
  EXPECT_EQ(api.rp_id, u"app.example.com");
  // The fake's user id is still empty here, so the member must be missing; the next call sets one.
  EXPECT_EQ(got->text.find("userHandle"), std::string::npos);

  api.user_id = {5};
  got = p.Assert(rp, challenge, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(api.allow.empty());
  EXPECT_NE(got->text.find("\"userHandle\":\"BQ\""), std::string::npos);
  EXPECT_EQ(api.client_data, ClientDataJSON("webauthn.get", challenge, rp.origin));
}

// Maps result codes to errors. The meaning depends on the operation: 0x80090027 is
// kErrPasskeyNotSaved when registering but a plain refusal when asserting. Code 0 without a result
// also counts as not saved, so success needs both the code and the result.
TEST_F(SigninPasskeyPlatform, FailureCodes) {
  struct Case {
    winapi::HResult code;
    bool result;
    bool assert_op;
    std::string want;
    // Null when the error has no sentinel to match; then the text alone is checked.
    const Error* sentinel;
  } cases[] = {
      {0x800704C7, false, false,
       "signin: the passkey prompt was cancelled or timed out (HRESULT 0x800704C7)",
       &kErrPromptCancelled},
      {0x80090036, false, true,
       "signin: the passkey prompt was cancelled or timed out (HRESULT 0x80090036)",
       &kErrPromptCancelled},
      {0x80090027, false, false, kErrPasskeyNotSaved.text() + " (HRESULT 0x80090027)",
       &kErrPasskeyNotSaved},
      {0, false, false, kErrPasskeyNotSaved.text() + " (HRESULT 0x00000000)", &kErrPasskeyNotSaved},
      {0x80090027, false, true, "signin: Windows refused the passkey prompt (HRESULT 0x80090027)",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    api.code = c.code;
    api.give_result = c.result;
    winapi::Platform p = Make();
    Result<json::RawJson> got =
        c.assert_op ? p.Assert(rp, challenge, {}) : p.Register(rp, User{}, challenge);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
    if (c.sentinel) {
      EXPECT_TRUE(Is(got.error(), *c.sentinel));
    }
  }
}

// With the console minimized and an app window in front there is no owner, and both operations
// must give up before they reach the API.
TEST_F(SigninPasskeyPlatform, NoOwnerStopsBeforeTheDialog) {
  Window minimized;
  minimized.minimized = true;
  Window settings;
  settings.cls = u"ApplicationFrameWindow";
  windows = FakeWindows{1, 0, 2, {{1, minimized}, {2, settings}}};
  winapi::Platform p = Make();
  Result<json::RawJson> reg = p.Register(rp, User{}, challenge);
  Result<json::RawJson> as = p.Assert(rp, challenge, {});
  ASSERT_FALSE(reg);
  ASSERT_FALSE(as);
  EXPECT_TRUE(Is(reg.error(), kErrNoPromptOwner));
  EXPECT_TRUE(Is(as.error(), kErrNoPromptOwner));
  EXPECT_EQ(api.calls, 0);
}

TEST_F(SigninPasskeyPlatform, Delete) {
  {
    // delete_code is still unset, so the fake answers nullopt.
    winapi::Platform p = Make();  // this Windows has no delete function
    Status st = p.Delete(Bytes{1});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrNoDelete));
  }
  api.delete_code = 0;
  winapi::Platform p = Make();
  // An empty id must be refused before the API is asked, which the untouched deleted list
  // confirms.
  Status empty = p.Delete({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "signin: no passkey named to delete");
  EXPECT_TRUE(api.deleted.empty());
  // Goes through DeletePasskey to show that Platform is found to be a Deleter.
  EXPECT_TRUE(DeletePasskey(p, Bytes{4, 2}));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(api.deleted, (Bytes{4, 2}));
  api.delete_code = 0x80070490;
  winapi::Platform q = Make();
  Status failed = q.Delete(Bytes{1});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "signin: Windows didn't delete the passkey (HRESULT 0x80070490)");
}

// The lab authenticator's answers pass control's own passkey checks.
TEST(SigninPasskeyLab, RegisterThenAssertVerifies) {
  // In a build without the lab authenticator the stub's message is all there is to check.
  if (!LabBuild()) {
    Result<std::shared_ptr<Authenticator>> none = OpenLabAuthenticator("/nonexistent");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "signin: the lab authenticator isn't in this build");
    return;
  }
  const korvel::testing::TempDir tmp("lab-");
  // The file doesn't exist yet; Register has to create it.
  const std::string path = tmp.path() + "/lab.json";
  Result<std::shared_ptr<Authenticator>> lab = OpenLabAuthenticator(path);
  ASSERT_TRUE(lab);
  const RP rp{"app.example.com", "https://app.example.com", "Korvel"};
  const Bytes challenge = RandomBytes(32);
  Result<json::RawJson> reg = (*lab)->Register(rp, User{Bytes(16, 7), "a", "a"}, challenge);
  ASSERT_TRUE(reg) << reg.error().text();
  Result<auth::Credential> cred =
      auth::VerifyRegistration(rp.id, {rp.origin}, AsBytes(reg->text), challenge);
  ASSERT_TRUE(cred) << cred.error().text();
  // Masking with perms::all leaves the permission bits, which must be exactly 0600 as the file
  // holds private keys.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second process opening the same file answers with the same passkey.
  Result<std::shared_ptr<Authenticator>> again = OpenLabAuthenticator(path);
  ASSERT_TRUE(again);
  // Stands in for the server's credential table. An unknown id is an empty optional and not an
  // error. The handle set here repeats the user id given to Register, which the assertion carries
  // back.
  auto lookup = [&](std::span<const uint8_t> id) -> Result<std::optional<auth::Credential>> {
    if (Bytes(id.begin(), id.end()) != cred->ID) return std::optional<auth::Credential>{};
    auth::Credential c = *cred;
    c.UserHandle = Bytes(16, 7);
    return std::optional<auth::Credential>{c};
  };
  // The second round works from the counter that the first one saved to the file. lookup captures
  // cred by reference, so it then returns the count updated at the end of round one.
  for (int round = 0; round < 2; ++round) {
    const Bytes ch = RandomBytes(32);
    Result<json::RawJson> as = (*again)->Assert(rp, ch, {cred->ID});
    ASSERT_TRUE(as) << as.error().text();
    Result<auth::Assertion> ok =
        auth::VerifyAssertion(rp.id, {rp.origin}, AsBytes(as->text), lookup, ch);
    ASSERT_TRUE(ok) << ok.error().text();
    cred->SignCount = ok->NewCount;  // the counter advances across runs
  }
  // No stored passkey has this id, so Assert stops before it signs.
  Result<json::RawJson> other = (*again)->Assert(rp, challenge, {Bytes{1, 2}});
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), kErrPromptCancelled));
  ASSERT_TRUE(DeletePasskey(**again, cred->ID));
  // The empty allow list accepts any passkey of the relying party, so failure here means that none
  // is left.
  EXPECT_FALSE((*again)->Assert(rp, challenge, {}));
}

TEST(SigninPasskeySources, DefaultSourceFollowsTheLabVariable) {
  // The fresh id keeps runs from sharing a path. Opening doesn't create the file, so there is none
  // to remove.
  const std::string path = ::testing::TempDir() + "/lab-" + NewID("b") + ".json";
  ::setenv(kLabAuthenticatorEnv, path.c_str(), 1);
  // The variable is unset right after this call and before the checks, so a failed assertion can't
  // leave it set for later tests.
  Result<std::shared_ptr<Authenticator>> got = NewAuthenticator();
  ::unsetenv(kLabAuthenticatorEnv);
  if (LabBuild()) {
    EXPECT_TRUE(got);
  } else {
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), kErrNoPlatform));
  }
  // Without the variable, lab builds must also fall back to NewPlatform.
  Result<std::shared_ptr<Authenticator>> plain = NewAuthenticator();
  ASSERT_FALSE(plain);
  EXPECT_TRUE(Is(plain.error(), kErrNoPlatform));
}

}  // namespace
}  // namespace korvel::signin
