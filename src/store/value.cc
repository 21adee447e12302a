/*
 * Turns the binary fields of a PostgreSQL result into C++ values, and C++ values into statement
 * parameters in text form, and gives Date its text and JSON forms. A decoder checks the NULL flag,
 * the type and the size of a field before it reads the big-endian bytes, and reports a failure
 * through the returned Status or Result. Numeric goes through decimal text whatever the target
 * type is. An array is walked once to check its element lengths, then each element goes through
 * the codec of the element type. Nothing is kept between calls, so they need no order.
 */
#include "store/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/gcc_warnings.h"

namespace korvel::store {

namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::sys_days;

// PostgreSQL counts dates and times from 2000-01-01 UTC.
constexpr sys_days kPgEpoch = sys_days(std::chrono::year{2000} / 1 / 1);

// Reads n bytes at off, most significant first; n is at most 8. It has no bounds check, so callers
// test the size first. The cast to uint8_t stops a byte of 0x80 or more from being sign-extended
// over the bits already gathered. Bytes 01 02 give 1 * 256 + 2 = 258.
uint64_t BE(std::string_view b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}
// The signed forms cast at the exact width, so the top bit becomes the sign: FF FE is 65534 from
// BE but -2 here.
int16_t BE16(std::string_view b, size_t off) { return static_cast<int16_t>(BE(b, off, 2)); }
int32_t BE32(std::string_view b, size_t off) { return static_cast<int32_t>(BE(b, off, 4)); }
int64_t BE64(std::string_view b, size_t off) { return static_cast<int64_t>(BE(b, off, 8)); }

// The SQL name of a type, for error messages. A type without a case is shown by its number.
std::string TypeName(uint32_t t) {
  switch (t) {
    case oid::kBool:
      return "bool";
    case oid::kBytea:
      return "bytea";
    case oid::kChar:
      return "char";
    case oid::kName:
      return "name";
    case oid::kInt8:
      return "int8";
    case oid::kInt2:
      return "int2";
    case oid::kInt4:
      return "int4";
    case oid::kText:
      return "text";
    case oid::kOid:
      return "oid";
    case oid::kJson:
      return "json";
    case oid::kCidr:
      return "cidr";
    case oid::kCidrArray:
      return "cidr[]";
    case oid::kFloat4:
      return "float4";
    case oid::kFloat8:
      return "float8";
    case oid::kUnknown:
      return "unknown";
    case oid::kInet:
      return "inet";
    case oid::kBoolArray:
      return "bool[]";
    case oid::kInt2Array:
      return "int2[]";
    case oid::kInt4Array:
      return "int4[]";
    case oid::kTextArray:
      return "text[]";
    case oid::kVarcharArray:
      return "varchar[]";
    case oid::kInt8Array:
      return "int8[]";
    case oid::kInetArray:
      return "inet[]";
    case oid::kBpchar:
      return "bpchar";
    case oid::kVarchar:
      return "varchar";
    case oid::kDate:
      return "date";
    case oid::kTimestamp:
      return "timestamp";
    case oid::kTimestamptz:
      return "timestamptz";
    case oid::kNumeric:
      return "numeric";
    case oid::kVoid:
      return "void";
    case oid::kUuid:
      return "uuid";
    case oid::kJsonb:
      return "jsonb";
  }
  return "OID " + std::to_string(t);
}

// Types whose binary form is the text itself, so the bytes can be copied as they are. jsonb is
// left out because a version byte comes before its text.
bool IsTextType(uint32_t t) {
  return t == oid::kText || t == oid::kVarchar || t == oid::kBpchar || t == oid::kName ||
         t == oid::kUnknown || t == oid::kChar || t == oid::kJson;
}

// Names the type and the number of bytes that arrived. Functions that return a Result pass on the
// error() of this Status.
Status Short(const Field& f) {
  return Fail(
      fmt::format("cannot decode {}: {} bytes is too short", TypeName(f.type), f.data.size()));
}

// The text of a jsonb value: a version byte (1) and the JSON text.
Result<std::string_view> JsonbText(const Field& f) {
  if (f.data.empty() || f.data[0] != 1)
    return Fail(Error::New("cannot decode jsonb: unknown format version"));
  // A view into the field's own bytes, so it lasts only as long as they do.
  return f.data.substr(1);
}

// The canonical text of a 16-byte uuid, written into *out.
void UuidText(std::string_view b, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->clear();
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 hex digits.
    // The caller has already checked that there are 16 bytes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out->push_back('-');
    uint8_t c = static_cast<uint8_t>(b[i]);
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 15]);
  }
}

