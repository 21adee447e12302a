// The release trust file, trust.json: the offline root's list of the online
// Ed25519 keys that may sign release files (each under one role), the
// counter floor of each manifest kind and the accepted Authenticode signers.
// Every function is pure and safe from any thread. Refusals wrap one of the
// four sentinels below, so that their text reads "<sentinel>: <detail>".
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/release_key_role.h"
#include "base/timefmt.h"

namespace korvel::releasetrust {

extern const Error ErrTrustMalformed;  // "trust.json: malformed"
extern const Error ErrTrustSignature;  // "trust.json: the signature doesn't verify under this root"
extern const Error ErrTrustExpired;    // "trust.json: expired"
extern const Error ErrTrustSuccessor;  // "trust.json: not a valid successor"

// The most bytes of a trust file agents fetch.
inline constexpr size_t kMaxTrustBytes = 1048576;

// A key entry's role as the file writes it. Any JSON string reads, so that
// check refuses a text that names no role in its place, after the checks of
// the version, the times and the entries before it; past check every
// entry's role is known.
class KeyRole {
 public:
  KeyRole() : KeyRole(ReleaseKeyRole{}) {}
  KeyRole(ReleaseKeyRole role) : known_(role), text_(Text(role)) {}  // NOLINT: a role reads as one
  // None for a text that names no role.
  std::optional<ReleaseKeyRole> known() const { return known_; }
  const std::string& text() const { return text_; }
  friend bool operator==(const KeyRole& a, ReleaseKeyRole b) { return a.known_ == b; }
  friend void JsonWrite(json::Writer& w, const KeyRole& r);
  friend Status JsonRead(const boost::json::value& v, KeyRole& r);

 private:
  std::optional<ReleaseKeyRole> known_;
  std::string text_;
};

// One online key: id is role + ":" + the key's Kid over "ed25519".
struct Key {
  std::string id;
  std::string pubkey;  // 64 hex digits (written lower case)
  std::string added_at;
  std::string comment;
  KeyRole role;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"added_at", "comment"};
};
BOOST_DESCRIBE_STRUCT(Key, (), (id, pubkey, added_at, comment, role))

struct File {
  std::string type;
  int64_t spec = 0;
  int64_t version = 0;
  std::string issued_at;
  std::string expires_at;
  std::vector<Key> release_keys;
  // Required; absent or null reads as none and fails check.
  std::optional<std::map<std::string, int64_t>> min_counters;
  std::vector<std::string> authenticode_signers;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"authenticode_signers"};
};
BOOST_DESCRIBE_STRUCT(File, (),
                      (type, spec, version, issued_at, expires_at, release_keys, min_counters,
                       authenticode_signers))

// An online key's public-key file as the release-signing tool writes it.
struct PubFile {
  int64_t v = 0;
  std::string type;
  std::string role;
  std::string pubkey;
  std::string kid;
};
BOOST_DESCRIBE_STRUCT(PubFile, (), (v, type, role, pubkey, kid))

// A new file: release keys (listed again under "rings"), canary keys, the
// counter floors by kind and the signers in any accepted spelling. Expiry at
// most 1098 days after issue; both times cut to whole seconds in UTC.
Result<File> Build(int64_t version, Time issued, Time expires, const std::vector<Bytes>& release,
                   const std::vector<Bytes>& canary, const std::map<std::string, int64_t>& floors,
                   const std::vector<std::string>& signers);

// The canonical bytes: members in declaration order, two-space indent,
// min_counters sorted, empty optional members left out, one newline after.
// The ceremony signs exactly these bytes.
Result<std::string> Marshal(const File& f);

// The signature file: 128 lower-case hex digits of Ed25519 over body, "\n".
// seed is the root key's 32-byte seed (or the 64-byte seed || public form).
Result<std::string> Sign(std::span<const uint8_t> root_private, std::string_view body);

// Checks the size, the root signature, the strict JSON (one value, no
// unknown member), the form, issue at most 24 h ahead of now and expiry
// strictly after now; returns the file.
Result<File> Verify(std::span<const uint8_t> root_pub, std::string_view body,
                    std::string_view sig_file, Time now);

// The form rules shared by Build and Verify (not the 1098-day bound).
Status check(const File& f);

// The new file's version is above the one in force and no floor of the
// file in force falls (a kind the new file lacks counts as 0).
Status CheckSuccessor(const File& in_force, const File& next);

// Key ids by role, in file order.
std::map<std::string, std::vector<std::string>> Keys(const File& f);

// A 32-byte key from 64 hex digits, base64url or standard base64 (padding
// optional).
Result<Bytes> DecodePub(std::string_view text);
// The key of a public-key file made for `role`.
Result<Bytes> ParsePub(std::string_view file, std::string_view role);

// A SHA-1 thumbprint as 40 upper-case hex digits (blanks and colons dropped).
Result<std::string> NormalizeThumbprint(std::string_view text);
// A thumbprint, or "eku:" and an Artifact Signing certificate-profile OID.
Result<std::string> NormalizeSigner(std::string_view text);

// The 32 bytes of a key entry's pubkey, or none when it is not hex of 32
// bytes (such an entry verifies nothing).
std::optional<Bytes> EntryKey(const Key& k);

}  // namespace korvel::releasetrust

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(UnmarshalStrict, korvel::releasetrust::File);
KORVEL_JSON_EXTERN(UnmarshalStrict, korvel::releasetrust::PubFile);
KORVEL_JSON_EXTERN(Marshal, korvel::releasetrust::File);
KORVEL_JSON_EXTERN(Marshal, korvel::releasetrust::PubFile);
