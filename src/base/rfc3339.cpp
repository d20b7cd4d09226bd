// RFC 3339 times: written in UTC with nanoseconds, read with any numeric offset.

#include <fmt/format.h>

#include <limits>

#include "base/text.h"

namespace sorn {
namespace {

using namespace std::chrono;

Error invalidTime(std::string_view text, std::string_view why) {
  return Error(fmt::format("invalid RFC 3339 time \"{}\": {}", text, why));
}

// Reads exactly `width` decimal digits at text[pos].
std::optional<int> digits(std::string_view text, size_t pos, size_t width) {
  if (pos + width > text.size())
    return std::nullopt;
  int v = 0;
  for (size_t k = pos; k < pos + width; ++k) {
    if (text[k] < '0' || text[k] > '9')
      return std::nullopt;
    v = v * 10 + (text[k] - '0');
  }
  return v;
}

}  // namespace

std::string formatRfc3339(system_clock::time_point t) {
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{ns - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += fmt::format(".{:0{}}", frac, width);
  }
  out.push_back('Z');
  return out;
}

Result<system_clock::time_point> parseRfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.F+](Z|+HH:MM|-HH:MM)
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto dayOfMonth = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !dayOfMonth || !hour || !minute || !second || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return fail(invalidTime(text, "not in the form YYYY-MM-DDTHH:MM:SSZ"));

  size_t pos = 19;
  int64_t fracNs = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      fracNs += (text[pos] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start)
      return fail(invalidTime(text, "empty fraction of a second"));
  }

  int offsetMinutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const auto offH = digits(text, pos + 1, 2);
    const auto offM = digits(text, pos + 4, 2);
    if (!offH || !offM || text[pos + 3] != ':')
      return fail(invalidTime(text, "invalid zone offset"));
    if (*offH > 23 || *offM > 59)
      return fail(invalidTime(text, "zone offset out of range"));
    offsetMinutes = (*offH * 60 + *offM) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail(invalidTime(text, "missing zone"));
  }
  if (pos != text.size())
    return fail(invalidTime(text, "extra text after the zone"));

  const year_month_day ymd{std::chrono::year{*year},
                           std::chrono::month{static_cast<unsigned>(*month)},
                           std::chrono::day{static_cast<unsigned>(*dayOfMonth)}};
  if (!ymd.ok())
    return fail(invalidTime(text, "date out of range"));
  if (*hour > 23 || *minute > 59 || *second > 59)
    return fail(invalidTime(text, "time of day out of range"));

  // Years 0000-9999 in seconds always fit in 64 bits; nanoseconds since 1970 do not.
  const int64_t secs = static_cast<int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                       *hour * 3600 + *minute * 60 + *second - int64_t{offsetMinutes} * 60;
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs || secs < -kMaxSecs)
    return fail(invalidTime(text, "outside the representable range"));
  return system_clock::time_point{
      duration_cast<system_clock::duration>(nanoseconds{secs * 1'000'000'000 + fracNs})};
}

}  // namespace sorn
