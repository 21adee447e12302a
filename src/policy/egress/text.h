// Small text forms of the egress rules and the predecessor import: loosely
// typed lists of names, the predecessor's certificate fingerprint, template
// filling and the bracketed list forms of messages. Pure functions: safe
// from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::policy::egress {

// A loosely typed list: absent, a list of texts, a text holding a JSON array,
// or any JSON value (a list of values, or a string holding a JSON array).
using ListValue =
    std::variant<std::monostate, std::vector<std::string>, std::string, boost::json::value>;

// The list as texts: texts unchanged; numbers in their shortest form
// (exponent form from one million up or below 0.0001: 1e+06); true/false as
// words; null as <nil>; nested lists and objects as compact JSON. Anything
// else, and a text that is not a JSON array, gives an empty list.
std::vector<std::string> ParseList(const ListValue& v);

// 32 lower-case hex digits: SHA-256 of the PEM text with every white-space
// character removed, cut to its first 16 bytes.
std::string V0CanonicalCertFP(std::string_view pem);

// 32 lower-case hex digits: SHA-256 of the X25519 host key's PEM (the
// engine's public-key block) with white space trimmed at both ends, cut to
// its first 16 bytes; empty when the key is not 32 bytes.
std::string V0PubkeyFP(std::span<const uint8_t> host_pub);

// The template with every "{key}" replaced by the key's value.
std::string Fill(std::string_view tmpl, const std::map<std::string, std::string>& values);

// "['a', 'b']" and "('a', 'b')"; one element gives ('a').
std::string pyList(const std::vector<std::string>& items);
std::string pyTupleStr(const std::vector<std::string>& items);

namespace detail {
// The text without leading and trailing white space (Unicode White_Space).
std::string_view TrimSpace(std::string_view s);
}  // namespace detail

}  // namespace korvel::policy::egress
