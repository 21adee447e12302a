// Device documents: the record inside a "doc" envelope, its content
// fingerprint, how a machine opens and checks one, the machine's per-kind
// generation memory that refuses rollbacks, the restart decision for a new
// configuration, and the node and tech document contents. Pure functions;
// a DocState has no lock of its own (its owner guards it).
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/keys.h"

namespace korvel::protocol {

inline const Error kErrDocFingerprint =
    NewError("protocol: doc fingerprint doesn't match its content");
inline const Error kErrDocRollback =
    NewError("protocol: doc generation not greater than the last applied (anti-rollback)");

// One document for one machine, the body of a "doc" envelope.
struct Doc {
  int64_t pv = 0;
  std::string kind;
  std::string org;
  std::string dev;
  int64_t gen = 0;
  std::string fp;  // ContentFP of the content
  std::string issued_at;
  std::string media;
  std::string content;  // base64url
  std::string apply;    // "" or "restart"
  std::vector<json::RawJson> proofs;
  int64_t partner_ttl_s = 0;
  std::vector<std::string> crit;
  int64_t placement = 0;

  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{
      "apply", "proofs", "partner_ttl_s", "crit", "placement"};
  bool operator==(const Doc&) const = default;
};
BOOST_DESCRIBE_STRUCT(Doc, (),
                      (pv, kind, org, dev, gen, fp, issued_at, media, content, apply, proofs,
                       partner_ttl_s, crit, placement))

// Lower-case hex SHA-256 of a document's content.
std::string ContentFP(std::span<const uint8_t> content);
inline std::string ContentFP(std::string_view content) { return ContentFP(AsBytes(content)); }

struct OpenedDoc {
  Bytes content;
  protocol::Doc doc;
};

// Opens one "doc" envelope with a key found by lookup: form, purpose,
// signature, strict body, content coding and fingerprint, in that order.
Result<OpenedDoc> OpenDoc(std::string_view raw, const KeyLookup& lookup);

// A machine's memory of applied generations under one trust epoch.
struct DocState {
  int64_t epoch = 0;
  std::optional<std::map<std::string, int64_t>> gens;

  // Refuses a document whose generation is not above the one applied for its
  // kind under the same epoch; under another epoch anything goes.
  Status Check(int64_t epoch, const Doc& d) const;
  // Records the document's generation, starting afresh under a new epoch.
  void Commit(int64_t epoch, const Doc& d);
  bool operator==(const DocState&) const = default;
};
BOOST_DESCRIBE_STRUCT(DocState, (), (epoch, gens))

// "restart" unless the two CA lists hold the same multiset; else "".
std::string ApplyFor(std::vector<std::string> old_cas, std::vector<std::string> new_cas);

// The content of a "node" document: what a site node runs.
struct NodeDoc {
  int64_t v = 0;
  std::string image;
  bool operator==(const NodeDoc&) const = default;
};
BOOST_DESCRIBE_STRUCT(NodeDoc, (), (v, image))

// Decodes the first JSON value of content, refusing members other than v
// and image; then v must be 1 and image a digest.
Result<NodeDoc> ParseNodeDoc(std::string_view content);

// True iff text is "sha256:" and 64 lower-case hex digits.
bool ValidImageDigest(std::string_view text);

// The content of a "tech" document: what a tech's computer gets from a mint.
struct TechBundle {
  std::string tech_mint;
  std::string cert;
  std::string config;
  json::RawJson names;
  std::string not_after;  // RFC 3339, UTC
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"names"};
  bool operator==(const TechBundle&) const = default;
};
BOOST_DESCRIBE_STRUCT(TechBundle, (), (tech_mint, cert, config, names, not_after))

}  // namespace korvel::protocol

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::Doc);
KORVEL_JSON_EXTERN(FromValue, korvel::protocol::NodeDoc);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::Doc);
KORVEL_JSON_EXTERN(Marshal, korvel::protocol::NodeDoc);
KORVEL_JSON_EXTERN(Unmarshal, korvel::protocol::TechBundle);
