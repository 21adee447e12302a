/*
 * Carries out key operations as Vault HTTP requests and checks the answers before passing anything
 * on. Call sends through Do, which adds the token and turns a status of 300 or above into a typed
 * error, and then decodes the JSON. Generate makes a key in the engine, reads its public half back
 * and only then stores a record. Sign starts from that record and returns a signature only if it
 * verifies under the recorded public key. Attest uses no records: it asks Vault about its health,
 * its listed keys and the reach of the token.
 */
#include "signer/transit/transit.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "crypto/key.h"
#include "crypto/secret.h"
#include "signer/custody/errors.h"
#include "signer/custody/key.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(std::map<std::string, korvel::json::RawJson>);
KORVEL_JSON_LOCAL(std::vector<std::string>);

namespace korvel::signer {

namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// 1 << 20 is 1048576 bytes. It sets the default client's limit and is applied again in Do, so it
// also binds a client given by the caller.
constexpr size_t kMaxAnswer = 1 << 20;
constexpr std::string_view kNamePrefix = "korvel-";
// Must agree with the {1,120} in kTransitNamePattern: ValidTransitName checks this number, while
// the error texts quote the pattern.
constexpr size_t kMaxNameTail = 120;
// Names whose paths Attest asks about even when the engine lists no keys, so the token's reach is
// tested on an empty engine too.
constexpr std::string_view kProbes[] = {"korvel-attest-probe", "korvel-attest-probe-b"};

// The payload of a transit error answered with a status of 300 or above.
struct HttpStatus {
  int status = 0;
};

// The records exchanged with Vault; members not named here are ignored.
struct CreateKey {
  // These defaults are the request itself: Generate marshals CreateKey{} unchanged, so a new
  // default here changes every key made afterwards.
  std::string type = "ed25519";
  bool exportable = false;
  bool allow_plaintext_backup = false;
};
BOOST_DESCRIBE_STRUCT(CreateKey, (), (type, exportable, allow_plaintext_backup))

struct KeyVersion {
  std::string public_key;
};
BOOST_DESCRIBE_STRUCT(KeyVersion, (), (public_key))

struct KeyData {
  std::string type;
  bool exportable = false;
  bool allow_plaintext_backup = false;
  // The decimal text of this number is the index into keys: 3 looks up "3". Left at 0, it finds no
  // entry among versions counted from 1.
  int64_t latest_version = 0;
  // Read as they come: the versions of keys of other types are not objects.
  std::map<std::string, json::RawJson> keys;
};
BOOST_DESCRIBE_STRUCT(KeyData, (), (type, exportable, allow_plaintext_backup, latest_version, keys))

struct KeyAnswer {
  KeyData data;
};
BOOST_DESCRIBE_STRUCT(KeyAnswer, (), (data))

struct SignRequest {
  std::string input;
};
BOOST_DESCRIBE_STRUCT(SignRequest, (), (input))

struct SignData {
  std::string signature;
};
BOOST_DESCRIBE_STRUCT(SignData, (), (signature))

struct SignAnswer {
  SignData data;
};
BOOST_DESCRIBE_STRUCT(SignAnswer, (), (data))

struct Health {
  // Starting as false means that an empty answer, which Call doesn't decode, is refused by Attest.
  bool initialized = false;
  bool sealed = false;
};
BOOST_DESCRIBE_STRUCT(Health, (), (initialized, sealed))

struct ListData {
  std::vector<std::string> keys;
};
BOOST_DESCRIBE_STRUCT(ListData, (), (keys))

struct ListAnswer {
  ListData data;
};
BOOST_DESCRIBE_STRUCT(ListAnswer, (), (data))

struct CapabilitiesRequest {
  std::vector<std::string> paths;
};
BOOST_DESCRIBE_STRUCT(CapabilitiesRequest, (), (paths))

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The search goes on after the inserted text, so what was put in is not replaced again. from must
// not be empty, because an empty text is found at every position.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Empty parts are kept and there is at least one part: "a:" gives "a" and "", and "" gives one
// empty part. Sign relies on this when it counts exactly three.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The status a transit request failed with; 0 when it was never answered.
int TransitStatus(const Error& err) {
  // No confusion with 0 is possible, since Do attaches a status only from 300 up.
  const HttpStatus* s = As<HttpStatus>(err);
  return s ? s->status : 0;
}

json::RawJson Raw(const auto& v) { return json::RawJson{json::Marshal(v)}; }

}  // namespace

