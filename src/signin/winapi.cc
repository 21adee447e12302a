/*
 * Carries out passkey registration, assertion and deletion through the Windows WebAuthn functions.
 * Register and Assert build the client data and the API's records, choose a window to own the
 * dialog, make the call, copy the result out, free it and return it as JSON. The records only
 * point at their data, so the locals behind them must live until the call returns.
 */
#include "signin/winapi.h"

#include "base/gotext.h"
#include "fmt/format.h"

namespace korvel::signin::winapi {
namespace winapi_cc {

constexpr uint32_t kTimeoutMs = 120000;

// Adds the code to the text but keeps the sentinel wrapped, so callers can still match it.
Error WithCode(const Error& sentinel, HResult hr) {
  return Error::Wrapped(fmt::format("{} (HRESULT 0x{:08X})", sentinel.text(), hr), sentinel);
}

bool Cancelled(HResult hr) { return hr == kUserCancelled || hr == kOperationCancelled; }

// Results belong to the API until freed, so their bytes are copied first. A zero count or a null
// pointer gives empty Bytes.
Bytes Copy(const uint8_t* p, uint32_t n) { return n && p ? Bytes(p, p + n) : Bytes(); }

bool Usable(const WindowOps& w, Hwnd h) {
  if (h == 0 || !w.IsWindow(h) || !w.IsVisible(h) || w.IsMinimized(h)) return false;
  // A failed query counts as not cloaked; any nonzero value rules the window out.
  const std::optional<uint32_t> cloaked = w.Cloaked(h);
  if (cloaked && *cloaked != 0) return false;
  const std::u16string cls = w.ClassName(h);
  return cls != u"ApplicationFrameWindow" && cls != u"Windows.UI.Core.CoreWindow";
}

}  // namespace winapi_cc

std::u16string Utf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = korvel::detail::DecodeRune(s, i);
    i += n;
    // Beyond 16 bits a surrogate pair is needed. U+1F600 less 0x10000 is 0xF600: the upper bits
    // 0x3D give D83D, the lower ten 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

Result<Hwnd> PromptOwner(const WindowOps& ops) {
  if (const Hwnd console = ops.ConsoleWindow(); console != 0) {
    const Hwnd root = ops.RootOwner(console);
    // Without a root owner the console window itself is taken. If the pick isn't usable, the
    // foreground window is tried next.
    const Hwnd pick = root != 0 ? root : console;
    if (winapi_cc::Usable(ops, pick)) return pick;
  }
  if (const Hwnd fg = ops.ForegroundWindow(); winapi_cc::Usable(ops, fg)) return fg;
  return Fail(kErrNoPromptOwner);
}

Result<json::RawJson> Platform::Register(const RP& rp, const User& user,
                                         std::span<const uint8_t> challenge) {
  const std::string cdj = ClientDataJSON("webauthn.create", challenge, rp.origin);
  // Named variables, because the entities below keep their c_str() pointers through the call. An
  // empty name falls back to the id.
  const std::u16string rp_id = Utf16(rp.id), rp_name = Utf16(rp.name.empty() ? rp.id : rp.name);
  const std::u16string user_name = Utf16(user.name), display = Utf16(user.display_name);
  const RpEntity rp_entity{1, rp_id.c_str(), rp_name.c_str(), nullptr};
  const UserEntity user_entity{1,
                               uint32_t(user.id.size()),
                               user.id.empty() ? nullptr : user.id.data(),
                               user_name.c_str(),
                               nullptr,
                               display.c_str()};
  const CoseParam es256{1, u"public-key", -7};
  const CoseParams params{1, &es256};
  const ClientData client_data{1, uint32_t(cdj.size()),
                               reinterpret_cast<const uint8_t*>(cdj.data()), u"SHA-256"};
  const MakeCredentialOptions opts{1, winapi_cc::kTimeoutMs, {0, nullptr}, {0, nullptr}, 0, 1, 1, 3,
                                   0};
  const Hwnd owner = KORVEL_TRY(PromptOwner(windows_));

  CredentialAttestation* result = nullptr;
  const HResult hr =
      api_.MakeCredential(owner, &rp_entity, &user_entity, &params, &client_data, &opts, &result);
  // Success needs both a zero code and a record; a zero code without one is reported as not saved.
  if (hr == 0 && result) {
    const Bytes id = winapi_cc::Copy(result->pbCredentialID, result->cbCredentialID);
    const Bytes att = winapi_cc::Copy(result->pbAttestationObject, result->cbAttestationObject);
    api_.FreeAttestation(result);
    return RegistrationJSON(id, cdj, att, std::vector<std::string>{"internal"});
  }
  // A record that came with an error code is freed too.
  if (result) api_.FreeAttestation(result);
  return Fail(winapi_cc::WithCode(
      winapi_cc::Cancelled(hr) ? kErrPromptCancelled : kErrPasskeyNotSaved, hr));
}

Result<json::RawJson> Platform::Assert(const RP& rp, std::span<const uint8_t> challenge,
                                       const std::vector<Bytes>& allow) {
  const std::string cdj = ClientDataJSON("webauthn.get", challenge, rp.origin);
  const ClientData client_data{1, uint32_t(cdj.size()),
                               reinterpret_cast<const uint8_t*>(cdj.data()), u"SHA-256"};
  // Each entry points into allow, and the list below points into this vector, so it must be filled
  // before the list is made.
  std::vector<Credential> creds;
  for (const Bytes& id : allow)
    creds.push_back(
        Credential{1, uint32_t(id.size()), id.empty() ? nullptr : id.data(), u"public-key"});
  const Credentials list{uint32_t(creds.size()), creds.empty() ? nullptr : creds.data()};
  const GetAssertionOptions opts{1, winapi_cc::kTimeoutMs, list, {0, nullptr}, 0, 1, 0};
  const std::u16string rp_id = Utf16(rp.id);
  const Hwnd owner = KORVEL_TRY(PromptOwner(windows_));

  Assertion* result = nullptr;
  const HResult hr = api_.GetAssertion(owner, rp_id.c_str(), &client_data, &opts, &result);
  if (hr == 0 && result) {
    const Bytes id = winapi_cc::Copy(result->credential.pbID, result->credential.cbID);
    const Bytes auth = winapi_cc::Copy(result->pbAuthenticatorData, result->cbAuthenticatorData);
    const Bytes sig = winapi_cc::Copy(result->pbSignature, result->cbSignature);
    const Bytes user = winapi_cc::Copy(result->pbUserID, result->cbUserID);
    api_.FreeAssertion(result);
    return AssertionJSON(id, cdj, auth, sig, user);
  }
  if (result) api_.FreeAssertion(result);
  if (winapi_cc::Cancelled(hr)) return Fail(winapi_cc::WithCode(kErrPromptCancelled, hr));
  // Unlike in Register, other codes give a plain error that wraps no sentinel.
  return Fail(fmt::format("signin: Windows refused the passkey prompt (HRESULT 0x{:08X})", hr));
}

Status Platform::Delete(std::span<const uint8_t> credential_id) {
  if (credential_id.empty()) return Fail("signin: no passkey named to delete");
  const std::optional<HResult> hr =
      api_.DeleteCredential(uint32_t(credential_id.size()), credential_id.data());
  // No value means this Windows has no delete function, which is kept apart from a deletion that
  // failed.
  if (!hr) return Fail(kErrNoDelete);
  if (*hr == 0) return Ok();
  return Fail(fmt::format("signin: Windows didn't delete the passkey (HRESULT 0x{:08X})", *hr));
}

}  // namespace korvel::signin::winapi
