// The kind of a signed document a machine is sent as a value: the texts of
// a document body's "kind", of the documents' kind column and of the
// checks' "have" record, read once where a body or record is read (an
// unknown text is an error there) and written back as the same text
// wherever the document goes out. Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// What a document holds: the machine's certificate, its engine config, the
// org's names, its NAT64 map, its packet filter, its TLS chain, a splash
// host's TLS chains, a tech certificate, an edge node's or an edge
// instance's placement.
enum class DocKind : uint8_t {
  kCert,
  kConfig,
  kNames,
  kNat64,
  kNft,
  kTls,
  kSplashTls,
  kTech,
  kNode,
  kPlacement,
};

inline const Error kErrUnknownDocKind = NewError("unknown doc kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<DocKind> {
  static constexpr auto kList =
      std::to_array<EnumText<DocKind>>({{DocKind::kCert, "cert"},
                                        {DocKind::kConfig, "config"},
                                        {DocKind::kNames, "names"},
                                        {DocKind::kNat64, "nat64"},
                                        {DocKind::kNft, "nft"},
                                        {DocKind::kTls, "tls"},
                                        {DocKind::kSplashTls, "splash-tls"},
                                        {DocKind::kTech, "tech"},
                                        {DocKind::kNode, "node"},
                                        {DocKind::kPlacement, "placement"}});
  static const Error& Unknown() { return kErrUnknownDocKind; }
};

}  // namespace korvel
