// Every statement of the query set in one list, so that one test can
// PREPARE each against the migrated schema and compare what the server
// describes with the descriptor's C++ types. The list is written at build
// time from the descriptors of the query files (statement_list.cmake); no
// statement is listed by hand. Constant data; safe from any thread.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/db/id_codec.h"
#include "store/db/statement.h"
#include "store/record.h"
#include "store/value.h"

namespace korvel::store::db {

// The family of a C++ value as the codecs of store/value.h send and read
// it; std::optional<T> is T's family. kOther is a type the list does not
// know (a codec added by query code), whose server type goes unchecked.
enum class ValueFamily : uint8_t {
  kOther,
  kText,
  kBytes,
  kBool,
  kInt,
  kFloat,
  kTime,
  kDate,
  kJson,
  kAddr,  // IPAddr and IPPrefix
  kTextList,
  kPrefixList,
  kIntList,
};

template <class T>
inline constexpr bool kIsID = false;
template <bool (*Form)(std::string_view)>
inline constexpr bool kIsID<ids::ID<Form>> = true;
template <class Id>
inline constexpr bool kIsID<EmptyIfNone<Id>> = true;
template <class Id>
inline constexpr bool kIsID<ids::Named<Id>> = true;

template <class T>
struct FamilyOf {
  static constexpr ValueFamily value = [] {
    if constexpr (std::is_same_v<T, std::string> || kIsID<T>)
      return ValueFamily::kText;
    else if constexpr (std::is_same_v<T, Bytes>)
      return ValueFamily::kBytes;
    else if constexpr (std::is_same_v<T, bool>)
      return ValueFamily::kBool;
    else if constexpr (std::is_integral_v<T>)
      return ValueFamily::kInt;
    else if constexpr (std::is_floating_point_v<T>)
      return ValueFamily::kFloat;
    else if constexpr (std::is_same_v<T, Time>)
      return ValueFamily::kTime;
    else if constexpr (std::is_same_v<T, Date>)
      return ValueFamily::kDate;
    else if constexpr (std::is_same_v<T, json::RawJson>)
      return ValueFamily::kJson;
    else if constexpr (std::is_same_v<T, IPAddr> || std::is_same_v<T, IPPrefix>)
      return ValueFamily::kAddr;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
      return ValueFamily::kTextList;
    else if constexpr (std::is_same_v<T, std::vector<IPPrefix>>)
      return ValueFamily::kPrefixList;
    else if constexpr (std::is_same_v<T, std::vector<int64_t>> ||
                       std::is_same_v<T, std::vector<int32_t>>)
      return ValueFamily::kIntList;
    else
      return ValueFamily::kOther;
  }();
};
template <class T>
struct FamilyOf<std::optional<T>> : FamilyOf<T> {};

// The number of values a type stands for in a statement: a record's
// fields, one for a single value, none for NoArgs or an Exec's row.
template <class T>
constexpr int FieldsOf() {
  if constexpr (std::is_void_v<T> || std::same_as<T, NoArgs>) {
    return 0;
  } else if constexpr (Record<T>) {
    return static_cast<int>(FieldCountOf<T>());
  } else {
    return 1;
  }
}

// One family per value the type stands for.
template <class T>
constexpr std::array<ValueFamily, FieldsOf<T>()> FamiliesOf() {
  std::array<ValueFamily, FieldsOf<T>()> out{};
  if constexpr (FieldsOf<T>() == 0) {
    return out;
  } else if constexpr (Record<T>) {
    size_t i = 0;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto m) {
          out[i++] = FamilyOf<std::remove_cvref_t<decltype(std::declval<T&>().*m.pointer)>>::value;
        });
    return out;
  } else {
    out[0] = FamilyOf<T>::value;
    return out;
  }
}
template <class T>
inline constexpr auto kFamiliesOf = FamiliesOf<T>();

// One statement of the list: its name, its whole text, and one family per
// parameter ($1 first) and per result column.
struct NamedStatement {
  std::string_view name;
  std::string_view text;
  StatementKind kind;
  std::span<const ValueFamily> params;
  std::span<const ValueFamily> columns;
};

template <StatementKind K, class R, class A>
constexpr NamedStatement Describe(const Statement<K, R, A>& s) {
  return {s.name, s.text, K, kFamiliesOf<A>, kFamiliesOf<R>};
}

std::span<const NamedStatement> AllStatements();

}  // namespace korvel::store::db
