/*
 * Makes an org's emergency key, and later uses pasted parts of that key to have this profile's
 * device approved. runEmergencyProfile builds the client and prover from a profile and hands them
 * to runEmergency, which picks the task by noun, calls makeEmergencyKey or recoverDevice, and
 * prints the answer. Requests to control carry the public key and set id, or a signature, but not
 * the private key or its parts. Those stay in buffers that are zeroed once used, so new code
 * should not copy them into ordinary strings.
 */
#include "cli/emergency_cmd.h"

#include <fmt/format.h>

#include "base/json.h"
#include "ceremony/keys.h"
#include "ceremony/secret.h"
#include "ceremony/setid.h"
#include "cli/answer.h"
#include "cli/profile.h"
#include "cliprofile/carry.h"
#include "crypto/secret.h"

namespace korvel::cli {
namespace emergency_cmd {

// Zeroes a secret on every way out of the scope that holds it.
struct zeroOnExit {
  // Borrowed, so the guard must be declared after the buffer it covers, in the same scope or an
  // inner one.
  std::span<uint8_t> bytes;
  ~zeroOnExit() { crypto::Cleanse(bytes); }
};

// Refers to the optional itself and looks inside only at scope exit, so it can be set up before
// anyone has checked whether there is a key.
struct wipeOnExit {
  std::optional<ceremony::EmergencyKey>& key;
  ~wipeOnExit() {
    if (key) key->Wipe();
  }
};

adminclient::Request request(adminclient::Args args) { return {std::move(args), "", false, ""}; }

// The org id that `org show` names.
Result<std::string> orgID(const Context& ctx, adminclient::Client& client, const NamedOrg& org) {
  adminclient::Answer a = KORVEL_TRY(client.Call(ctx, "org", "show", request(withOrg({}, org))));
  // A good answer whose result isn't an object with a string id falls through to the same failure
  // as a refusal.
  if (a.resp.ok) {
    if (Result<boost::json::value> v = json::Parse(a.resp.result.text);
        v && v->is_object() && v->as_object().contains("id") && v->at("id").is_string())
      return std::string(v->at("id").as_string());
  }
  return Fail(fmt::format("can't read which org this is (org show: {})", a.resp.error));
}

// Writes r compactly on one line with the key's result in "key", its parts
// and the words to show. The parts go straight from their buffers to out
// through a scratch text reserved at its largest (six bytes per byte) so
// that it never grows, zeroed after each part.
void printCompactWithParts(std::FILE* out, Response r, const ceremony::EmergencyKey& key) {
  // The result is pasted in as raw JSON, and empty text would leave "key": with no value and spoil
  // the whole object.
  std::string keyResult = r.result.text.empty() ? "null" : r.result.text;
  r.result = json::RawJson{fmt::format(R"({{"key":{},"parts":[],"show":{}}})", keyResult,
                                       json::Marshal(kEmergencyShow))};
  std::string text = json::Marshal(r);
  constexpr std::string_view kEmpty = R"("parts":[])";
  // Searching from the end passes over a "parts":[] inside the key's own result, which is printed
  // before this one.
  size_t at = text.rfind(kEmpty);
  if (at == std::string::npos) {  // control's result was no JSON value: it reads null
    std::fputs((text + "\n").c_str(), out);
    return;
  }
  // The pattern is 10 bytes long, so adding 9 lands on the closing bracket: the text up to and
  // including [ goes out first, then the parts, then everything from ] on.
  at += kEmpty.size() - 1;
  std::fwrite(text.data(), 1, at, out);
  for (size_t i = 0; i < key.Parts.size(); ++i) {
    if (i > 0) std::fputc(',', out);
    std::string quoted;
    quoted.reserve(key.Parts[i].size() * 6 + 2);
    json::AppendQuoted(quoted, key.Parts[i].text());
    std::fwrite(quoted.data(), 1, quoted.size(), out);
    crypto::Cleanse(quoted);
  }
  std::fwrite(text.data() + at, 1, text.size() - at, out);
  std::fputc('\n', out);
}

// 2 means that control answered and refused; a call that brought no answer is reported through
// failAnswer instead.
int answerExit(const Response& r) { return r.ok ? 0 : 2; }

Response shown(const adminclient::Answer& a) {
  return a.status == 401 ? unauthorized(a.resp) : a.resp;
}

}  // namespace emergency_cmd

// An unnamed org adds no "org" argument at all, rather than an empty one.
adminclient::Args withOrg(adminclient::Args args, const NamedOrg& org) {
  if (!org.empty()) args["org"] = json::RawJson{json::Marshal(org.Text())};
  return args;
}

// The key is made here and only its public half and set id are sent. A refusal by control comes
// back as a value with its answer and no key, so the caller can print it; an error means that the
// key couldn't be made or the call gave no answer.
Result<MadeEmergencyKey> makeEmergencyKey(const Context& ctx, adminclient::Client& client,
                                          const NamedOrg& org, const adminclient::Prover& prover,
                                          Time now, const ceremony::RandomSource& random) {
  ceremony::EmergencyKey key =
      KORVEL_TRY(ceremony::NewEmergencyKey(random, FormatRFC3339(now).substr(0, 10)));
  adminclient::Args args;
  args["public_key"] = json::RawJson{json::Marshal(B64UrlEncode(key.Public))};
  args["set_id"] = json::RawJson{json::Marshal(key.Set)};
  Result<adminclient::Answer> got =
      client.CallStepUp(ctx, "owner", "emergency-key new",
                        emergency_cmd::request(withOrg(std::move(args), org)), prover);
  // A key that control did not accept is wiped in both cases before returning, so unusable parts
  // are never shown.
  if (!got || !got->resp.ok) {
    key.Wipe();
    if (!got) return std::unexpected(got.error());
    return MadeEmergencyKey{.answer = std::move(*got), .key = std::nullopt};
  }
  return MadeEmergencyKey{.answer = std::move(*got), .key = std::move(key)};
}

Result<adminclient::Answer> recoverDevice(const Context& ctx, adminclient::Client& client,
                                          const NamedOrg& org, const adminclient::Prover& prover,
                                          std::string_view pasted) {
  // Fetched first because the signed message names the org, and because a failure here ends the
  // command before the private key has been rebuilt.
  std::string id = KORVEL_TRY(emergency_cmd::orgID(ctx, client, org));
  if (!client.Key) return Fail("this profile has no device key to approve");
  ceremony::EmergencyPrivate priv{};
  // Set up before the rebuild, so that a rebuild that fails halfway is zeroed too.
  emergency_cmd::zeroOnExit zero{priv};
  KORVEL_TRY(ceremony::RebuildEmergency(pasted, priv));
  // The buffer holds the 32-byte seed followed by the 32-byte public key. The set id is worked out
  // from the public half, the signature from the seed.
  std::span<const uint8_t> seed(priv.data(), 32), pub(priv.data() + 32, 32);
  std::string set = ceremony::SetID(ceremony::KeyKind::kEmergency, pub);
  std::string kid = client.Key->Public().Kid();
  std::unique_ptr<ceremony::SeedSigner> signer = KORVEL_TRY(ceremony::SeedSigner::FromSeed(seed));
  Bytes sig = KORVEL_TRY(signer->Sign(AsBytes(ceremony::EmergencyMessage(id, kid, set))));
  // Drops the signer before the step-up call, so it doesn't live on while the prover and the
  // network are waited for.
  signer.reset();
  adminclient::Args args;
  args["signature"] = json::RawJson{json::Marshal(B64UrlEncode(sig))};
  return client.CallStepUp(ctx, "admin-device", "recover",
                           emergency_cmd::request(withOrg(std::move(args), org)), prover);
}

int runEmergency(const Context& ctx, adminclient::Client& client, const NamedOrg& org,
                 const adminclient::Prover& prover, std::string_view noun, bool compact,
                 std::FILE* in, std::FILE* out, std::FILE* err) {
  using namespace emergency_cmd;
  if (noun == "owner") {
    Result<MadeEmergencyKey> made = makeEmergencyKey(ctx, client, org, prover, Now());
    if (!made) return failAnswer(out, made.error().text());
    // Declared after made, so it runs before made is destroyed, on the refused path as well as
    // after printing.
    wipeOnExit wipe{made->key};
    Response r = shown(made->answer);
    if (!made->key) {
      printAnswer(out, r, compact);
      return answerExit(r);
    }
    if (compact) {
      printCompactWithParts(out, r, *made->key);
    } else {
      std::fwrite(kEmergencyShow.data(), 1, kEmergencyShow.size(), out);
      for (const ceremony::FixedBuf& part : made->key->Parts) {
        std::fwrite(part.data(), 1, part.size(), out);
        std::fputc('\n', out);
      }
      printAnswer(out, r, false);
    }
    return answerExit(r);
  }
  // The prompt goes to err, which keeps out for the answer alone.
  std::fputs(
      "Paste two parts of your emergency key, then end the input (Ctrl-Z then Enter on Windows, "
      "Ctrl-D elsewhere):\n",
      err);
  // Unbuffered, so that the parts land only in the fixed buffer below and
  // nothing past its end is read ahead.
  std::setvbuf(in, nullptr, _IONBF, 0);
  ceremony::FixedBuf pasted(kEmergencyPasteMax);
  pasted.Resize(kEmergencyPasteMax);
  size_t n = 0;
  // A read may return fewer bytes than asked for, so this goes on until the buffer is full or a
  // read brings nothing. Input past kEmergencyPasteMax is left unread.
  while (n < kEmergencyPasteMax) {
    size_t got = std::fread(pasted.data() + n, 1, kEmergencyPasteMax - n, in);
    n += got;
    if (got == 0) break;
  }
  bool readFailed = std::ferror(in) != 0;
  pasted.Resize(n);
  // Starts as the read failure and is replaced only after a clean read, so a paste cut short by an
  // error is never tried as a key.
  Result<adminclient::Answer> got = Fail("can't read the pasted parts from standard input");
  if (!readFailed) got = recoverDevice(ctx, client, org, prover, pasted.text());
  // Wiped before the result is looked at, which covers success and failure alike.
  pasted.Wipe();
  if (!got) return failAnswer(out, got.error().text());
  Response r = shown(*got);
  printAnswer(out, r, compact);
  return answerExit(r);
}

int runEmergencyProfile(const std::string& path, std::string_view noun, const NamedOrg& org,
                        bool compact, std::FILE* in, std::FILE* out, std::FILE* err,
                        const std::string& sso_token) {
  Result<cliprofile::Profile> loaded = cliprofile::Load(path);
  if (!loaded) return failAnswer(out, loaded.error().text());
  cliprofile::Profile& p = *loaded;
  fileStream warn(err);
  Result<adminclient::Client> made = cliprofile::CarryingClient(p, path, &warn);
  if (!made) return failAnswer(out, made.error().text());
  adminclient::Client& client = *made;
  client.SSOToken = windowSSO(p, path, sso_token);
  adminclient::Prover prover = proverSource()(p, path, err);
  int code = runEmergency(Context::Background(), client, org, prover, noun, compact, in, out, err);
  // Runs whatever the command's exit code. A failed save is reported only after a success;
  // otherwise the command's own code stands.
  Status kept = p.Keep(path, client);
  if (!kept && code == 0) return failAnswer(out, kept.error().text());
  return code;
}

}  // namespace korvel::cli