// The narrow character set keeps "/", "." and "%" out, so an accepted name stays one segment of a
// request path.
bool ValidTransitName(std::string_view name) {
  if (!name.starts_with(kNamePrefix)) return false;
  const std::string_view tail = name.substr(kNamePrefix.size());
  if (tail.empty() || tail.size() > kMaxNameTail) return false;
  for (char c : tail)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// For example, "registry-allocator" without an org gives "korvel-instance-allocator-" and 12
// digits from 6 random bytes. The class is not lower-cased or checked here; Generate tests the
// finished name.
std::string TransitName(std::string_view key_class, const std::optional<OrgID>& org) {
  const std::string scope = org ? Replace(Lower(org->Text()), "_", "-") : "instance";
  const std::string cls = Replace(std::string(key_class), "registry-", "");
  return fmt::format("{}{}-{}-{}", kNamePrefix, scope, cls, HexEncode(RandomBytes(6)));
}

net::ClientOptions TransitClientOptions() {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(15);
  // An answer cut at this size is normally incomplete JSON, which then fails in Call's decoding.
  o.max_response_bytes = kMaxAnswer;
  o.truncate_response = true;
  return o;
}

Transit::Transit(std::string addr, std::string mount, std::string token, KeyRecords* records,
                 std::shared_ptr<const net::HttpClient> http)
    : Addr(std::move(addr)),
      Mount(mount.empty() ? std::string(kTransitDefaultMount) : std::move(mount)),
      Token(std::move(token)),
      Records(records),
      HTTP(http ? std::move(http) : std::make_shared<net::HttpClient>(TransitClientOptions())) {}

Transit::~Transit() { crypto::Cleanse(Token); }

// path enters the URL without escaping. Callers therefore build it from fixed text, the mount and
// key names that have passed ValidTransitName.
Result<std::string> Transit::Do(const Context& ctx, std::string_view method, std::string_view path,
                                const std::string* body) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.path = TrimSlashes(Addr) + "/v1/" + std::string(path);
  req.headers.Set("X-Vault-Token", Token);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  // The client never follows a redirect: a 3xx comes back as it is.
  Result<net::Response> resp = HTTP->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  std::string answer = std::move(resp->body);
  if (answer.size() > kMaxAnswer) answer.resize(kMaxAnswer);
  // The message names method, path and status but not the answer's body. The typed status lets
  // Attest tell a 404 from other failures.
  if (resp->status >= 300)
    return Fail(Error::Typed(fmt::format("transit: {} {}: HTTP {}", method, path, resp->status),
                             HttpStatus{resp->status}));
  return answer;
}

// With a null answer the body is ignored. An empty body, as with a 204, leaves *answer at the
// caller's defaults and still counts as success.
template <class T>
Status Transit::Call(const Context& ctx, std::string_view method, std::string_view path,
                     const std::string* body, T* answer) const {
  const std::string got = KORVEL_TRY(Do(ctx, method, path, body));
  if (answer && !got.empty()) KORVEL_TRY(json::Unmarshal(got, answer));
  return Ok();
}

