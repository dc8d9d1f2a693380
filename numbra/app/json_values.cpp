/*
 * Reads loosely typed JSON values without throwing on a wrong type: a truth test, a text form that
 * renders null and booleans as "None", "True" and "False", a number conversion that accepts
 * numeric strings, and a member lookup that yields null for anything missing.
 */
#include "numbra/app/json_values.h"

#include <charconv>
#include <system_error>

#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::app {

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    default:
      // Arrays and objects count as true only when they have elements.
      return !v.empty();
  }
}

namespace {

std::string inner_repr(const Json& v) {
  // Strings nested in arrays or objects go through text::repr, while a top-level string is
  // returned unchanged by text_form.
  if (v.is_string()) return text::repr(v.get_ref<const std::string&>());
  return text_form(v);
}

}  // namespace

std::string text_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<long long>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<unsigned long long>());
    case Json::value_t::number_float:
      return fmtx::float_repr(v.get<double>());
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += inner_repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += text::repr(k) + ": " + inner_repr(item);
      }
      return out + "}";
    }
    default:
      return "";
  }
}

std::optional<double> to_float(const Json& v) {
  // A boolean converts to 1.0 or 0.0; any JSON number converts directly.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string s = text::strip(v.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  // from_chars ignores the locale (a shell may set one with a decimal comma).
  const char* first = s.data();
  const char* last = s.data() + s.size();
  bool negative = false;
  // The sign is taken off here and applied at the end, so "+2.5" works; a lone sign or a doubled
  // one such as "+-1" yields nothing.
  if (*first == '+' || *first == '-') {
    negative = *first == '-';
    ++first;
    if (first == last || *first == '+' || *first == '-') return std::nullopt;
  }
  double d = 0.0;
  const auto [ptr, ec] = std::from_chars(first, last, d, std::chars_format::general);
  // Any unread rest fails the conversion, so "12abc" and "1,5" yield nothing, as does a value out
  // of double's range.
  if (ptr != last) return std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return negative ? -d : d;
}

const Json& member(const Json& v, const char* key) {
  // Returning a reference to one static null lets callers chain lookups such as member(member(d,
  // "a"), "b") without copies or exceptions.
  static const Json null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

}  // namespace numbra::app
