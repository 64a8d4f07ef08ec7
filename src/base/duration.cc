#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/format.h"
#include "base/text.h"

namespace kpz::base {
namespace {

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},          {"\xC2\xB5s", 1000},        {"\xCE\xBCs", 1000},
    {"ms", 1000000},     {"s", 1000000000ULL},  {"m", 60000000000ULL},      {"h", 3600000000000ULL},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail(Errorf("time: invalid duration %s", Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  const uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(IsASCIIDigit(s[0]) || s[0] == '.')) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && IsASCIIDigit(s[i])) {
      if (v > (kMax - 9) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      while (i < s.size() && IsASCIIDigit(s[i])) {
        if (frac <= (std::numeric_limits<uint64_t>::max() - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
      post = i > start;
    }
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsASCIIDigit(s[u])) ++u;
    if (u == 0) return Fail(Errorf("time: missing unit in duration %s", Quote(orig)));
    std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    for (const Unit& k : kUnits) {
      if (k.name == name) unit = k.ns;
    }
    if (!unit) {
      return Fail(Errorf("time: unknown unit %s in duration %s", Quote(name), Quote(orig)));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  auto frac = [](uint64_t v, int prec, std::string* out) -> uint64_t {
    // Appends ".ddd" of v's last prec digits, trimming trailing zeros.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) *out = "." + digits + *out;
    return v;
  };
  std::string out;
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000) {
      return std::string(neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    std::string tail = unit;
    uint64_t whole = frac(u, prec, &tail);
    return std::string(neg ? "-" : "") + std::to_string(whole) + tail;
  }
  std::string tail = "s";
  uint64_t secs = frac(u, 9, &tail);
  uint64_t s = secs % 60;
  uint64_t mins = secs / 60;
  out = std::to_string(s) + tail;
  if (mins > 0) {
    out = std::to_string(mins % 60) + "m" + out;
    uint64_t hours = mins / 60;
    if (hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return (neg ? "-" : "") + out;
}

}  // namespace kpz::base
