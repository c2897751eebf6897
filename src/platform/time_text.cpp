/*
 * Converts between time values, RFC 3339 text and the date texts SQLite stores. Both parsing
 * functions go through parseStored, which walks a Cursor over the text, fills a Parsed and checks
 * its ranges at the end. parseRfc3339 first applies stricter rules of its own, because parseStored
 * also accepts shorter forms. Formatting shares offsetText for the zone.
 */
#include "platform/time_text.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/text.hpp"

namespace quorvane::platform {
namespace {

std::string twoDigits(long value) {
  // Large enough for any 64-bit long with its sign and terminator.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%02ld", value);
  return buffer;
}

std::string offsetText(long offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  const char sign = offsetSeconds < 0 ? '-' : '+';
  // The sign is split off first so that the quotient and remainder are not negative: -12600 gives
  // 210 minutes and "-03:30". Seconds within a minute are dropped.
  const long minutes = std::labs(offsetSeconds) / 60;
  return concat(sign, twoDigits(minutes / 60), ":", twoDigits(minutes % 60));
}

// A small cursor over the stored text; each read either consumes what it
// expects or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::optional<int> digits(size_t count) {
    // pos_ stays within the text, so the subtraction cannot wrap around.
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      // A failure leaves pos_ where it was, since it moves only after all the digits are read.
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool takeAny(std::string_view choices) {
    if (pos_ < text_.size() && choices.find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string_view digitRun() {
    const size_t start = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  bool done() const { return pos_ == text_.size(); }
  // The null character stands for the end of the text.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct Parsed {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;  // digits after the point, trailing zeros removed
  long offsetSeconds = 0;
};

bool validDate(const Parsed& p) {
  // February has 29 here; the leap year test below then refuses the 29th in other years, such as
  // 1900 or 2023.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (p.month < 1 || p.month > 12 || p.day < 1) return false;
  if (p.day > kDays[p.month - 1]) return false;
  const bool leap = (p.year % 4 == 0 && p.year % 100 != 0) || p.year % 400 == 0;
  if (p.month == 2 && p.day == 29 && !leap) return false;
  // The fields come from unsigned digits, so lower bounds need no test. A leap second written as
  // 60 is refused.
  return p.hour < 24 && p.minute < 60 && p.second < 60;
}

bool parseZone(Cursor& in, Parsed& out) {
  // No zone means offset 0, which is UTC.
  if (in.done()) return true;
  const char sign = in.peek();
  if (!in.takeAny("+-")) return false;
  const auto hours = in.digits(2);
  if (!hours || !in.take(':')) return false;
  const auto minutes = in.digits(2);
  if (!minutes || !in.done()) return false;
  // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds; a minus sign negates the whole sum, minutes
  // included.
  out.offsetSeconds = (*hours * 3600L + *minutes * 60L) * (sign == '-' ? -1 : 1);
  return true;
}

// The layouts SQLite's own date functions write: a date, optionally "T" or a
// blank and hours:minutes, optionally :seconds and a fraction, optionally a
// numeric zone; a final "Z" means UTC.
std::optional<Parsed> parseStored(std::string_view text) {
  // With the "Z" gone, the rest reads like a text without a zone and keeps offset 0.
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  Cursor in(text);
  Parsed out;
  const auto year = in.digits(4);
  if (!year || !in.take('-')) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || !in.take('-')) return std::nullopt;
  const auto day = in.digits(2);
  if (!day) return std::nullopt;
  out.year = *year, out.month = *month, out.day = *day;
  // A date alone is accepted and means midnight.
  if (!in.done()) {
    if (!in.takeAny("T ")) return std::nullopt;
    const auto hour = in.digits(2);
    if (!hour || !in.take(':')) return std::nullopt;
    const auto minute = in.digits(2);
    if (!minute) return std::nullopt;
    out.hour = *hour, out.minute = *minute;
    if (in.take(':')) {
      const auto second = in.digits(2);
      if (!second) return std::nullopt;
      out.second = *second;
      if (in.take('.')) {
        std::string fraction(in.digitRun());
        // A point needs one to nine digits after it. Zeros are then stripped from the end, so
        // ".500" keeps "5" and ".000" leaves no fraction.
        if (fraction.empty() || fraction.size() > 9) return std::nullopt;
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        out.fraction = fraction;
      }
    }
    if (!parseZone(in, out)) return std::nullopt;
  }
  if (!validDate(out)) return std::nullopt;
  return out;
}

}  // namespace

std::string rfc3339Local(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  // localtime_r sets tm_gmtoff to the offset in force at that moment, daylight saving time
  // included.
  return concat(buffer, offsetText(local.tm_gmtoff));
}

std::string rfc3339LocalNow() { return rfc3339Local(std::time(nullptr)); }

std::optional<std::time_t> parseRfc3339(std::string_view text) {
  // A date alone, or a time without seconds or a zone, is no RFC 3339 date-time.
  constexpr std::size_t kSecondsEnd = 19;  // "YYYY-MM-DDTHH:MM:SS"
  // The length test comes first and makes the fixed positions 10 and 16 valid. Position 16 is
  // where the colon before the seconds stands.
  if (text.size() < kSecondsEnd + 1 || text[16] != ':') return std::nullopt;
  std::string normal(text);
  // parseStored knows just the capital letters, so the lower-case forms are raised first.
  if (normal[10] == 't') normal[10] = 'T';
  if (normal.back() == 'z') normal.back() = 'Z';
  // A numeric zone such as "+02:00" takes six characters, so its sign stands sixth from the end.
  // The zone is demanded here because parseStored would take a missing one for UTC.
  const bool zoned = normal.back() == 'Z' ||
                     (normal.size() >= kSecondsEnd + 6 &&
                      (normal[normal.size() - 6] == '+' || normal[normal.size() - 6] == '-'));
  if (!zoned) return std::nullopt;
  const auto parsed = parseStored(normal);
  if (!parsed) return std::nullopt;
  std::tm utc{};
  utc.tm_year = parsed->year - 1900;
  utc.tm_mon = parsed->month - 1;
  utc.tm_mday = parsed->day;
  utc.tm_hour = parsed->hour;
  utc.tm_min = parsed->minute;
  utc.tm_sec = parsed->second;
  // timegm reads the fields as UTC, whatever the local zone. Subtracting the offset then gives the
  // real moment: 12:00 at +02:00 is 10:00 UTC. A fraction of a second is dropped.
  return ::timegm(&utc) - parsed->offsetSeconds;
}

std::string sqliteUtcText(std::time_t when) {
  std::tm utc{};
  ::gmtime_r(&when, &utc);
  char buffer[32];
  // The text carries no zone; parseStored reads such a text back as UTC.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc);
  return buffer;
}

std::string sqliteTimeToRfc3339(std::string_view stored) {
  const auto parsed = parseStored(stored);
  // A text in an unknown layout is passed through unchanged, so the caller gets no sign of the
  // failure.
  if (!parsed) return std::string(stored);
  char buffer[32];
  // The clock fields are kept as stored and the offset is appended, without conversion to UTC:
  // "2024-05-01 12:30" becomes "2024-05-01T12:30:00Z".
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", parsed->year, parsed->month,
                parsed->day, parsed->hour, parsed->minute, parsed->second);
  std::string text = buffer;
  if (!parsed->fraction.empty()) text += concat(".", parsed->fraction);
  return text + offsetText(parsed->offsetSeconds);
}

}  // namespace quorvane::platform
