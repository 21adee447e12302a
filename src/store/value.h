// Values crossing the PostgreSQL wire: statement parameters (Param, sent in
// text form and typed by the server, bytea in binary) and result fields
// (Field, always in binary form), with one codec per C++ type. Pure values;
// safe to share between threads.
//
// Supported types, for parameters and results alike: std::string, Bytes
// (bytea), bool, integers (int2/int4/int8), double, Time (timestamptz),
// Date, Interval, json::RawJson (json/jsonb passed through as text), IPAddr
// (inet), IPPrefix (cidr, or inet with a prefix length),
// std::vector<std::string> (text[]), std::vector<IPPrefix> (cidr[]/inet[]),
// integer vectors, and std::optional<T> of any of them (absent is NULL).
// Query code may add a type by specialising PgCodec<T>.
//
// Decoding writes straight into the destination from the result's bytes:
// a string or list already held there keeps its storage, and no
// intermediate copy is made per field, because a read of many rows spends
// most of its time here.
#pragma once

#include <boost/describe.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace korvel::store {

// Type OIDs the codecs know.
namespace oid {
inline constexpr uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21,
                          kInt4 = 23, kText = 25, kOid = 26, kJson = 114, kCidr = 650,
                          kCidrArray = 651, kFloat4 = 700, kFloat8 = 701, kUnknown = 705,
                          kInet = 869, kBoolArray = 1000, kInt2Array = 1005, kInt4Array = 1007,
                          kTextArray = 1009, kVarcharArray = 1015, kInt8Array = 1016,
                          kInetArray = 1041, kBpchar = 1042, kVarchar = 1043, kDate = 1082,
                          kTimestamp = 1114, kTimestamptz = 1184, kInterval = 1186, kNumeric = 1700,
                          kVoid = 2278, kUuid = 2950, kJsonb = 3802;
}  // namespace oid

// A calendar date with a presence flag: NULL reads as not Valid, and a
// Date that is not Valid is sent as NULL. JSON: "2006-01-02" or null.
struct Date {
  std::chrono::sys_days Day{};
  bool Valid = false;

  static Date Of(int year, unsigned month, unsigned day);
  std::string String() const;  // "2006-01-02"; empty when not Valid
  bool operator==(const Date&) const = default;
};
void JsonWrite(json::Writer& w, const Date& d);
Status JsonRead(const boost::json::value& v, Date& d);

// A PostgreSQL interval as the server keeps it: months, days and
// microseconds are separate because a month or a day has no fixed length.
struct Interval {
  int64_t microseconds = 0;
  int32_t days = 0;
  int32_t months = 0;
  bool operator==(const Interval&) const = default;
};
BOOST_DESCRIBE_STRUCT(Interval, (), (microseconds, days, months))

// One statement parameter: NULL, text (typed by the server from the
// statement) or binary with an explicit type.
class Param;

template <class T>
struct PgCodec;  // Encode(const T&, Param&) and/or Decode(const Field&, T*)

template <class T>
concept PgEncodable = requires(const T& v, Param& p) {
  PgCodec<T>::Encode(v, p);
};

class Param {
 public:
  Param() = default;  // NULL
  Param(std::nullopt_t) {}
  Param(std::nullptr_t) {}
  Param(const char* s) { SetText(s); }
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Param> && PgEncodable<std::remove_cvref_t<T>>)
      Param(const T& v) {
    PgCodec<std::remove_cvref_t<T>>::Encode(v, *this);
  }

  void SetNull() { null_ = true, data_.clear(), binary_ = false, oid_ = 0; }
  void SetText(std::string_view s) {
    null_ = false, data_ = std::string(s), binary_ = false, oid_ = 0;
  }
  void SetBinary(uint32_t type, std::string_view b) {
    null_ = false, data_ = std::string(b), binary_ = true, oid_ = type;
  }

  bool null() const { return null_; }
  const std::string& data() const { return data_; }
  bool binary() const { return binary_; }
  uint32_t type() const { return oid_; }  // 0: the server infers it
  bool operator==(const Param&) const = default;

 private:
  bool null_ = true;
  std::string data_;
  bool binary_ = false;
  uint32_t oid_ = 0;
};

using Params = std::vector<Param>;

// Args(a, b, c) makes the parameter list for $1, $2, $3.
template <class... A>
Params Args(const A&... a) {
  return Params{Param(a)...};
}

// One result field in binary form; data is valid while its result lives.
struct Field {
  uint32_t type = 0;
  bool null = true;
  std::string_view data;
};

template <class T>
concept PgDecodable = requires(const Field& f, T* out) {
  { PgCodec<T>::Decode(f, out) } -> std::same_as<Status>;
};

// Copies a field into *out; a type mismatch or a NULL into a non-optional
// value is an error naming the types. After an error *out may be partly
// written; callers discard it.
template <PgDecodable T>
Status DecodeField(const Field& f, T* out) {
  return PgCodec<T>::Decode(f, out);
}

