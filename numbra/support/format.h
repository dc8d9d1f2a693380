#pragma once
// Number formatting and rounding with Python's results.
#include <string>

namespace numbra::fmtx {

// Python round(x): nearest integer, ties to even.
double round_half_even(double x);
long long round_half_even_int(double x);
// Python round(x, ndigits): correctly rounded on the exact binary value.
double round_to(double x, int ndigits);

// printf "%.<precision>g".
std::string format_g(double x, int precision = 6);
// Python repr(float): shortest round-trip digits, "1.0", "1e-05", "1e+16", "inf", "nan".
std::string float_repr(double x);

}  // namespace numbra::fmtx
