// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "releasemanifest/manifest.h"
#include "releasemanifest/rings.h"
#include "releasemanifest/sitenode.h"

KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::releasemanifest::Manifest);
KORVEL_JSON_INSTANTIATE(Unmarshal, korvel::releasemanifest::Rings);
KORVEL_JSON_INSTANTIATE(UnmarshalStrict, korvel::releasemanifest::FileEntry);
KORVEL_JSON_INSTANTIATE(UnmarshalStrict, korvel::releasemanifest::HostFile);
KORVEL_JSON_INSTANTIATE(UnmarshalStrict, korvel::releasemanifest::Ladder);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::releasemanifest::Ladder);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::releasemanifest::FileEntry);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::releasemanifest::HostFile);