// Also serves Attest as a plain check, where the returned bytes are dropped. The type is tested
// before any version is decoded, because other key types hold versions in another form.
Result<Bytes> Transit::ReadPublic(const Context& ctx, std::string_view name) const {
  KeyAnswer key;
  KORVEL_TRY(Call(ctx, "GET", Mount + "/keys/" + std::string(name), nullptr, &key));
  const KeyData& d = key.data;
  if (d.type != "ed25519" || d.exportable || d.allow_plaintext_backup)
    return Fail(CustodyFloor(fmt::format("transit key {} is {}, exportable={}, plaintext backup={}",
                                         name, d.type, d.exportable, d.allow_plaintext_backup)));
  auto version = d.keys.find(std::to_string(d.latest_version));
  KeyVersion latest;
  std::optional<Bytes> pub;
  // A missing version, an entry that doesn't decode and invalid base64 all leave pub empty and end
  // in the same error below.
  if (version != d.keys.end() && json::Unmarshal(version->second.text, &latest))
    pub = StdB64Decode(latest.public_key);
  if (!pub || pub->size() != 32) return Fail("transit: bad public key");
  return std::move(*pub);
}

Result<std::pair<KeyRef, Bytes>> Transit::Generate(const Context& ctx, std::string_view key_class,
                                                   const std::optional<OrgID>& org) {
  const std::string name = TransitName(key_class, org);
  // Never sent when the class would take it outside the pattern (an org id,
  // lower-cased, always fits).
  if (!ValidTransitName(name))
    return Fail(
        fmt::format("transit: key name {} is outside {}", Quote(name), kTransitNamePattern));
  const std::string create = json::Marshal(CreateKey{});
  // The create answer is not read; what the engine really made is judged by ReadPublic. KeyAnswer
  // only names the template argument, which nullptr can't supply.
  KORVEL_TRY(Call<KeyAnswer>(ctx, "POST", Mount + "/keys/" + name, &create, nullptr));
  Bytes pub = KORVEL_TRY(ReadPublic(ctx, name));
  KeyRecord record{.Ref = NewRef(key_class),
                   .Org = org,
                   .Class = std::string(key_class),
                   .Backend = std::string(kBackendTransit),
                   .Public = pub,
                   .TransitPath = name};
  // Stored last, so a key that ReadPublic refused never gets a record.
  KORVEL_TRY(Records->PutKey(ctx, record));
  return std::pair{record.Ref, std::move(pub)};
}

// Answered from the record alone, without a request to Vault.
Result<Bytes> Transit::Public(const Context& ctx, std::string_view ref) {
  KeyRecord record = KORVEL_TRY(Records->GetKey(ctx, ref));
  return std::move(record.Public);
}

Result<Bytes> Transit::Sign(const Context& ctx, std::string_view ref,
                            std::span<const uint8_t> message) {
  const KeyRecord record = KORVEL_TRY(Records->GetKey(ctx, ref));
  // A record of another backend, or one with a path outside the pattern, gets the same kind of
  // error as an unknown key, before anything is sent.
  if (record.Backend != kBackendTransit || !ValidTransitName(record.TransitPath))
    return Fail(kErrNoSuchKey);
  const std::string body = json::Marshal(SignRequest{StdB64Encode(message)});
  SignAnswer answer;
  KORVEL_TRY(Call(ctx, "POST", Mount + "/sign/" + record.TransitPath, &body, &answer));
  // The expected form is "vault:v1:<base64>". The middle part is not examined, because the
  // verification below decides whether the right key signed.
  const std::vector<std::string> parts = Split(answer.data.signature, ':');
  if (parts.size() != 3 || parts[0] != "vault") return Fail("transit: unexpected signature format");
  std::optional<Bytes> sig = StdB64Decode(parts[2]);
  if (!sig || sig->size() != 64) return Fail("transit: bad signature");
  std::optional<crypto::PublicKey> pub = crypto::PublicKey::Ed25519(record.Public);
  // If the engine's key has gained a newer version, its signature has the right form but fails
  // here, since the record holds the earlier public key.
  if (!pub || !pub->VerifyEd25519(message, *sig))
    return Fail("transit: the vault's signature doesn't verify under the recorded key");
  return std::move(*sig);
}

