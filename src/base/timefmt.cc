/*
 * Turns UTC time points into RFC 3339 text and Unix counts, and back. Both parse functions run the
 * same parser, which eats the text from the front and yields whole UTC seconds plus a nanosecond
 * fraction; they differ only in the precision they keep and the range they accept. Formatting goes
 * the other way, splitting a time into its whole second and the remainder. Splits round down
 * rather than toward zero, so a time before 1970 still has a fraction that counts forward.
 */
#include "base/timefmt.h"

#include <fmt/format.h>

#include <limits>

#include "base/gotext.h"

namespace korvel {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hh_mm_ss;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

namespace {

// Used in error text only. The parser has its steps written out in Run, so changing this string
// changes messages and not what is accepted.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// "2006-01-02T15:04:05" of the whole second that holds t.
std::string FormatSeconds(Time t) {
  const CivilTime c = Civil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// The whole second, the fraction of it (frac of `digits` digits) with its
// trailing zeros dropped and none when zero, and "Z".
std::string FormatFraction(Time whole, int64_t frac, int digits) {
  std::string out = FormatSeconds(whole);
  if (frac != 0) {
    // Padding to the full width comes before the trimming: 120000 of six digits becomes "12", and
    // 1 becomes "000001" rather than "1", which would read as a tenth. The trimming loop ends
    // because frac isn't zero here.
    std::string text = fmt::format("{:0{}d}", frac, digits);
    while (text.back() == '0') text.pop_back();
    out += '.';
    out += text;
  }
  out += 'Z';
  return out;
}

// False past the end of s, so callers may probe an index without checking the length first.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The parser follows the layout element by element, and its errors name
// the element that failed and the rest of the text at that point.
class Rfc3339Parser {
 public:
  // The views borrow the caller's text, which has to outlive the parser. in_ stays whole for
  // messages while v_ shrinks to what is still unread.
  explicit Rfc3339Parser(std::string_view in) : in_(in), v_(in) {}

  // The whole seconds and the nanoseconds of the fraction.
  struct Parsed {
    std::chrono::sys_seconds secs;
    // From 0 to 999999999, counted forward from secs even before 1970.
    long nsec;
  };

  // Checks run left to right, and the first that fails decides the error. The day's range, the
  // stricter RFC 3339 rules and the offset limits wait until the whole text is read, so a syntax
  // error further on wins over them.
  Result<Parsed> Run() {
    int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0, offset = 0;
    long nsec = 0;
    bool hour_one_digit = false, comma = false;
    int tz_hour = 0, tz_min = 0;

    // Year: four digits.
    {
      std::string_view hold = v_;
      if (v_.size() < 4 || !IsDigit(v_, 0)) return Cannot(hold, "2006");
      for (int i = 0; i < 4; ++i) {
        if (!IsDigit(v_, i)) return Cannot(hold, "2006");
        year = year * 10 + (v_[i] - '0');
      }
      v_.remove_prefix(4);
    }
    if (!Skip('-')) return Cannot(v_, "-");
    if (!Num(true, month)) return Cannot(held_, "01");
    if (month < 1 || month > 12) return Range("month");
    if (!Skip('-')) return Cannot(v_, "-");
    // The range isn't checked yet: how many days fit depends on the year and month, and that test
    // comes after the zone.
    if (!Num(true, day)) return Cannot(held_, "02");
    if (!Skip('T')) return Cannot(v_, "T");
    {
      // One digit is accepted for now and only remembered, so that "T1:12:34Z" is read to its end
      // before it is refused.
      size_t before = v_.size();
      if (!Num(false, hour)) return Cannot(held_, "15");
      hour_one_digit = before - v_.size() == 1;
      if (hour >= 24) return Range("hour");
    }
    if (!Skip(':')) return Cannot(v_, ":");
    if (!Num(true, min)) return Cannot(held_, "04");
    if (min >= 60) return Range("minute");
    if (!Skip(':')) return Cannot(v_, ":");
    if (!Num(true, sec)) return Cannot(held_, "05");
    if (sec >= 60) return Range("second");
    // A separator with no digit after it isn't a fraction; "05.Z" goes on to the zone step, which
    // fails on ".Z".
    if (v_.size() >= 2 && (v_[0] == '.' || v_[0] == ',') && IsDigit(v_, 1)) {
      comma = v_[0] == ',';
      // n counts the separator too, so nine digits give n = 10. For ".5" the first loop yields 5
      // and the second multiplies by ten eight times, giving 500000000.
      size_t n = 2;
      while (IsDigit(v_, n)) ++n;
      // Digits past the ninth are read but carry no precision.
      size_t used = n > 10 ? 10 : n;
      for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (v_[i] - '0');
      for (size_t i = used; i < 10; ++i) nsec *= 10;
      v_.remove_prefix(n);
    }
    // Zone: "Z" or "+hh:mm" / "-hh:mm".
    {
      std::string_view hold = v_;
      if (!v_.empty() && v_[0] == 'Z') {
        v_.remove_prefix(1);
      } else {
        // Sign, two digits, colon, two digits: the colon must be at index 3, and "+0700" is too
        // short.
        if (v_.size() < 6 || v_[3] != ':') return Cannot(hold, "Z07:00");
        std::string_view hh = v_.substr(1, 2), mm = v_.substr(4, 2);
        if (!IsDigit(hh, 0) || !IsDigit(hh, 1) || !IsDigit(mm, 0) || !IsDigit(mm, 1))
          return Cannot(hold, "Z07:00");
        tz_hour = (hh[0] - '0') * 10 + (hh[1] - '0');
        tz_min = (mm[0] - '0') * 10 + (mm[1] - '0');
        // Exactly 24 hours or 60 minutes passes here and is refused further down with a different
        // message.
        if (tz_hour > 24) return Range("time zone offset hour");
        if (tz_min > 60) return Range("time zone offset minute");
        if (v_[0] != '+' && v_[0] != '-') return Cannot(hold, "Z07:00");
        offset = (tz_hour * 60 + tz_min) * 60;
        if (v_[0] == '-') offset = -offset;
        v_.remove_prefix(6);
      }
    }
    if (!v_.empty()) return Message(": extra text: " + detail::GoTimeQuote(v_));

    const year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                             std::chrono::day(unsigned(day))};
    // ok() knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 doesn't.
    if (day < 1 || !ymd.ok()) return Message(": day out of range");

    // RFC 3339 is stricter than the layout: two-digit hours, a period before
    // the fraction, and zone offsets within a day.
    if (hour_one_digit) return Cannot(in_.substr(11, 1), "15");
    if (comma) return Cannot(",", ".");
    // The text can't be empty by now, and nothing follows the zone, so the last character tells
    // "Z" from a numeric offset.
    if (in_.back() != 'Z') {
      if (tz_hour >= 24) return Message(": timezone hour out of range");
      if (tz_min >= 60) return Message(": timezone minute out of range");
    }

    // The offset is how far local time is ahead of UTC, hence the subtraction: 15:04:05+07:00 is
    // 08:04:05Z.
    auto t = sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(min) + seconds(sec) -
             seconds(offset);
    return Parsed{t, nsec};
  }

 private:
  bool Skip(char c) {
    if (v_.empty() || v_[0] != c) return false;
    v_.remove_prefix(1);
    return true;
  }
  // One or two digits (exactly two when fixed).
  bool Num(bool fixed, int& out) {
    // Kept before anything is consumed, so the caller's error quotes the number from its first
    // character.
    held_ = v_;
    if (!IsDigit(v_, 0)) return false;
    if (!IsDigit(v_, 1)) {
      if (fixed) return false;
      out = v_[0] - '0';
      v_.remove_prefix(1);
      return true;
    }
    out = (v_[0] - '0') * 10 + (v_[1] - '0');
    v_.remove_prefix(2);
    return true;
  }
  std::unexpected<Error> Cannot(std::string_view value_elem, std::string_view layout_elem) {
    return Fail("parsing time " + detail::GoTimeQuote(in_) + " as " + detail::GoTimeQuote(kLayout) +
                ": cannot parse " + detail::GoTimeQuote(value_elem) + " as " +
                detail::GoTimeQuote(layout_elem));
  }
  std::unexpected<Error> Range(std::string_view what) {
    return Message(": " + std::string(what) + " out of range");
  }
  std::unexpected<Error> Message(const std::string& msg) {
    return Fail("parsing time " + detail::GoTimeQuote(in_) + msg);
  }

  std::string_view in_;
  std::string_view v_;
  std::string_view held_;
};

}  // namespace

CivilTime Civil(Time t) {
  // Rounding down to the day first keeps t - day within 0 to 24 hours: one microsecond before 1970
  // gives 1969-12-31 and 23:59:59.
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<seconds>(t - day));
  return {int(ymd.year()),          unsigned(ymd.month()),      unsigned(ymd.day()),
          int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

Time Now() { return floor<microseconds>(std::chrono::system_clock::now()); }

std::string FormatRFC3339(Time t) { return FormatSeconds(t) + "Z"; }

std::string FormatRFC3339Nano(Time t) {
  // For -1 µs the whole second is -1 and the remainder 999999, which prints as ".999999".
  const Time whole = floor<seconds>(t);
  return FormatFraction(whole, (t - whole).count(), 6);
}

std::string FormatRFC3339Nano(NanoTime t) {
  const Time whole = floor<seconds>(t);
  return FormatFraction(whole, (t - NanoTime(whole)).count(), 9);
}

Result<Time> ParseRFC3339(std::string_view s) {
  const auto p = KORVEL_TRY(Rfc3339Parser(s).Run());
  // Digits below a microsecond are cut, not rounded: 123456789 ns becomes 123456 µs.
  return Time(p.secs) + microseconds(p.nsec / 1000);
}

Result<NanoTime> ParseRFC3339Nano(std::string_view s) {
  const auto p = KORVEL_TRY(Rfc3339Parser(s).Run());
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // Tested in seconds, before the scaling to nanoseconds could overflow. The limit is 9223372035,
  // one second short of the largest that fits, which leaves room for the fraction added below.
  if (p.secs.time_since_epoch().count() > kMax || p.secs.time_since_epoch().count() < -kMax)
    return Fail("parsing time " + detail::GoTimeQuote(s) + ": year out of range");
  return NanoTime(p.secs) + nanoseconds(p.nsec);
}

// Rounds down, so -1 µs is -1 ms and not 0.
int64_t UnixMilli(Time t) { return floor<milliseconds>(t).time_since_epoch().count(); }
Time FromUnixMilli(int64_t ms) { return Time(milliseconds(ms)); }
int64_t UnixMicro(Time t) { return t.time_since_epoch().count(); }
Time FromUnixMicro(int64_t us) { return Time(microseconds(us)); }
int64_t UnixSeconds(Time t) { return floor<seconds>(t).time_since_epoch().count(); }
Time FromUnixSeconds(int64_t s) { return Time(seconds(s)); }

}  // namespace korvel
