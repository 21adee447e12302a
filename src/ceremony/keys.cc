/*
 * Turns ceremony secrets into public keys and key files, and rebuilds a key from shares typed at a
 * Console. EnterShares drives the rebuild: for each share it asks for the set id, the share number
 * and four lines, then Combine joins the shares, and the public key derived from the result must
 * hash back to the typed set id. The typed shares and the rebuilt secret sit in buffers registered
 * with a Wiper. CheckOffline stands apart: the other functions don't call it, so a caller must run
 * it first.
 */
#include "ceremony/keys.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>

#include "base/file.h"
#include "base/gotext.h"
#include "ceremony/setid.h"
#include "ceremony/sheet.h"

namespace korvel::ceremony {
namespace {

bool edKind(KeyKind kind) { return kind == KeyKind::kRoot || kind == KeyKind::kEmergency; }

Result<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(std::string(std::strerror(errno)));
  std::vector<NetInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Copied, because freeifaddrs below releases the names the list points to.
    std::string name = a->ifa_name ? a->ifa_name : "";
    // One entry per address family: each interface counts once.
    if (std::any_of(out.begin(), out.end(), [&](const NetInterface& i) { return i.name == name; }))
      continue;
    out.push_back({name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_RUNNING) != 0,
                   (a->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

const Error kErrOnline = NewError("a network interface is up: the key ceremony runs offline only");

Result<KeyKind> ParseKeyKind(std::string_view name) {
  Result<KeyKind> k = ParseEnum<KeyKind>(name);
  if (k) return k;
  return Fail(
      Error::Wrapped(fmt::format("unknown key kind {} (root, recovery, emergency)", Quote(name)),
                     kErrUnknownKeyKind));
}

Status NewSecret(KeyKind kind, std::span<uint8_t> out, const RandomSource& random) {
  // An empty function means the system generator. out must hold at least kSecretSize bytes, as
  // first() requires; bytes past that stay as they were.
  if (random) return random(out.first(kSecretSize));
  return SystemRandom(out.first(kSecretSize));
}

Result<Bytes> PublicFromSecret(KeyKind kind, std::span<const uint8_t> secret) {
  if (secret.size() != kSecretSize)
    return Fail(fmt::format("secret is {} bytes, want {}", secret.size(), kSecretSize));
  if (!edKind(kind)) {
    auto k = crypto::PrivateKey::X25519(secret);
    if (!k) return Fail("recovery: not an X25519 key");
    return k->Public().Raw();
  }
  // OpenSSL keeps the expanded key inside the key object, freed (and
  // cleared) with it here.
  auto k = crypto::PrivateKey::Ed25519(secret);
  if (!k) return Fail("not an Ed25519 seed");
  return k->Public().Raw();
}

std::string KeyID(KeyKind kind, std::span<const uint8_t> pub) {
  return protocol::Kid(edKind(kind) ? "ed25519" : "x25519", pub);
}

std::string EncodePub(KeyKind kind, std::span<const uint8_t> pub) {
  return (kind == KeyKind::kRoot ? B64UrlEncode(pub) : StdB64Encode(pub)) + "\n";
}

Result<Bytes> DecodePub(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  // With the padding stripped, either alphabet can be tried without knowing the kind. Text free of
  // "-", "_", "+" and "/" reads the same in both, so the order doesn't change the result.
  std::optional<Bytes> raw = B64UrlDecode(t);
  if (!raw) raw = StdB64RawDecode(t);
  if (!raw) return Fail("public key: not base64");
  if (raw->size() != 32) return Fail(fmt::format("public key is {} bytes, want 32", raw->size()));
  return *raw;
}

Result<Bytes> ReadPub(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  // EncodePub ends its line with a newline, which would otherwise hide the "=" from DecodePub's
  // padding loop.
  return DecodePub(trim(*text));
}

InterfaceLister& interfaceLister() {
  static InterfaceLister lister = systemInterfaces;
  return lister;
}

Status CheckOffline() {
  auto list = interfaceLister()();
  // A failed listing can't show that the machine is offline, so it refuses as well.
  if (!list)
    return Fail(fmt::format("can't list network interfaces ({}): refusing", list.error().text()));
  std::string names;
  for (const NetInterface& i : *list) {
    // Both flags are needed to count: a port that is up but not running passes.
    if (!i.up || !i.running || i.loopback) continue;
    if (!names.empty()) names += ", ";
    names += i.name;
  }
  if (names.empty()) return Ok();
  return Fail(Error::Wrapped(fmt::format("{} ({})", kErrOnline.text(), names), kErrOnline));
}

std::span<uint8_t> Wiper::New(size_t n) {
  FixedBuf b(n);
  b.Resize(n);
  return Keep(std::move(b));
}

std::span<uint8_t> Wiper::Keep(FixedBuf buf) {
  owned_.push_back(std::move(buf));
  // The span is taken from the list's element, since buf is empty after the move. List elements
  // never relocate, so spans handed out earlier stay valid as more buffers arrive.
  return Add(owned_.back().span());
}

std::span<uint8_t> Wiper::Adopt(Bytes b) {
  adopted_.push_back(std::move(b));
  return Add(adopted_.back());
}

std::span<uint8_t> Wiper::Add(std::span<uint8_t> buf) {
  // The destructor wipes again, so a caller's own buffer must outlive the Wiper, not just an
  // explicit Wipe.
  bufs_.push_back(buf);
  return buf;
}

void Wiper::Wipe() {
  for (std::span<uint8_t> b : bufs_) Zero(b);
}

namespace {

// A wrong answer uses up one of three tries, while a console error ends the entry at once. before
// is null for the first share only.
Result<ParsedSetID> askSet(Console& c, const ParsedSetID* before) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto line = c.ReadLine("set id: ");
    if (!line) return Fail(line.error());
    auto set = ParseSetID(*line);
    if (!set) {
      c.Printf(fmt::format("  {}\n", set.error().text()));
      continue;
    }
    // ParseSetID's text is the normal form, so "1a2b3c4d" typed for one share matches "1A2B-3C4D"
    // typed for another.
    if (before && set->text != before->text) {
      c.Printf(fmt::format(
          "  this share is from set {}, but the first was {}: use a share of the same key\n",
          set->text, before->text));
      continue;
    }
    return set;
  }
  return Fail("too many wrong set ids");
}

Result<uint8_t> askShareNumber(Console& c, const std::vector<Share>& entered) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto line = c.ReadLine("share number: ");
    if (!line) return Fail(line.error());
    std::string_view t = trim(*line);
    int v = 0;
    bool ok = !t.empty() && t.size() <= 3;
    for (char ch : t) {
      if (ch < '0' || ch > '9') ok = false;
      v = v * 10 + (ch - '0');
    }
    if (!ok || v < 1 || v > 255) {
      c.Printf("  want the share number printed on the sheet (1, 2, 3)\n");
      continue;
    }
    // Combine refuses a repeated X too, but only after every line has been typed; catching it here
    // costs one answer.
    if (std::any_of(entered.begin(), entered.end(), [&](const Share& s) { return s.X == v; })) {
      c.Printf(fmt::format("  share {} was already entered: use a different share\n", v));
      continue;
    }
    return static_cast<uint8_t>(v);
  }
  return Fail("too many wrong share numbers");
}

// A typed line is a few dozen characters; longer input is refused whole.
constexpr size_t kTypedLine = 256;

Status askLine(Console& c, const SetBytes& set, uint8_t share, int line,
               std::span<uint8_t, 8> out) {
  std::array<uint8_t, kTypedLine> typed{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto n = c.ReadSecret(fmt::format("line {}: ", line), typed);
    if (!n) {
      Zero(typed);
      return Fail(n.error());
    }
    // ReadSecret's length may exceed the buffer, so it is compared first; a view of that length
    // would run past typed.
    Status st =
        *n > typed.size()
            ? Fail("want 16 hex digits plus the 4-digit ck: too many")
            : ParseLine(set, share, line,
                        std::string_view(reinterpret_cast<const char*>(typed.data()), *n), out);
    // Zeroed before st is looked at, so an accepted line and a rejected one are both cleared.
    Zero(typed);
    if (st) return Ok();
    c.Printf(fmt::format("  line {}: {}\n", line, st.error().text()));
  }
  return Fail(fmt::format("line {}: too many failed attempts", line));
}

}  // namespace