// numeric in its binary form: ndigits, weight, sign, dscale, then base-10000
// digits, the first of weight `weight`.
Result<std::string> NumericText(std::string_view b) {
  // The four header values take 2 bytes each. Worked example: 12345.678 arrives as digits 1, 2345,
  // 6780 with weight 1 and dscale 3. Digits 0 to 1 give "12345", digit 2 gives "6780", and the cut
  // to dscale leaves "12345.678".
  if (b.size() < 8) return Fail(Error::New("cannot decode numeric: too short"));
  int ndigits = BE16(b, 0), weight = BE16(b, 2);
  uint16_t sign = static_cast<uint16_t>(BE(b, 4, 2));
  int dscale = BE16(b, 6);
  if (b.size() < 8 + 2 * static_cast<size_t>(ndigits))
    return Fail(Error::New("cannot decode numeric: too short"));
  // These three sign values are complete results in themselves, so they return before any digit or
  // dscale is used.
  if (sign == 0xC000) return std::string("NaN");
  if (sign == 0xD000) return std::string("Infinity");
  if (sign == 0xF000) return std::string("-Infinity");
  // Digits outside the stored ones read as zero, because the server drops zero groups at both
  // ends. 100000000 is the single digit 1 with weight 2, and the two absent groups supply its
  // eight zeros.
  auto digit = [&](int i) -> int { return i >= 0 && i < ndigits ? BE16(b, 8 + 2 * i) : 0; };
  std::string s = sign == 0x4000 ? "-" : "";
  if (weight < 0) {
    s += "0";
  } else {
    // Only the first group goes without padding. Later groups need their leading zeros: digits 1
    // and 5 with weight 1 are 10005, not 15.
    for (int i = 0; i <= weight; ++i)
      s += i == 0 ? std::to_string(digit(i)) : fmt::format("{:04d}", digit(i));
  }
  if (dscale > 0) {
    std::string frac;
    // Starts just after the units group, at a negative index when weight is below -1, where
    // digit() supplies the leading zeros. With weight -2, the digit 12 and dscale 8, the groups
    // are "0000" and "0012", giving 0.00000012.
    for (int i = weight + 1; static_cast<int>(frac.size()) < dscale; ++i)
      frac += fmt::format("{:04d}", digit(i));
    // Groups add four places at a time, so the last one may run past dscale and is cut. Trailing
    // zeros within dscale stay, so 1.50 keeps its final zero.
    s += "." + frac.substr(0, dscale);
  }
  return s;
}

// A list's elements in binary array form, checked whole before any is
// decoded: `items` holds `count` elements, each a 4-byte length (-1 for
// NULL) and its bytes.
struct ArrayItems {
  uint32_t elem = 0;
  int32_t count = 0;
  std::string_view items;
};

