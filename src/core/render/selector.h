// The decoding of stored render inputs, beside the renderer and below the
// folders that read them: a firewall rule's target selector, decoded
// strictly, and every other stored JSON input, decoded leniently. Every
// failure wraps kErrRenderInput ("render input doesn't decode"), so a
// caller tells a bad stored row from a store failure. Pure functions; safe
// from any thread.
#pragma once

#include <boost/describe.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvel::core {

// A firewall rule's target selector; the only members it may hold.
struct RuleSelector {
  std::vector<std::string> groups;
  std::vector<std::string> devices;
  std::vector<std::string> kinds;
  bool operator==(const RuleSelector&) const = default;
};
BOOST_DESCRIBE_STRUCT(RuleSelector, (), (groups, devices, kinds))

// The selector in raw (white space around it ignored; null, empty or blank
// selects nothing in particular). Only the first JSON value is read, and
// only groups, devices and kinds may appear in it: anything else fails
// "render input doesn't decode: <decoder error>" with an empty selector.
Result<RuleSelector> DecodeSelector(std::string_view raw);

// Decodes raw (white space around it ignored) into *dst under the lenient
// rules (unknown members ignored); blank input leaves *dst as it was. A
// failure is "render input doesn't decode: <decoder error>".
// decodeInputWith runs the decoder given on the trimmed text.
Status decodeInputWith(std::string_view raw, const std::function<Status(std::string_view)>& decode);
template <class T>
Status decodeInput(std::string_view raw, T* dst) {
  return decodeInputWith(raw, [dst](std::string_view text) { return json::Unmarshal(text, dst); });
}

}  // namespace korvel::core

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(FromValue, korvel::core::RuleSelector);