// --- codecs ---------------------------------------------------------------

namespace detail {
Status NullInto(std::string_view cpp_type);
Status Mismatch(const Field& f, std::string_view cpp_type);
Result<int64_t> DecodeInt(const Field& f, std::string_view cpp_type);
Status OutOfRange(int64_t v);
std::string TextArrayLiteral(const std::vector<std::string>& items);
}  // namespace detail

template <>
struct PgCodec<std::string> {
  static void Encode(const std::string& v, Param& p) { p.SetText(v); }
  static Status Decode(const Field& f, std::string* out);
};
template <>
struct PgCodec<std::string_view> {
  static void Encode(std::string_view v, Param& p) { p.SetText(v); }
};
template <>
struct PgCodec<Bytes> {
  static void Encode(const Bytes& v, Param& p) { p.SetBinary(oid::kBytea, AsText(v)); }
  static Status Decode(const Field& f, Bytes* out);
};
template <>
struct PgCodec<bool> {
  static void Encode(bool v, Param& p) { p.SetText(v ? "true" : "false"); }
  static Status Decode(const Field& f, bool* out);
};
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct PgCodec<T> {
  static void Encode(T v, Param& p) { p.SetText(std::to_string(v)); }
  static Status Decode(const Field& f, T* out) {
    Result<int64_t> v = detail::DecodeInt(f, sizeof(T) == 4 ? "int32" : "int64");
    if (!v) return Fail(v.error());
    bool fits;
    if constexpr (std::is_signed_v<T>) {
      fits = *v >= std::numeric_limits<T>::min() && *v <= std::numeric_limits<T>::max();
    } else {
      fits = *v >= 0 && static_cast<uint64_t>(*v) <= std::numeric_limits<T>::max();
    }
    if (!fits) return detail::OutOfRange(*v);
    *out = static_cast<T>(*v);
    return Ok();
  }
};
template <>
struct PgCodec<double> {
  static void Encode(double v, Param& p);
  static Status Decode(const Field& f, double* out);
};
template <>
struct PgCodec<Time> {
  static void Encode(const Time& v, Param& p);
  static Status Decode(const Field& f, Time* out);
};
template <>
struct PgCodec<Date> {
  static void Encode(const Date& v, Param& p);
  static Status Decode(const Field& f, Date* out);
};
// interval: sent as text the server parses, read in its binary form
// (8-byte microseconds, 4-byte days, 4-byte months, big-endian).
template <>
struct PgCodec<Interval> {
  static void Encode(const Interval& v, Param& p);
  static Status Decode(const Field& f, Interval* out);
};
template <>
struct PgCodec<json::RawJson> {
  // An empty text is sent as NULL (it is no JSON value).
  static void Encode(const json::RawJson& v, Param& p);
  static Status Decode(const Field& f, json::RawJson* out);
};
template <>
struct PgCodec<IPAddr> {
  static void Encode(const IPAddr& v, Param& p);
  static Status Decode(const Field& f, IPAddr* out);
};
template <>
struct PgCodec<IPPrefix> {
  static void Encode(const IPPrefix& v, Param& p);
  static Status Decode(const Field& f, IPPrefix* out);
};
template <>
struct PgCodec<std::vector<std::string>> {
  static void Encode(const std::vector<std::string>& v, Param& p) {
    p.SetText(detail::TextArrayLiteral(v));
  }
  // A NULL array reads as an empty list.
  static Status Decode(const Field& f, std::vector<std::string>* out);
};
template <>
struct PgCodec<std::vector<IPPrefix>> {
  static void Encode(const std::vector<IPPrefix>& v, Param& p);
  static Status Decode(const Field& f, std::vector<IPPrefix>* out);
};
template <>
struct PgCodec<std::vector<int64_t>> {
  static void Encode(const std::vector<int64_t>& v, Param& p);
  static Status Decode(const Field& f, std::vector<int64_t>* out);
};
template <>
struct PgCodec<std::vector<int32_t>> {
  static void Encode(const std::vector<int32_t>& v, Param& p);
  static Status Decode(const Field& f, std::vector<int32_t>* out);
};
template <class T>
struct PgCodec<std::optional<T>> {
  static void Encode(const std::optional<T>& v, Param& p) requires PgEncodable<T> {
    if (v) {
      PgCodec<T>::Encode(*v, p);
    } else {
      p.SetNull();
    }
  }
  // Decodes in place: a value already held keeps its storage.
  static Status Decode(const Field& f, std::optional<T>* out) requires PgDecodable<T> {
    if (f.null) {
      out->reset();
      return Ok();
    }
    const bool had = out->has_value();
    if (!had) out->emplace();
    Status st = PgCodec<T>::Decode(f, &**out);
    if (!st && !had) out->reset();
    return st;
  }
};

}  // namespace korvel::store