// One dimension (or none) is a list; anything else, or bytes that end
// inside an element, is an error.
Result<ArrayItems> ArrayOf(const Field& f) {
  std::string_view b = f.data;
  // The first 12 bytes hold the number of dimensions, a flags word and the element type. An empty
  // array may end there, so the next 8 bytes, the length and lower bound, are required only after
  // the ndim test.
  if (b.size() < 12) return Fail(Error::New("cannot decode array: too short"));
  int32_t ndim = BE32(b, 0);
  ArrayItems out{static_cast<uint32_t>(BE32(b, 8)), 0, {}};
  if (ndim == 0) return out;
  if (ndim != 1)
    return Fail(Error::New(fmt::format("cannot decode array of {} dimensions into a list", ndim)));
  if (b.size() < 20) return Fail(Error::New("cannot decode array: too short"));
  // The lower bound at offset 16 is not read: the list starts at index 0 whatever subscripts the
  // array has in SQL.
  int32_t n = BE32(b, 12);
  size_t off = 20;
  for (int32_t i = 0; i < n; ++i) {
    // Tested for each element before its length is read, so a count larger than the data can hold
    // fails here. This also bounds the count that DecodeList later passes to resize, since every
    // element takes at least 4 bytes.
    if (b.size() < off + 4) return Fail(Error::New("cannot decode array: too short"));
    int32_t len = BE32(b, off);
    off += 4;
    // A negative length marks NULL and has no bytes after it. It is let through here; DecodeList
    // rejects it.
    if (len >= 0) {
      if (b.size() < off + static_cast<size_t>(len))
        return Fail(Error::New("cannot decode array: too short"));
      off += len;
    }
  }
  out.count = std::max(n, 0);
  // The slice starts at the first length word, so DecodeList counts its offsets from 0, and bytes
  // after the last element are left out.
  out.items = b.substr(20, off - 20);
  return out;
}

// Decodes the elements over the list's existing ones, so their storage is
// reused; a NULL element is an error.
template <class T>
Status DecodeList(const Field& f, std::vector<T>* out, std::string_view name,
                  std::initializer_list<uint32_t> types) {
  // A NULL array is an empty list, not an error. This and the checks up to the resize clear the
  // list when they return early, so no old elements remain.
  if (f.null) {
    out->clear();
    return Ok();
  }
  bool ok = false;
  for (uint32_t t : types) ok = ok || t == f.type;
  if (!ok) {
    out->clear();
    return detail::Mismatch(f, name);
  }
  Result<ArrayItems> a = ArrayOf(f);
  if (!a) {
    out->clear();
    return Fail(a.error());
  }
  // Elements that stay keep their buffers, which the element codecs then overwrite. Their old
  // values are still there until the loop reaches them, so a failure midway leaves a mix of new
  // and old.
  out->resize(a->count);
  size_t off = 0;
  for (T& v : *out) {
    // No bounds check is needed here, because ArrayOf has walked these same lengths to the end.
    int32_t len = BE32(a->items, off);
    off += 4;
    KORVEL_GCC_IGNORE_STRING_BOUNDS()  // g++ 12 misreads the append
    if (len < 0) return detail::NullInto(std::string(name) + " element");
    KORVEL_GCC_IGNORE_END
    KORVEL_TRY(PgCodec<T>::Decode(Field{a->elem, false, a->items.substr(off, len)}, &v));
    off += len;
  }
  return Ok();
}

// Builds an array literal such as {1,2,3}, or {} for an empty list. Elements are neither quoted
// nor escaped, so T must be a type whose text has no comma, quote, brace or backslash; strings go
// through TextArrayLiteral.
template <class T>
std::string JoinedLiteral(const std::vector<T>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    if constexpr (std::is_integral_v<T>) {
      s += std::to_string(v[i]);
    } else {
      s += v[i].String();
    }
  }
  return s + "}";
}

}  // namespace

