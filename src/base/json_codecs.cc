// The JSON codecs of this folder's records, each compiled once here; their
// headers declare them extern, so the units that call them compile none.
#include "base/ids_json.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/role.h"

// Compiles the bodies of the JSON codec templates for a fixed list of types, so that calls in
// other units have something to link to. Each line is an explicit instantiation of one entry point
// for one exact type, and the same pair twice in this file would not compile. A type declared
// extern but compiled nowhere fails only at link time.
KORVEL_JSON_INSTANTIATE(Unmarshal, std::map<std::string, korvel::json::RawJson, std::less<void>>);
KORVEL_JSON_INSTANTIATE(Marshal, std::optional<korvel::OrgID>);
KORVEL_JSON_INSTANTIATE(Marshal, bool);
KORVEL_JSON_INSTANTIATE(Marshal, boost::json::value);
KORVEL_JSON_INSTANTIATE(Marshal, std::map<std::string, boost::json::value>);
KORVEL_JSON_INSTANTIATE(Marshal, std::map<std::string, korvel::json::RawJson, std::less<void>>);
KORVEL_JSON_INSTANTIATE(Marshal, std::map<std::string, std::string>);
KORVEL_JSON_INSTANTIATE(Marshal, std::string);
KORVEL_JSON_INSTANTIATE(Marshal, std::string_view);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<unsigned char>);
KORVEL_JSON_INSTANTIATE(Write, boost::json::value);

KORVEL_JSON_INSTANTIATE(Marshal, std::map<std::string, std::vector<std::string>>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::json::RawJson>);
// The innermost vectors are bytes, so this writes arrays of arrays of base64 strings, not of
// numbers.
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<std::vector<std::vector<unsigned char>>>);

KORVEL_JSON_INSTANTIATE(Marshal, korvel::json::RawJson);
KORVEL_JSON_INSTANTIATE(Marshal, long);
KORVEL_JSON_INSTANTIATE(Marshal, std::map<std::string, long>);

KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<unsigned char>);
KORVEL_JSON_INSTANTIATE(Marshal, korvel::Time);
KORVEL_JSON_INSTANTIATE(Marshal, std::map<std::string, int>);
KORVEL_JSON_INSTANTIATE(Marshal, std::map<std::string, std::vector<korvel::IPAddr>>);
KORVEL_JSON_INSTANTIATE(Marshal, std::optional<int>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<int>);

KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::Role>);

KORVEL_JSON_INSTANTIATE(Unmarshal, std::map<std::string, std::vector<std::string>>);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::string);
// Decodes with no source text at hand, so each element's text is re-written compactly, not copied
// verbatim.
KORVEL_JSON_INSTANTIATE(FromValue, std::vector<korvel::json::RawJson>);
// The comparator is part of the type, so the std::less<void> map above does not cover this one.
KORVEL_JSON_INSTANTIATE(Marshal, std::map<std::string, korvel::json::RawJson>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<long>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<std::string>);
// A JSON null empties the optional, whereas the plain vector below keeps its old contents on null.
KORVEL_JSON_INSTANTIATE(Unmarshal, std::optional<std::vector<std::string>>);
KORVEL_JSON_INSTANTIATE(Unmarshal, long);
KORVEL_JSON_INSTANTIATE(Unmarshal, std::vector<std::string>);
KORVEL_JSON_INSTANTIATE(Marshal, std::vector<korvel::IPPrefix>);
// A null member still gets its key, with empty text: {"a":null} stores "a" with "", which Marshal
// writes back as null.
KORVEL_JSON_INSTANTIATE(Unmarshal, std::map<std::string, korvel::json::RawJson>);
