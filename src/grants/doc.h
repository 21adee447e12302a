// Grant documents and the chain rule. A grant is a chain of signed "grant"
// envelopes (offer, accept, refreshes, one revoke) that each of the two orgs
// keeps; every document passes Next before either side records it, and the
// texts of Next's refusals travel to the peer, which reads two of them
// ("isn't higher than the last held" and "prev doesn't match the last doc
// held (seq N)"). Everything here is pure and safe from any thread.
#pragma once

#include <fmt/format.h>

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/grant_doc_kind.h"
#include "base/grant_state.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "grants/errors.h"
#include "protocol/envelope.h"

namespace korvel::grants {

// Envelopes and their bodies are read up to this many bytes.
inline constexpr size_t kDocLimit = 65536;
// A grant's lifetime bounds, and how far ahead a document may reach.
inline constexpr std::chrono::hours kMinTTL{1};
inline constexpr std::chrono::hours kMaxTTL{720};
inline constexpr std::chrono::hours kReachLimit{721};
// The only grantee group of every new offer: the partner picks its tags.
inline constexpr std::string_view kPartnerPicks = "korvel:partner-picks";

inline constexpr std::string_view kNotHigher = "isn't higher than the last held";
inline constexpr std::string_view kPrevMismatch = "prev doesn't match the last doc held";
inline constexpr std::string_view kNATRefusal =
    "a grant can't name NAT resources (decision 164, made permanent by decision 231): a NAT "
    "resource is org-internal for good, IPv6 or IPv4, and cross-org access needs a real cert on "
    "the device itself; share an enrolled server on that network instead (decision 137), or use "
    "JIT tech access";

struct Resources {
  std::vector<std::string> devices;
  std::vector<std::string> groups;
  std::vector<std::string> nat;
  static constexpr std::array<std::string_view, 3> kJsonOmitEmpty{"devices", "groups", "nat"};
  bool operator==(const Resources&) const = default;
  // True when devices, groups and nat are all empty.
  bool Empty() const { return devices.empty() && groups.empty() && nat.empty(); }
};
BOOST_DESCRIBE_STRUCT(Resources, (), (devices, groups, nat))

struct Port {
  std::string port;
  std::string proto;  // "tcp", "udp", "icmp" or "any"
  bool operator==(const Port&) const = default;
};
BOOST_DESCRIBE_STRUCT(Port, (), (port, proto))

// "{Port:<port> Proto:<proto>}", as the offer's refusal prints a port.
std::string PortText(const Port& p);

struct Name {
  std::string label;
  std::vector<std::string> aaaa;
  std::string state;  // "gated" or "public"
  bool operator==(const Name&) const = default;
};
BOOST_DESCRIBE_STRUCT(Name, (), (label, aaaa, state))

struct Endpoint {
  std::string kind;  // "fedlighthouse"
  std::string vpn_addr;
  std::vector<std::string> underlay;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"underlay"};
  bool operator==(const Endpoint&) const = default;
};
BOOST_DESCRIBE_STRUCT(Endpoint, (), (kind, vpn_addr, underlay))

// One grant document; members in wire order.
struct Doc {
  int64_t pv = 0;
  std::string kind;  // a GrantDocKind's text, as sent (Parsed::Kind is its value)
  std::string id;
  int64_t seq = 0;
  std::optional<std::string> prev;  // null on the offer
  std::string author;
  std::string grantor;
  std::string grantee;
  std::string grantor_zone;
  Resources resources;
  std::vector<std::string> grantee_groups;
  std::vector<Port> ports;
  std::vector<Name> names;
  std::string not_after;
  std::string ends_at;
  std::string ca_sha;
  std::vector<Endpoint> endpoints;
  std::vector<std::string> urls;
  std::string visibility;
  std::string ts;

  static constexpr std::array<std::string_view, 7> kJsonOmitEmpty{
      "grantor_zone", "names", "ends_at", "ca_sha", "endpoints", "urls", "visibility"};
  bool operator==(const Doc&) const = default;
};
BOOST_DESCRIBE_STRUCT(Doc, (),
                      (pv, kind, id, seq, prev, author, grantor, grantee, grantor_zone, resources,
                       grantee_groups, ports, names, not_after, ends_at, ca_sha, endpoints, urls,
                       visibility, ts))

// The kind a document's text names; none for any other text, which the
// chain rule refuses in its turn ("kind %q" once the chain's own checks pass).
std::optional<GrantDocKind> DocKind(std::string_view kind);

// One parsed document: the decoded record, its kind as read there, the body
// bytes, their hash (the next document's prev), the parsed envelope and the
// envelope bytes as given.
struct Parsed {
  grants::Doc Doc;
  std::optional<GrantDocKind> Kind;
  Bytes Body;
  std::string Hash;
  protocol::Envelope Env;
  Bytes Raw;
};

// One org's view of a grant's chain.
struct Chain {
  GrantState State{};
  int64_t Seq = 0;
  std::string LastHash;
  grants::Doc Offer;
};

// The terms text: {"G","E","R","GG","P","End"}; two documents have the same
// terms when these texts are equal byte for byte.
std::string Terms(const Doc& d);
// ends_at as a time, or none when empty or not RFC 3339.
std::optional<Time> Ends(const Doc& d);
// ends_at when it is set, parses and lies before t; else t.
Time CapNotAfter(const Doc& d, Time t);
// True for "grt_" and 26 upper-case Crockford base32 characters.
bool GrantIDOK(std::string_view id);

// Form checks only, never the signature: "grants: not a grant envelope"
// (over kDocLimit or another purpose), the envelope body's and the strict
// decoder's errors unchanged, "grants: pv", "grants: id isn't a grant id
// (grt_ and 26 base32 characters)".
Result<Parsed> Parse(std::span<const uint8_t> envelope);
inline Result<Parsed> Parse(std::string_view envelope) { return Parse(AsBytes(envelope)); }

// A grant's lifetime from the offer verb's --ttl: zero for "", "Nd" as N
// days, else a duration such as "336h"; 1 h to 720 h.
Result<Duration> ParseTTL(std::string_view text);

// "grants: doc refused: <text>", wrapping kErrDocRefused.
Error chainRefusal(std::string text);
template <class... A>
Error chainErr(fmt::format_string<A...> f, A&&... args) {
  return chainRefusal(fmt::format(f, std::forward<A>(args)...));
}

// The chain after document d (hash in d.Hash) on the held chain (none for
// an unknown id) at time now, or a chain refusal.
Result<Chain> Next(const std::optional<Chain>& held, const Parsed& d, Time now);

// The peer's held sequence in a "prev doesn't match the last doc held (seq
// N)" refusal text; 0 when the text doesn't carry it.
int64_t HeldSeqOf(std::string_view refusal);

// A document's time text: UTC to the whole second with "Z".
std::string DocTime(Time t);

}  // namespace korvel::grants

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::grants::Doc);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::grants::Port>);