namespace detail {

Status NullInto(std::string_view cpp_type) {
  return Fail(fmt::format("cannot scan NULL into {}", cpp_type));
}

// Tests NULL first, so a codec can check for NULL and a wrong type in one condition and still
// report the right cause.
Status Mismatch(const Field& f, std::string_view cpp_type) {
  if (f.null) return NullInto(cpp_type);
  return Fail(fmt::format("cannot scan {} into {}", TypeName(f.type), cpp_type));
}

// For a value that DecodeInt could read but the caller's integer type cannot hold, such as
// 3000000000 from an int8 column into int32_t.
Status OutOfRange(int64_t v) {
  return Fail(fmt::format("cannot scan {}: out of range for the integer type", v));
}

// Reads every accepted type as int64_t; the integer codecs then check the range of their own type.
// Fixed-width types must have exactly their size.
Result<int64_t> DecodeInt(const Field& f, std::string_view cpp_type) {
  if (f.null) return Fail(NullInto(cpp_type).error());
  switch (f.type) {
    case oid::kInt2:
      if (f.data.size() != 2) return Fail(Short(f).error());
      return BE16(f.data, 0);
    case oid::kInt4:
      if (f.data.size() != 4) return Fail(Short(f).error());
      return BE32(f.data, 0);
    case oid::kOid:
      if (f.data.size() != 4) return Fail(Short(f).error());
      // An oid is unsigned, so it is widened without BE32: FF FF FF FF is 4294967295, not -1.
      return static_cast<int64_t>(BE(f.data, 0, 4));
    case oid::kInt8:
      if (f.data.size() != 8) return Fail(Short(f).error());
      return BE64(f.data, 0);
    case oid::kNumeric: {
      Result<std::string> t = NumericText(f.data);
      if (!t) return Fail(t.error());
      std::string_view s = *t;
      size_t dot = s.find('.');
      // A fraction is accepted only if it is all zeros: 12.00 reads as 12, while 12.50 is an error
      // rather than being rounded.
      if (dot != std::string_view::npos) {
        if (s.find_first_not_of('0', dot + 1) != std::string_view::npos)
          return Fail(Error::New("cannot scan numeric " + *t + " into " + std::string(cpp_type)));
        s = s.substr(0, dot);
      }
      // strtoll sets errno on overflow but does not clear it on success, so a value left by an
      // earlier call would look like a failure.
      errno = 0;
      char* end = nullptr;
      // strtoll needs a terminated string, and the view may now end at the dot in the middle of t.
      std::string str(s);
      long long v = std::strtoll(str.c_str(), &end, 10);
      // Covers values beyond int64_t as well as NaN and the infinities, where no digits are
      // parsed.
      if (errno != 0 || end == str.c_str() || *end != 0)
        return Fail(Error::New("cannot scan numeric " + *t + " into " + std::string(cpp_type)));
      return static_cast<int64_t>(v);
    }
  }
  return Fail(Mismatch(f, cpp_type).error());
}

// Every item is quoted, so commas, braces, empty strings and the word NULL remain plain text. Only
// quotes and backslashes need a backslash inside the quotes. The items x,y and an empty string
// give {"x,y",""}.
std::string TextArrayLiteral(const std::vector<std::string>& items) {
  std::string s = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ',';
    s += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') s += '\\';
      s += c;
    }
    s += '"';
  }
  return s + "}";
}

}  // namespace detail

// --- Date -------------------------------------------------------------------

Date Date::Of(int year, unsigned month, unsigned day) {
  // Does not check the day: one past the end of the month runs on into the next, so 2023, 2, 30
  // becomes 2023-03-02. The month must be 1 to 12. JsonRead compares the text afterwards to catch
  // such dates.
  return Date{sys_days(std::chrono::year{year} / static_cast<int>(month) / static_cast<int>(day)),
              true};
}

