#include "control/config.h"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <string>

#include "base/json.h"
#include "base/json_impl.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::control::Config);

namespace korvel::control {
namespace config {

template <class T>
void Canon(boost::json::value& v);

// Rewrites an object meant for the described record T so that every member
// that names one of T's keys (exactly or up to letter case, FoldedMember)
// stands under the key itself, once, and nothing else remains; then does
// the same inside each kept value. The strict decoder then reads the result
// as it is.
template <class T>
void CanonRecord(boost::json::value& v) {
  if (!v.is_object()) return;  // the decoder reports the type error
  boost::json::object& in = v.get_object();
  constexpr size_t n = boost::mp11::mp_size<json::detail::Members<T>>::value;
  std::array<std::string_view, n> names{};
  std::array<boost::json::value*, n> chosen{};
  {
    size_t i = 0;
    boost::mp11::mp_for_each<json::detail::Members<T>>([&](auto d) {
      using D = decltype(d);
      names[i] = json::detail::KeyOf<json::detail::Owner<D>>(D::name);
      chosen[i] = json::FoldedMember(in, names[i]);
      ++i;
    });
  }
  // Built on the parsed value's own storage, so values move rather than
  // copy, except one that two keys differing only in case both take.
  boost::json::object out(v.storage());
  out.reserve(n);
  size_t i = 0;
  boost::mp11::mp_for_each<json::detail::Members<T>>([&](auto d) {
    using D = decltype(d);
    using Field = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    size_t at = i++;
    if (!chosen[at]) return;
    const bool shared = std::count(chosen.begin(), chosen.end(), chosen[at]) > 1;
    boost::json::value kept =
        shared ? boost::json::value(*chosen[at], v.storage()) : std::move(*chosen[at]);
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
