#include "numbra/support/json.h"

#include <cmath>

#include "numbra/support/errors.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

bool append_short_escape(std::string& out, char32_t c) {
  switch (c) {
    case U'"': out += "\\\""; return true;
    case U'\\': out += "\\\\"; return true;
    case U'\n': out += "\\n"; return true;
    case U'\r': out += "\\r"; return true;
    case U'\t': out += "\\t"; return true;
    case U'\b': out += "\\b"; return true;
    case U'\f': out += "\\f"; return true;
    default: return false;
  }
}

void append_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out.push_back('"');
  if (!ensure_ascii) {
    // Bytes beyond ASCII pass through as written.
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      if (append_short_escape(out, c)) continue;
      if (c < 0x20) {
        append_u_escape(out, c);
      } else {
        out.push_back(ch);
      }
    }
  } else {
    for (const char32_t c : text::to_u32(s)) {
      if (append_short_escape(out, c)) continue;
      if (c >= 0x20 && c < 0x7F) {
        out.push_back(static_cast<char>(c));
      } else if (c > 0xFFFF) {
        // For U+1F600, v = 0xF600, giving 0xD83D then 0xDE00.
        const char32_t v = c - 0x10000;
        append_u_escape(out, 0xD800 | (v >> 10));
        append_u_escape(out, 0xDC00 | (v & 0x3FF));
      } else {
        append_u_escape(out, c);
      }
    }
  }
  out.push_back('"');
}

// Handled before float_repr, which would write inf and nan instead of these spellings.
std::string float_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return fmtx::float_repr(x);
}

void newline(std::string& out, const DumpOptions& o, int depth) {
  out.push_back('\n');
  // For example, indent 2 at depth 3 gives six spaces; this is called only when indent is set.
  out.append(static_cast<std::size_t>(*o.indent) * static_cast<std::size_t>(depth), ' ');
}

void dump(std::string& out, const Json& v, const DumpOptions& o, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += float_text(v.get<double>()); return;
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
    case Json::value_t::array: {
      // Empty containers stay on one line even when indenting.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        // With indent the line break follows the comma, so there is no trailing space.
        if (!first) out += o.indent ? "," : ", ";
        first = false;
        if (o.indent) newline(out, o, depth + 1);
        dump(out, item, o, depth + 1);
      }
      // The closing bracket sits at the container's own depth, one level left of its items.
      if (o.indent) newline(out, o, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += o.indent ? "," : ", ";
        first = false;
        if (o.indent) newline(out, o, depth + 1);
        append_string(out, key, o.ensure_ascii);
        out += ": ";
        dump(out, item, o, depth + 1);
      }
      if (o.indent) newline(out, o, depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // Binary and discarded values have no JSON text.
      throw ValueError("JSON 里有写不出的值");
  }
}

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  dump(out, value, options, 0);
  return out;
}

Json loads(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Parser errors are rethrown with the same message as ValueError, so callers catch one error
    // type.
    throw ValueError(e.what());
  }
}

}  // namespace numbra::json