std::string Date::String() const {
  if (!Valid) return "";
  std::chrono::year_month_day ymd(Day);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

void JsonWrite(json::Writer& w, const Date& d) {
  if (!d.Valid) {
    w.Null();
  } else {
    w.String(d.String());
  }
}

Status JsonRead(const boost::json::value& v, Date& d) {
  if (v.is_null()) {
    d = Date{};
    return Ok();
  }
  if (!v.is_string()) return Fail("json: cannot unmarshal into a date: not a string");
  std::string_view s = v.as_string();
  int y = 0;
  unsigned m = 0, day = 0;
  // The size test comes first because sscanf would ignore anything after the third number.
  if (s.size() != 10 || std::sscanf(std::string(s).c_str(), "%4d-%2u-%2u", &y, &m, &day) != 3)
    return Fail("json: cannot unmarshal " + std::string(s) + " into a date");
  Date out = Date::Of(y, m, day);
  // Writing the date back must give the input exactly. This rejects 2023-02-30, which turns into
  // 2023-03-02, and loosely written numbers that sscanf accepts. d is assigned only after this, so
  // a failure leaves it as it was.
  if (!std::chrono::year_month_day(out.Day).ok() || out.String() != s)
    return Fail("json: cannot unmarshal " + std::string(s) + " into a date");
  d = out;
  return Ok();
}

// --- codecs -----------------------------------------------------------------

Status PgCodec<std::string>::Decode(const Field& f, std::string* out) {
  if (f.null) return detail::NullInto("string");
  if (IsTextType(f.type) || f.type == oid::kBytea) {
    out->assign(f.data);
    return Ok();
  }
  if (f.type == oid::kJsonb) {
    Result<std::string_view> t = JsonbText(f);
    if (!t) return Fail(t.error());
    out->assign(*t);
    return Ok();
  }
  // A uuid of any other size falls through to the mismatch error at the end.
  if (f.type == oid::kUuid && f.data.size() == 16) {
    UuidText(f.data, out);
    return Ok();
  }
  if (f.type == oid::kNumeric) {
    Result<std::string> t = NumericText(f.data);
    if (!t) return Fail(t.error());
    *out = std::move(*t);
    return Ok();
  }
  return detail::Mismatch(f, "string");
}

Status PgCodec<Bytes>::Decode(const Field& f, Bytes* out) {
  if (f.null) return detail::NullInto("bytes");
  std::string_view b = f.data;
  // Only the JSON text is returned, without the version byte; bytea and text types are copied
  // whole.
  if (f.type == oid::kJsonb) {
    Result<std::string_view> t = JsonbText(f);
    if (!t) return Fail(t.error());
    b = *t;
  } else if (f.type != oid::kBytea && !IsTextType(f.type)) {
    return detail::Mismatch(f, "bytes");
  }
  out->assign(b.begin(), b.end());
  return Ok();
}

Status PgCodec<bool>::Decode(const Field& f, bool* out) {
  if (f.null || f.type != oid::kBool) return detail::Mismatch(f, "bool");
  if (f.data.size() != 1) return Short(f);
  *out = f.data[0] != 0;
  return Ok();
}

// NaN and the infinities are sent by the names PostgreSQL reads. For other values, fmt writes the
// shortest text that reads back as the same double, so 0.1 is sent as 0.1.
void PgCodec<double>::Encode(double v, Param& p) {
  if (std::isnan(v)) {
    p.SetText("NaN");
  } else if (std::isinf(v)) {
    p.SetText(v > 0 ? "Infinity" : "-Infinity");
  } else {
    p.SetText(fmt::format("{}", v));
  }
}

Status PgCodec<double>::Decode(const Field& f, double* out) {
  if (f.null) return detail::NullInto("float64");
  if (f.type == oid::kFloat8 && f.data.size() == 8) {
    uint64_t u = BE(f.data, 0, 8);
    // BE has already put the bits in host order; memcpy reinterprets them as a double without
    // breaking the aliasing rules.
    std::memcpy(out, &u, 8);
    return Ok();
  }
  if (f.type == oid::kFloat4 && f.data.size() == 4) {
    uint32_t u = static_cast<uint32_t>(BE(f.data, 0, 4));
    float x;
    std::memcpy(&x, &u, 4);
    *out = x;
    return Ok();
  }
  if (f.type == oid::kNumeric) {
    Result<std::string> t = NumericText(f.data);
    if (!t) return Fail(t.error());
    *out = std::strtod(t->c_str(), nullptr);
    return Ok();
  }
  // What remains is an integer type or a mismatch, and DecodeInt reports the latter under this
  // name. An integer beyond 2^53 may be rounded in the conversion to double.
  Result<int64_t> i = detail::DecodeInt(f, "float64");
  if (!i) return Fail(i.error());
  *out = static_cast<double>(*i);
  return Ok();
}

void PgCodec<Time>::Encode(const Time& v, Param& p) {
  // floor, not truncation, keeps the time of day non-negative before 1970: one microsecond before
  // the epoch is 1969-12-31 23:59:59.999999. The +00 makes the text independent of the session's
  // time zone.
  sys_days day = std::chrono::floor<days>(v);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss<microseconds> hms(v - day);
  p.SetText(fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}+00",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), hms.hours().count(),
                        hms.minutes().count(), hms.seconds().count(), hms.subseconds().count()));
}

