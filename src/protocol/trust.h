// Org trust documents (the org's anchor-signed statement of its controller,
// keys and CAs) and TrustState, the pinned view through which a party takes a
// new document. All functions are pure; a TrustState shared between threads
// needs the caller's own lock around evaluate-and-store.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"

namespace korvel::protocol {

inline const Error kErrTrustMalformed = NewError("trust: malformed doc");
inline const Error kErrTrustNotPinned = NewError("trust: not signed by the pinned anchor");
inline const Error kErrTrustSignature = NewError("trust: signature doesn't verify");
inline const Error kErrTrustOtherOrg = NewError("trust: doc is for another org");
inline const Error kErrTrustEpoch = NewError("trust: epoch not greater than the stored one");
inline const Error kErrTrustPrev = NewError("trust: prev doesn't match the stored doc");
inline const Error kErrTrustNotBefore = NewError("trust: not_before hasn't passed");

// The largest trust-document envelope, in bytes.
inline constexpr size_t kTrustDocLimit = 4'194'304;

// A key entry of trust documents, root rollovers and home records.
struct TrustKey {
  std::string kid;
  std::string alg;
  std::string pub;
  std::string not_after;  // RFC 3339; only ControllerKey reads it
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"not_after"};

  // The key: pub is strict base64url, the key validates and recomputes to kid.
  Result<protocol::PublicKey> PublicKey() const;
  bool operator==(const TrustKey&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrustKey, (), (kid, alg, pub, not_after))

// Builds a key entry; the zero Time leaves not_after empty.
TrustKey TrustKeyOf(std::string_view alg, std::span<const uint8_t> raw, Time notAfter);

struct TrustController {
  std::string id;
  std::vector<std::string> urls;
  std::optional<std::string> tls_spki;
  std::vector<TrustKey> keys;
  bool operator==(const TrustController&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrustController, (), (id, urls, tls_spki, keys))

struct TrustCA {
  std::string ca_sha;
  std::string state;
  bool operator==(const TrustCA&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrustCA, (), (ca_sha, state))

// The body of a "trust" envelope, signed by the key in its own anchor.
struct TrustDoc {
  int64_t pv = 0;
  std::string org;
  std::string handle;
  std::string display_name;
  int64_t epoch = 0;
  std::optional<std::string> prev;  // EnvelopeHash of the document this follows
  TrustKey anchor;
  std::optional<TrustKey> anchor_next;
  TrustController controller;
  std::vector<TrustCA> cas;
  std::vector<TrustCA> admitted_unregistered;
  std::string not_before;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"handle", "display_name",
                                                                  "admitted_unregistered"};

  // The ca_sha values of cas, and of admitted_unregistered.
  std::set<std::string> OwnCAs() const;
  std::set<std::string> Unregistered() const;
  // The controller key with that id, still in use at now; else kErrUnauthenticated.
  Result<protocol::PublicKey> ControllerKey(std::string_view kid, Time now) const;
  bool operator==(const TrustDoc&) const = default;
};
BOOST_DESCRIBE_STRUCT(TrustDoc, (),
                      (pv, org, handle, display_name, epoch, prev, anchor, anchor_next, controller,
                       cas, admitted_unregistered, not_before))

struct ParsedTrustDoc {
  Envelope env;
  TrustDoc doc;
};

// Reads a trust-document envelope and its body; checks no signature.
Result<ParsedTrustDoc> ParseTrustDoc(std::string_view raw);

struct TrustEvaluation;

// One party's pinned view of one org.
struct TrustState {
  std::string org;            // empty: any org, filled from the first document
  std::string pinned_anchor;  // the kid the next document must be signed by
  std::optional<TrustDoc> current;
  Bytes current_raw;  // the exact envelope bytes of current
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"current", "current_raw"};

  // Takes a new document if it passes every rule; on error the caller's state
  // stands as it was and nothing is returned.
  Result<TrustEvaluation> Evaluate(std::string_view raw, Time now) const;
};
BOOST_DESCRIBE_STRUCT(TrustState, (), (org, pinned_anchor, current, current_raw))

struct TrustEvaluation {
  TrustState state;
  TrustDoc doc;
};

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::TrustDoc);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::TrustState);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::TrustDoc);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::TrustKey);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::TrustState);
