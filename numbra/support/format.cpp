/*
 * Rounds doubles half to even and writes them as text, with float_repr laying out the shortest
 * round-trip digits as Python's repr does.
 */
#include "numbra/support/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace numbra::fmtx {

double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  // Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4.
  return std::nearbyint(x);  // default rounding mode is to-nearest-even
}

long long round_half_even_int(double x) { return static_cast<long long>(round_half_even(x)); }

double round_to(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits < 0) {
    // With -2, 1250 becomes 12.5, then 12, then 1200.
    const double p = std::pow(10.0, -ndigits);
    return round_half_even(x / p) * p;
  }
  char buf[512];
  // Rounding is left to printf's decimal conversion of the exact binary value; the text is then
  // parsed back.
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
  return std::strtod(buf, nullptr);
}

std::string format_g(double x, int precision) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", precision, x);
  return buf;
}

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out as Python does.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto epos = sci.find('e');
  std::string digits = sci.substr(0, epos);
  const int exp = std::atoi(sci.c_str() + epos + 1);
  // 1234.5 arrives as 1.2345e+03, leaving digits 12345 and exp 3.
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  const int n = static_cast<int>(digits.size());
  std::string out;
  if (exp < -4 || exp >= 16) {
    out = digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (exp + 1 >= n) {
    // Whole numbers pad with zeros and end in .0: 1200 has digits 12 and exp 3, giving 1200.0.
    out = digits + std::string(static_cast<std::size_t>(exp + 1 - n), '0') + ".0";
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return sign + out;
}

}  // namespace numbra::fmtx