Result<Rebuilt> EnterShares(Console& c, Wiper& w, KeyKind kind, int count) {
  if (count < 2) return Fail("at least two shares are needed");
  // The typed shares live in buffers of the Wiper; the copies handed to
  // Combine are zeroed here on every way out.
  std::vector<Share> shares;
  shares.reserve(static_cast<size_t>(count));
  std::vector<std::span<uint8_t>> typed;
  auto wipe = [&] {
    for (Share& s : shares) s.Wipe();
    for (std::span<uint8_t> b : typed) Zero(b);
  };
  std::optional<ParsedSetID> last;
  for (int i = 1; i <= count; ++i) {
    c.Printf(fmt::format("\n-- {} share {} of {} --\n", kind, i, count));
    auto set = askSet(c, last ? &*last : nullptr);
    // The comma runs wipe before Fail is built, so each refusal inside this loop clears the typed
    // shares.
    if (!set) return wipe(), Fail(set.error());
    auto x = askShareNumber(c, shares);
    if (!x) return wipe(), Fail(x.error());
    std::span<uint8_t> buf = w.New(kSecretSize);
    typed.push_back(buf);
    for (int line = 1; line <= 4; ++line) {
      std::span<uint8_t, 8> part(buf.data() + (line - 1) * 8, 8);
      Status st = askLine(c, set->raw, *x, line, part);
      if (!st) return wipe(), Fail(st.error());
    }
    Share s;
    s.X = *x;
    s.Y.assign(buf.begin(), buf.end());
    shares.push_back(std::move(s));
    last = *set;
  }
  auto secret = Combine(shares);
  wipe();
  if (!secret) return Fail(secret.error());
  std::span<uint8_t> kept = w.New(secret->size());
  std::copy(secret->begin(), secret->end(), kept.begin());
  Zero(*secret);
  auto pub = PublicFromSecret(kind, kept);
  if (!pub) return Fail(pub.error());
  // Combine can't tell wrong shares from right ones: a share of another key, or too few for the
  // threshold, still yields 32 bytes. This comparison is what turns that into an error.
  if (SetID(kind, *pub) != last->text)
    return Fail(fmt::format(
        "the shares don't rebuild key set {}: a share is from another key or was mistyped",
        last->text));
  c.Printf(
      fmt::format("\nrebuilt {} key {} (set {}) in memory\n", kind, KeyID(kind, *pub), last->text));
  // secret points into w, so it reads as zeros once w is wiped and dangles once w is gone.
  return Rebuilt{kept, *pub};
}

Result<std::unique_ptr<SeedSigner>> SeedSigner::FromSeed(std::span<const uint8_t> seed) {
  auto k = crypto::PrivateKey::Ed25519(seed);
  if (!k) return Fail("not an Ed25519 seed");
  auto s = std::unique_ptr<SeedSigner>(new SeedSigner());
  s->key_ = *k;
  // The raw public bytes are stored once here, so Public only copies them.
  s->pub_ = k->Public().Raw();
  return s;
}

protocol::PublicKey SeedSigner::Public() const { return {"ed25519", pub_}; }

Result<Bytes> SeedSigner::Sign(std::span<const uint8_t> msg) const { return key_.SignEd25519(msg); }

}  // namespace korvel::ceremony
