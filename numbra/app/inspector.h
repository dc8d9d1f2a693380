#pragma once
// The note inspector ("当前音"): display texts of the selected note.
#include <string>
#include <utility>
#include <vector>

#include "numbra/score/model.h"

namespace numbra::app {

// Exactly "degree", "octave", "duration", "sharp", "lyric", in this order.
struct InspectorSnapshot {
  std::string degree = "—";
  std::string octave = "—";
  std::string duration = "—";
  std::string sharp = "—";
  std::string lyric = "—";

  // The five (key, text) pairs in order.
  std::vector<std::pair<std::string, std::string>> items() const;
  bool operator==(const InspectorSnapshot&) const = default;
};

// "四分", "八分+1", "二分", "全音符", "四分·", "八分·三连", "倚音", ...
std::string duration_label(const Note& note);
// "休止", "低", "倍高", "高" or "中".
std::string octave_label(const Note& note);
// A null note gives "—" for every key.
InspectorSnapshot note_inspector_snapshot(const Note* note);

}  // namespace numbra::app