Result<BackendAttestation> Transit::Attest(const Context& ctx) {
  Health health;
  if (Status st = Call(ctx, "GET", "sys/health", nullptr, &health); !st)
    return Fail(CustodyFloor("vault unreachable: " + st.error().text()));
  if (!health.initialized || health.sealed)
    return Fail(CustodyFloor("vault not initialized or sealed"));

  ListAnswer listed;
  if (Status st = Call(ctx, "LIST", Mount + "/keys", nullptr, &listed); !st) {
    // Vault answers a LIST without entries with 404, so that status means zero keys and not a
    // failure.
    if (TransitStatus(st.error()) != 404)
      return Fail(CustodyFloor("list keys: " + st.error().text()));
    listed = {};  // no keys yet
  }

  std::vector<std::string> names(std::begin(kProbes), std::end(kProbes));
  int64_t checked = 0;
  for (const std::string& name : listed.data.keys) {
    // Foreign keys and "-wrap" keys are skipped before the pattern test, so their names can't
    // cause a refusal and they aren't counted.
    if (!name.starts_with(kNamePrefix) || name.ends_with("-wrap")) continue;
    // A name outside the pattern is never put into a request path.
    if (!ValidTransitName(name))
      return Fail(CustodyFloor(
          fmt::format("vault key name {} is outside {}", Quote(name), kTransitNamePattern)));
    KORVEL_TRY(ReadPublic(ctx, name));
    names.push_back(name);
    ++checked;
  }

  struct Probe {
    std::string_view kind;
    std::string path;
  };
  std::vector<Probe> denied, sign;
  CapabilitiesRequest request;
  for (const std::string& name : names) {
    // The config path matters because Vault lets a key be made exportable there after its
    // creation.
    const Probe probes[] = {{"export", Mount + "/export/signing-key/" + name},
                            {"backup", Mount + "/backup/" + name},
                            {"key config", Mount + "/keys/" + name + "/config"},
                            {"sign", Mount + "/sign/" + name}};
    for (const Probe& p : probes) request.paths.push_back(p.path);
    // The last probe is the one path the token must hold; the others it must not.
    denied.insert(denied.end(), std::begin(probes), std::end(probes) - 1);
    sign.push_back(probes[3]);
  }
  const std::string body = json::Marshal(request);
  // The paths stand beside other top-level members, so values stay raw and only those for
  // requested paths are decoded.
  std::map<std::string, json::RawJson> answer;
  if (Status st = Call(ctx, "POST", "sys/capabilities-self", &body, &answer); !st)
    return Fail(CustodyFloor("capabilities: " + st.error().text()));
  std::map<std::string, std::vector<std::string>> caps;
  for (const std::string& path : request.paths) {
    auto it = answer.find(path);
    if (it == answer.end()) continue;
    if (Status st = json::Unmarshal(it->second.text, &caps[path]); !st)
      return Fail(CustodyFloor("capabilities: " + st.error().text()));
  }

  for (const Probe& p : denied) {
    // A path absent from the answer yields an empty list here. That is refused as well: only an
    // explicit "deny" counts, and ["deny", "read"] fails on "read".
    const std::vector<std::string>& got = caps[p.path];
    if (got.empty())
      return Fail(
          CustodyFloor(fmt::format("no capabilities reported for the {} path {}", p.kind, p.path)));
    for (const std::string& c : got)
      if (c != "deny")
        return Fail(CustodyFloor(fmt::format(
            "the signer's token has {} on the {} path {} (export, backup and key config must be "
            "denied)",
            Quote(c), p.kind, p.path)));
  }
  for (const Probe& p : sign) {
    const std::vector<std::string>& got = caps[p.path];
    // Only the literal "update" will do; a list holding just "root" is refused.
    if (std::find(got.begin(), got.end(), "update") == got.end())
      return Fail(CustodyFloor(
          fmt::format("the signer's token can't sign (needs update on the sign path {})", p.path)));
  }

  BackendAttestation att;
  att.backend = std::string(kBackendTransit);
  att.detail["keys_checked"] = Raw(checked);
  att.detail["token"] = Raw(std::string("sign-only"));
  return att;
}

}  // namespace korvel::signer