Status PgCodec<Time>::Decode(const Field& f, Time* out) {
  if (f.null || (f.type != oid::kTimestamptz && f.type != oid::kTimestamp))
    return detail::Mismatch(f, "time");
  if (f.data.size() != 8) return Short(f);
  // Microseconds since kPgEpoch, for both types, so a timestamp without a zone is taken as UTC.
  // 86400000000 is 2000-01-02 00:00.
  int64_t us = BE64(f.data, 0);
  // The two extreme values are the server's infinity and -infinity. They are refused before the
  // addition below, which they could overflow.
  if (us == std::numeric_limits<int64_t>::max() || us == std::numeric_limits<int64_t>::min())
    return Fail("cannot scan an infinite timestamp into time");
  *out = Time(std::chrono::time_point_cast<microseconds>(kPgEpoch)) + microseconds(us);
  return Ok();
}

void PgCodec<Date>::Encode(const Date& v, Param& p) {
  if (!v.Valid) {
    p.SetNull();
  } else {
    p.SetText(v.String());
  }
}

Status PgCodec<Date>::Decode(const Field& f, Date* out) {
  // NULL is a normal value here because Date carries its own flag, so no std::optional is needed
  // around it.
  if (f.null) {
    *out = Date{};
    return Ok();
  }
  if (f.type != oid::kDate) return detail::Mismatch(f, "date");
  if (f.data.size() != 4) return Short(f);
  // Days since kPgEpoch, negative before it: 366 is 2001-01-01, as 2000 was a leap year, and -1 is
  // 1999-12-31. The extreme values mean infinity, as for timestamps.
  int32_t d = BE32(f.data, 0);
  if (d == std::numeric_limits<int32_t>::max() || d == std::numeric_limits<int32_t>::min())
    return Fail("cannot scan an infinite date into a date");
  *out = Date{kPgEpoch + days(d), true};
  return Ok();
}

void PgCodec<json::RawJson>::Encode(const json::RawJson& v, Param& p) {
  if (v.text.empty()) {
    p.SetNull();
  } else {
    p.SetText(v.text);
  }
}

// The text is taken as it stands and not parsed, so malformed JSON from a text or bytea column is
// not noticed here.
Status PgCodec<json::RawJson>::Decode(const Field& f, json::RawJson* out) {
  if (f.null) return detail::NullInto("JSON text");
  if (f.type == oid::kJsonb) {
    Result<std::string_view> t = JsonbText(f);
    if (!t) return Fail(t.error());
    out->text.assign(*t);
    return Ok();
  }
  if (f.type == oid::kJson || f.type == oid::kBytea || IsTextType(f.type)) {
    out->text.assign(f.data);
    return Ok();
  }
  return detail::Mismatch(f, "JSON text");
}

void PgCodec<Interval>::Encode(const Interval& v, Param& p) {
  // Each part carries its own sign, so mixed intervals survive: 1 month, 3 days and -5
  // microseconds is sent as "1 months 3 days -5 microseconds".
  p.SetText(fmt::format("{} months {} days {} microseconds", v.months, v.days, v.microseconds));
}

Status PgCodec<Interval>::Decode(const Field& f, Interval* out) {
  if (f.null || f.type != oid::kInterval) return detail::Mismatch(f, "interval");
  if (f.data.size() != 16) return Fail("cannot scan a short interval field");
  out->microseconds = BE64(f.data, 0);
  out->days = BE32(f.data, 8);
  out->months = BE32(f.data, 12);
  return Ok();
}

