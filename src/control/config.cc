#include "control/config.h"

#include <array>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"

namespace korvel::control {
namespace config {

template <class T>
void Canon(boost::json::value& v);

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The keys of T, lower-cased, each to the indexes of the fields it folds to
// (one, unless two keys differ only in case). Built once per record type.
template <class T>
const std::unordered_map<std::string, std::vector<size_t>>& FoldedKeys() {
  static const auto keys = [] {
    std::unordered_map<std::string, std::vector<size_t>> m;
    size_t i = 0;
    boost::mp11::mp_for_each<json::detail::Members<T>>([&](auto d) {
      using D = decltype(d);
      std::string k(json::detail::KeyOf<json::detail::Owner<D>>(D::name));
      for (char& c : k) c = Lower(c);
      m[k].push_back(i++);
    });
    return m;
  }();
  return keys;
}

// Rewrites an object meant for the described record T so that every member
// that names one of T's keys (exactly or up to letter case) stands under the
// key itself, once, and nothing else remains; then does the same inside each
// kept value. The strict decoder then reads the result as it is. One pass
// over the members, each looked up by its lower-cased name.
template <class T>
void CanonRecord(boost::json::value& v) {
  if (!v.is_object()) return;  // the decoder reports the type error
  boost::json::object& in = v.get_object();
  constexpr size_t n = boost::mp11::mp_size<json::detail::Members<T>>::value;
  std::array<boost::json::value*, n> exact{}, folded{};
  std::array<bool, n> shared{};  // the member may be chosen by another field too
  const auto& keys = FoldedKeys<T>();
  std::array<std::string_view, n> names{};
  {
    size_t i = 0;
    boost::mp11::mp_for_each<json::detail::Members<T>>([&](auto d) {
      using D = decltype(d);
      names[i++] = json::detail::KeyOf<json::detail::Owner<D>>(D::name);
    });
  }
  std::string lower;
  for (auto& kv : in) {  // in member order: the later of a spelling class wins
    lower.assign(kv.key());
    for (char& c : lower) c = Lower(c);
    auto it = keys.find(lower);
    if (it == keys.end()) continue;
    for (size_t i : it->second) {
      (kv.key() == names[i] ? exact : folded)[i] = &kv.value();
      shared[i] = it->second.size() > 1;
    }
  }
  // Built on the parsed value's own storage, so values move rather than copy.
  boost::json::object out(v.storage());
  out.reserve(n);
  size_t i = 0;
  boost::mp11::mp_for_each<json::detail::Members<T>>([&](auto d) {
    using D = decltype(d);
    using Field = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    size_t at = i++;
    boost::json::value* chosen = exact[at] ? exact[at] : folded[at];
    if (!chosen) return;
    boost::json::value kept =
        shared[at] ? boost::json::value(*chosen, v.storage()) : std::move(*chosen);
    Canon<Field>(kept);
    out[names[at]] = std::move(kept);
  });
  v = std::move(out);
}

template <class T>
void Canon(boost::json::value& v) {
  if constexpr (json::detail::Optional<T>) {
    Canon<typename T::value_type>(v);
  } else if constexpr (json::detail::Vector<T>) {
    if (v.is_array())
      for (auto& e : v.get_array()) Canon<typename T::value_type>(e);
  } else if constexpr (json::detail::Described<T>) {
    CanonRecord<T>(v);
  }
}

}  // namespace config

Result<Config> DecodeConfig(std::string_view text) {
  Result<boost::json::value> v = json::Parse(text);
  if (!v) return Fail(v.error());
  config::Canon<Config>(*v);
  Config c;
  if (Status st = json::FromValue(*v, &c); !st) return Fail(st.error());
  return c;
}

}  // namespace korvel::control
