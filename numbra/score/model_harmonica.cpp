// Harmonica and game-key tables of the score model.
#include <algorithm>
#include <cctype>

#include "numbra/score/model.h"
#include "numbra/support/text.h"

namespace numbra {

namespace {

// Semitones above degree 1 for degrees 1..7, indexed by degree - 1. harmonica_index adds them to
// the octave offset, so a middle 5 gives 12 + 0 + 7 = 19.
constexpr int DEGREE_SEMITONES[] = {0, 2, 4, 5, 7, 9, 11};
// Keys for degrees 1..7 in order; delta_harmonica_slot picks GAME_KEYS[degree - 1].
constexpr std::string_view GAME_KEYS[] = {"Z", "X", "C", "V", "B", "N", "M"};

// The degree 1..7 of a note's stripped num, or 0.
int degree_of(const Note& note) {
  // The num must be exactly one character after stripping: " 5 " gives 5, while "0" (a rest) and
  // "12" give 0, which every caller reads as "no pitched degree".
  const std::string num = text::strip(note.num);
  if (num.size() != 1 || num[0] < '1' || num[0] > '7') return 0;
  return num[0] - '0';
}

// Shared by both resolvers. An absent or all-blank value falls back to the default, and the
// stripped text must equal a choice exactly, so case counts ("Delta" is rejected). The error
// quotes the value as given, not the stripped one, and lists every choice.
std::string resolve_choice(std::optional<std::string_view> value,
                           std::span<const std::string_view> choices, std::string_view fallback,
                           std::string_view message) {
  if (!value) return std::string(fallback);
  const std::string stripped = text::strip(*value);
  if (stripped.empty()) return std::string(fallback);
  if (std::find(choices.begin(), choices.end(), stripped) != choices.end()) return stripped;
  throw ValueError(std::string(message) + text::repr(*value) + "，可选：" + text::join_list(choices));
}

// Linear search over at most 37 entries. The pointer aims into a function-static table, so it
// stays valid after the call; it is null when the index has no entry, which callers turn into an
// unplayable slot.
const TableEntry* find_entry(const std::vector<std::pair<int, TableEntry>>& table, int index) {
  for (const auto& [i, e] : table)
    if (i == index) return &e;
  return nullptr;
}

// Any other kind string falls through to diatonic; both callers pass a kind that has already been
// resolved or defaulted.
const std::vector<std::pair<int, TableEntry>>& table_of(std::string_view kind) {
  if (kind == "chromatic") return chromatic_table();
  if (kind == "tremolo") return tremolo_table();
  return diatonic_table();
}

}  // namespace

// Returns the first entry whose name matches, or an empty view when none does.
std::string_view label_of(std::span<const NamedText> table, std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return e.text;
  return {};
}

// An unavailable slot shows "?", a tremolo slot (no hole) the arrow alone ("↑"), and a diatonic
// middle 1 "4↑".
std::string HarmonicaSlot::label() const {
  if (!available) return "?";
  if (!hole) return breath;
  return std::to_string(*hole) + breath;
}

std::string DeltaHarmonicaSlot::label() const {
  if (!available) return "?";
  std::string mods;
  if (low_oct) mods += "L";
  if (high_oct) mods += "R";
  if (wheel) mods += "W";
  std::string k = key;
  // When any modifier is present, a letter key is lowercased so that it stands apart from the
  // modifier letters: a low 1 gives "Lz", and a sharp high 1 gives "W," because "," is not a
  // letter.
  if (!mods.empty() && k.size() == 1 && std::isalpha(static_cast<unsigned char>(k[0])))
    k = text::lower_ascii(k);
  return mods + k;
}

std::optional<int> harmonica_index(const Note& note) {
  const int degree = degree_of(note);
  if (!degree) return std::nullopt;
  // high2 is tested first and high before low, so a note flagged both low and high counts as high.
  // A low 1 gives 0, a middle 1 gives 12 and a 1'' gives 12 + 24 + 0 = 36.
  const int octave = note.high2 ? 2 : note.high ? 1 : note.low ? -1 : 0;
  return 12 + 12 * octave + DEGREE_SEMITONES[degree - 1];
}

// Semitone index to hole and arrow. Indexes left out (for example 1, 5 and 9 in the lowest octave)
// have no entry, so harmonica_slot marks those notes unplayable.
const std::vector<std::pair<int, TableEntry>>& diatonic_table() {
  static const std::vector<std::pair<int, TableEntry>> table = {
      {0, {1, "↑"}},  {2, {1, "↓"}},  {4, {2, "↑"}},  {7, {3, "↑"}},  {11, {3, "↓"}},
      {12, {4, "↑"}}, {14, {4, "↓"}}, {16, {5, "↑"}}, {17, {5, "↓"}}, {19, {6, "↑"}},
      {21, {6, "↓"}}, {23, {7, "↓"}}, {24, {7, "↑"}}, {26, {8, "↓"}}, {28, {8, "↑"}},
      {29, {9, "↓"}}, {31, {9, "↑"}}, {33, {10, "↓"}}, {36, {10, "↑"}}};
  return table;
}

const std::vector<std::pair<int, TableEntry>>& chromatic_table() {
  // Built once, on the first call. The twelve holes form three groups of four, and each group
  // repeats the blow and draw offsets twelve semitones higher: hole 6 is group 1, position 1, so
  // it blows 16 and draws 17.
  static const std::vector<std::pair<int, TableEntry>> table = [] {
    constexpr int blow[] = {0, 4, 7, 12};
    constexpr int draw[] = {2, 5, 9, 11};
    std::vector<std::pair<int, TableEntry>> t;
    auto put = [&t](int index, TableEntry e) {
      for (auto& [i, old] : t)
        if (i == index) {
          // Neighbouring groups share a blow pitch: hole 4 blows 12 + 0·12 … that is group 0
          // position 3, index 12, and hole 5 (group 1 position 0) also blows 12. Hole 5 overwrites
          // it, so index 12 maps to hole 5. Holes 8 and 9 share index 24 the same way.
          old = e;  // a later hole wins
          return;
        }
      t.emplace_back(index, e);
    };
    for (int hole = 1; hole <= 12; ++hole) {
      const int group = (hole - 1) / 4, pos = (hole - 1) % 4;
      put(12 * group + blow[pos], {hole, "↑"});
      put(12 * group + draw[pos], {hole, "↓"});
    }
    // Sorting puts the entries in index order, like the literal tables; find_entry does not depend
    // on that order.
    std::sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return t;
  }();
  return table;
}

const std::vector<std::pair<int, TableEntry>>& tremolo_table() {
  // Holds every index 0..36 whose place within the octave is a degree's semitone. Hole is 0
  // because this kind shows no hole numbers. Degrees 1, 3 and 5 blow and the rest draw, so index
  // 16 (16 % 12 = 4, degree 3) blows. DEGREE_SEMITONES has no repeats, so each index is added at
  // most once.
  static const std::vector<std::pair<int, TableEntry>> table = [] {
    std::vector<std::pair<int, TableEntry>> t;
    for (int index = 0; index <= 36; ++index) {
      for (int d = 0; d < 7; ++d) {
        if (index % 12 != DEGREE_SEMITONES[d]) continue;
        t.emplace_back(index, TableEntry{0, (d == 0 || d == 2 || d == 4) ? "↑" : "↓"});
      }
    }
    return t;
  }();
  return table;
}

const std::vector<std::pair<int, TableEntry>>& tremolo_sample_table() {
  // The playback table for the tremolo kind. It carries real hole numbers and the words
  // "blow"/"draw" that HarmonicaSampleSlot needs, neither of which tremolo_table has. Indexes
  // missing here give an unplayable sample slot.
  static const std::vector<std::pair<int, TableEntry>> table = {
      {0, {1, "blow"}},   {2, {2, "draw"}},   {4, {3, "blow"}},   {5, {4, "draw"}},
      {7, {5, "blow"}},   {9, {6, "draw"}},   {11, {8, "draw"}},  {12, {7, "blow"}},
      {14, {10, "draw"}}, {16, {9, "blow"}},  {17, {12, "draw"}}, {19, {11, "blow"}},
      {21, {14, "draw"}}, {23, {16, "draw"}}, {24, {13, "blow"}}, {26, {18, "draw"}},
      {28, {15, "blow"}}, {29, {20, "draw"}}, {31, {17, "blow"}}, {33, {22, "draw"}},
      {35, {24, "draw"}}, {36, {19, "blow"}}};
  return table;
}

std::string resolve_annotation_mode(std::optional<std::string_view> mode) {
  // " delta " resolves to "delta"; "Delta" throws ValueError.
  return resolve_choice(mode, ANNOTATION_MODES, DEFAULT_ANNOTATION_MODE, "未知标注类型 ");
}

std::string resolve_harmonica_kind(std::optional<std::string_view> kind) {
  return resolve_choice(kind, HARMONICA_KINDS, DEFAULT_HARMONICA_KIND, "未知口琴类型 ");
}

std::optional<HarmonicaSlot> harmonica_slot(const Note& note, std::string_view kind) {
  // The kind is resolved before the note is looked at, so an unknown kind throws even for a rest.
  const std::string k = resolve_harmonica_kind(kind);
  const auto index = harmonica_index(note);
  if (!index) return std::nullopt;
  // Only the chromatic kind plays sharps. On the other kinds a sharp note is unplayable rather
  // than absent, so its mark still shows "?".
  if (note.sharp && k != "chromatic") return UNPLAYABLE;
  const TableEntry* e = find_entry(table_of(k), *index);
  if (!e) return UNPLAYABLE;
  // Tremolo mark entries carry hole 0, which becomes an absent hole, so label() shows only the
  // arrow.
  return HarmonicaSlot{e->hole ? std::optional<int>(e->hole) : std::nullopt, std::string(e->breath),
                       true};
}

std::optional<DeltaHarmonicaSlot> delta_harmonica_slot(const Note& note) {
  const int degree = degree_of(note);
  if (!degree) return std::nullopt;
  // The three key rows with one modifier each cover low, middle and high. A 1'' or a note flagged
  // both low and high cannot be expressed with them.
  if (note.high2 || (note.low && note.high)) return DELTA_UNPLAYABLE;
  // A high 1 has its own key ",", so the R modifier is left off. A sharp still adds the wheel,
  // giving "W,".
  if (degree == 1 && note.high && !note.low) return DeltaHarmonicaSlot{",", false, false, note.sharp, true};
  return DeltaHarmonicaSlot{std::string(GAME_KEYS[degree - 1]), note.low, note.high, note.sharp, true};
}

// A sharp low 4 gives "#4,". high2 takes precedence over low and high, and anything but a degree
// 1..7 (rests included) gives "".
std::string sample_key(const Note& note) {
  const int degree = degree_of(note);
  if (!degree) return "";
  std::string out = note.sharp ? "#" : "";
  out += static_cast<char>('0' + degree);
  if (note.high2) out += "''";
  else if (note.low) out += ",";
  else if (note.high) out += "'";
  return out;
}

std::optional<HarmonicaSampleSlot> harmonica_sample_slot(const Note& note, std::string_view kind) {
  // Unlike harmonica_slot, this never throws on the kind: a blank or unknown kind quietly becomes
  // diatonic.
  const std::string stripped = text::strip(kind);
  const std::string k =
      std::find(std::begin(HARMONICA_KINDS), std::end(HARMONICA_KINDS), stripped) !=
              std::end(HARMONICA_KINDS)
          ? stripped
          : std::string(DEFAULT_HARMONICA_KIND);
  const auto index = harmonica_index(note);
  if (!index) return std::nullopt;
  // The sharp is not added: a sharp middle 5 and a plain middle 5 both get 60 + 19 = 79.
  const int midi = 60 + *index;
  const HarmonicaSampleSlot unplayable{k, std::nullopt, "", false, false, std::nullopt};
  // Tremolo uses its own sample table, because the mark table has no hole numbers and the check at
  // 438 would reject every tremolo note.
  if (k == "tremolo") {
    if (note.sharp) return unplayable;
    const TableEntry* e = find_entry(tremolo_sample_table(), *index);
    if (!e) return unplayable;
    return HarmonicaSampleSlot{k, e->hole, std::string(e->breath), false, true, midi};
  }
  // Diatonic and chromatic reuse the mark tables. A missing slot, an unavailable one or one
  // without a hole all count as unplayable.
  const auto slot = harmonica_slot(note, k);
  if (!slot || !slot->available || !slot->hole) return unplayable;
  // The arrow becomes the breath word. slide is set only for a chromatic sharp, which plays the
  // same hole with the slide pressed.
  return HarmonicaSampleSlot{k, slot->hole, slot->breath == "↑" ? "blow" : "draw",
                             note.sharp && k == "chromatic", true, midi};
}

std::optional<std::string> harmonica_arrow(std::string_view degree) {
  // The degree text must equal "1".."7" exactly, without stripping; anything else gives an absent
  // arrow.
  const std::string_view arrow = label_of(HARMONICA_BREATH, degree);
  if (arrow.empty()) return std::nullopt;
  return std::string(arrow);
}

}  // namespace numbra