namespace {

// inet and cidr in binary form: family (2 IPv4, 3 IPv6), bits, is_cidr,
// address length, address bytes.
Result<IPPrefix> DecodeNet(const Field& f, std::string_view cpp_type) {
  if (f.null || (f.type != oid::kInet && f.type != oid::kCidr))
    return Fail(detail::Mismatch(f, cpp_type).error());
  std::string_view b = f.data;
  if (b.size() < 4) return Fail(Short(f).error());
  // Stored as uint8_t so that a prefix length of 128 does not turn negative. The is_cidr byte at
  // offset 2 is not read.
  uint8_t family = b[0], bits = b[1], nb = b[3];
  // The size must match exactly, 8 bytes for IPv4 and 20 for IPv6, which also keeps the copies
  // below within the field.
  if (b.size() != 4u + nb) return Fail(Short(f).error());
  IPAddr a;
  if (family == 2 && nb == 4) {
    std::array<uint8_t, 4> v{};
    std::memcpy(v.data(), b.data() + 4, 4);
    a = IPAddr::V4(v);
  } else if (family == 3 && nb == 16) {
    std::array<uint8_t, 16> v{};
    std::memcpy(v.data(), b.data() + 4, 16);
    a = IPAddr::V6(v);
  } else {
    return Fail(Error::New(fmt::format("cannot decode {}: unknown family {}", TypeName(f.type),
                                       static_cast<int>(family))));
  }
  return IPPrefix(a, bits);
}

}  // namespace

void PgCodec<IPAddr>::Encode(const IPAddr& v, Param& p) {
  if (!v.valid()) {
    p.SetNull();
  } else {
    p.SetText(v.String());
  }
}

Status PgCodec<IPAddr>::Decode(const Field& f, IPAddr* out) {
  Result<IPPrefix> n = DecodeNet(f, "IP address");
  if (!n) return Fail(n.error());
  if (n->Bits() != n->Addr().BitLen())
    return Fail("cannot scan " + n->String() + " into an IP address: it has a prefix length");
  *out = n->Addr();
  return Ok();
}

void PgCodec<IPPrefix>::Encode(const IPPrefix& v, Param& p) {
  if (!v.valid()) {
    p.SetNull();
  } else {
    p.SetText(v.String());
  }
}

Status PgCodec<IPPrefix>::Decode(const Field& f, IPPrefix* out) {
  // An inet holding a single address is accepted too and keeps its full length, 32 bits for IPv4.
  Result<IPPrefix> n = DecodeNet(f, "IP prefix");
  if (!n) return Fail(n.error());
  *out = *n;
  return Ok();
}

Status PgCodec<std::vector<std::string>>::Decode(const Field& f, std::vector<std::string>* out) {
  return DecodeList(f, out, "[]string", {oid::kTextArray, oid::kVarcharArray});
}

void PgCodec<std::vector<IPPrefix>>::Encode(const std::vector<IPPrefix>& v, Param& p) {
  p.SetText(JoinedLiteral(v));
}

Status PgCodec<std::vector<IPPrefix>>::Decode(const Field& f, std::vector<IPPrefix>* out) {
  return DecodeList(f, out, "[]IP prefix", {oid::kCidrArray, oid::kInetArray});
}

void PgCodec<std::vector<int64_t>>::Encode(const std::vector<int64_t>& v, Param& p) {
  p.SetText(JoinedLiteral(v));
}

Status PgCodec<std::vector<int64_t>>::Decode(const Field& f, std::vector<int64_t>* out) {
  // All three widths fit because each element is decoded by its own type and widened to int64_t.
  return DecodeList(f, out, "[]int64", {oid::kInt2Array, oid::kInt4Array, oid::kInt8Array});
}

void PgCodec<std::vector<int32_t>>::Encode(const std::vector<int32_t>& v, Param& p) {
  p.SetText(JoinedLiteral(v));
}

Status PgCodec<std::vector<int32_t>>::Decode(const Field& f, std::vector<int32_t>* out) {
  // int8[] is refused by type even if its values would fit, while a single int8 field read into
  // int32_t is judged by its value.
  return DecodeList(f, out, "[]int32", {oid::kInt2Array, oid::kInt4Array});
}

}  // namespace korvel::store
