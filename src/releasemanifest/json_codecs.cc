// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/json_impl.h"
#include "releasemanifest/manifest.h"
#include "releasemanifest/rings.h"
#include "releasemanifest/sitenode.h"

template korvel::Status korvel::json::Unmarshal(std::string_view,
                                                korvel::releasemanifest::Manifest*);
template korvel::Status korvel::json::Unmarshal(std::string_view, korvel::releasemanifest::Rings*);
template korvel::Status korvel::json::UnmarshalStrict(std::string_view,
                                                      korvel::releasemanifest::FileEntry*);
template korvel::Status korvel::json::UnmarshalStrict(std::string_view,
                                                      korvel::releasemanifest::HostFile*);
template korvel::Status korvel::json::UnmarshalStrict(std::string_view,
                                                      korvel::releasemanifest::Ladder*);
template std::string korvel::json::Marshal(korvel::releasemanifest::Ladder const&);
