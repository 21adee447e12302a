#include "adminclient/wire.h"

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "protocol/envelope.h"

namespace korvel::adminclient {

namespace wire {

// The parsed value under name, or none when it is missing or not JSON.
std::optional<boost::json::value> parsed(const Args& a, std::string_view name) {
  auto it = a.find(name);
  if (it == a.end()) return std::nullopt;
  Result<boost::json::value> v = json::Parse(it->second.text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// v in the JSON form: an object is a map, so its members go in ascending
// byte order of their names whatever order they were added in.
void writeSorted(json::Writer& w, const boost::json::value& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const boost::json::value*>> members;
    for (const auto& m : v.as_object()) members.emplace_back(m.key(), &m.value());
    std::ranges::sort(members, {}, [](const auto& m) { return m.first; });
    w.BeginObject();
    for (const auto& [k, mv] : members) {
      w.Key(k);
      writeSorted(w, *mv);
    }
    w.EndObject();
  } else if (v.is_array()) {
    w.BeginArray();
    for (const boost::json::value& e : v.as_array()) writeSorted(w, e);
    w.EndArray();
  } else {
    json::Write(w, v);
  }
}

}  // namespace wire

std::string Str(const Args& a, std::string_view name) {
  std::optional<boost::json::value> v = wire::parsed(a, name);
  if (!v || !v->is_string()) return "";
  return std::string(v->as_string());
}

int64_t Int(const Args& a, std::string_view name) {
  std::optional<boost::json::value> v = wire::parsed(a, name);
  if (!v) return 0;
  // Only an integer literal counts: "3.0" and "1e3" are no integers.
  if (v->is_int64()) return v->as_int64();
  return 0;
}

bool Bool(const Args& a, std::string_view name) {
  std::optional<boost::json::value> v = wire::parsed(a, name);
  return v && v->is_bool() && v->as_bool();
}

std::vector<std::string> List(const Args& a, std::string_view name) {
  std::vector<std::string> out;
  std::optional<boost::json::value> v = wire::parsed(a, name);
  if (v && v->is_array()) {
    bool all_strings = true;
    for (const boost::json::value& e : v->as_array()) {
      if (!e.is_string()) {
        all_strings = false;
        break;
      }
      out.emplace_back(e.as_string());
    }
    if (all_strings) return out;
    out.clear();
  }
  std::string s = Str(a, name);
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool Has(const Args& a, std::string_view name) { return a.contains(name); }

Args ArgsOf(const std::map<std::string, boost::json::value, std::less<>>& values) {
  Args out;
  for (const auto& [name, v] : values) {
    json::Writer w;
    wire::writeSorted(w, v);
    out[name] = json::RawJson{w.Take()};
  }
  return out;
}

std::string ArgsHash(const Args& a) { return protocol::BodyHash(json::Marshal(a)); }

}  // namespace korvel::adminclient
