#pragma once
// The program's version, defined once: the command line, the crash report and the
// analysis cache key read it from here.
#include <string_view>

namespace numbra {

inline constexpr std::string_view VERSION = "1.5.0";
inline constexpr std::string_view PRODUCT_NAME = "Quorvine";

}  // namespace numbra
