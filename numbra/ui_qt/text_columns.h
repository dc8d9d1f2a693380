#pragma once
// Text at the Qt edge. The engine speaks UTF-8 and counts columns in code points; Qt's
// strings are UTF-16 and its text positions count UTF-16 units. Every conversion goes
// through these.
#include <algorithm>
#include <string>
#include <string_view>

#include <QString>

namespace numbra::ui_qt {

inline QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
inline std::string ss(const QString& s) { return s.toStdString(); }

// UTF-16 offset of the first `code_points` characters of a line (clamped to the line).
inline int utf16_offset(const QString& line, int code_points) {
  int units = 0;
  for (int seen = 0; seen < code_points && units < line.size(); ++seen)
    units += (line.at(units).isHighSurrogate() && units + 1 < line.size()) ? 2 : 1;
  return std::min(units, static_cast<int>(line.size()));
}

// Code points in the first `units` UTF-16 units of a line.
inline int code_points_before(const QString& line, int units) {
  return static_cast<int>(line.left(std::clamp(units, 0, static_cast<int>(line.size()))).toUcs4().size());
}

}  // namespace numbra::ui_qt
