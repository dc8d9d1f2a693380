#pragma once
// JSON text in one exact layout: the one Python's json.dumps gives, so that files written
// by every module look the same (indent, separators, float digits, escapes).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace numbra::json {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  // Spaces per level; absent writes everything on one line with ", " and ": ".
  std::optional<int> indent = 2;
  // Escape everything beyond ASCII as \uXXXX (surrogate pairs above U+FFFF).
  bool ensure_ascii = false;
};

// A value, or null when it is absent.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Keys in map order, no final line break. Floats in shortest round-trip form ("0.5",
// "2.0", "1e-05"), NaN and infinities as NaN / Infinity / -Infinity.
std::string dumps(const Json& value, const DumpOptions& options = {});

// Parses UTF-8 JSON text; throws numbra::ValueError with the reader's reason. Invalid UTF-8
// inside strings is refused.
Json loads(std::string_view text);

}  // namespace numbra::json
