#pragma once
// The records of the score engine and the vocabulary of the score text language.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/config/limits.h"
#include "numbra/support/errors.h"

namespace numbra {

// One note, rest or grace note. Other parts hold notes by identity, so a parse result
// keeps them at stable addresses (see Measure::notes).
struct Note {
  std::string num;  // "1".."7", or "0" for a rest
  bool sharp = false;
  bool low = false;
  bool high = false;
  bool high2 = false;
  double duration = 1.0;
  bool prolong = false;
  int underline = 0;
  bool dotted = false;
  bool tie_to_next = false;
  std::vector<std::string> lyrics;
  bool grace = false;
  bool triplet = false;
  bool space_before = false;
  std::optional<int> src_line;
  std::optional<int> src_col;
  std::optional<int> src_head_len;
  std::optional<int> src_tail_len;
  std::optional<int> src_ord;
  std::optional<std::string> src_oct_inherited;
  bool src_oct_explicit = false;

  // First verse's syllable, or "" when there is none.
  std::string lyric() const;
  // Replaces the first verse; on a note without verses only a non-empty text adds one.
  void set_lyric(const std::string& value);
  // +2, +1, -1 or 0.
  int octave() const;
  bool is_rest() const { return num == "0"; }

  bool operator==(const Note&) const = default;
};

using NotePtr = std::shared_ptr<Note>;

struct Measure {
  std::vector<NotePtr> notes;
  std::optional<std::string> chord;
  std::string bar_after = "|";
  bool repeat_start = false;

  // Field-by-field equality, comparing the notes' values.
  bool operator==(const Measure& other) const;
};

using ScoreLine = std::vector<Measure>;

struct RawScore {
  std::string title;
  std::string body;
  int body_start = 1;
  std::string key;
  std::string time_signature;
  std::optional<int> bpm;

  bool operator==(const RawScore&) const = default;
};

struct TempoMark {
  int measure = 0;
  std::optional<int> bpm;
  bool gradual = false;
  int measures = 0;
  double factor = 1.0;

  bool operator==(const TempoMark&) const = default;
};

// A located error inside one score line.
class ParseError : public ValueError {
 public:
  ParseError(std::string message, double col = 1, std::string snippet = {},
             std::string suggestion = {});
  ~ParseError() override;

  const std::string& message() const { return message_; }
  int col() const { return col_; }
  const std::string& snippet() const { return snippet_; }
  const std::string& suggestion() const { return suggestion_; }

  // "第 L 行，第 C 个字符：msg｜附近：…｜建议：…" (line part only when given).
  std::string format(std::optional<int> line_no = std::nullopt) const;

 private:
  std::string message_;
  int col_;
  std::string snippet_;
  std::string suggestion_;
};

// Notation constants.
inline constexpr std::string_view NOTE_DIGITS = "1234567";
inline constexpr std::string_view REST_DIGIT = "0";
inline constexpr char32_t SHARP_CHAR = U'#';
inline constexpr char32_t GRACE_CHAR = U'^';
inline constexpr std::u32string_view PROLONG_CHARS = U"-~\u2014\uFF5E";
inline constexpr std::u32string_view TIE_CHARS = U"~\u2014\uFF5E";
inline constexpr std::u32string_view DOT_CHARS = U".\u00B7\u30FB\u2027\u22C5";
inline constexpr std::u32string_view OCTAVE_GROUP_OPEN_LOW = U"(";
inline constexpr std::u32string_view OCTAVE_GROUP_OPEN_HIGH = U"[\u3010";
// Opening character -> closing character of an octave group (0 for any other character).
char32_t octave_group_close(char32_t open);
struct OctaveGroup {
  char32_t open;
  char32_t close;
  int octave;  // -1 low, +1 high
};
inline constexpr OctaveGroup OCTAVE_GROUPS[] = {
    {U'(', U')', -1}, {U'[', U']', 1}, {U'\u3010', U'\u3011', 1}};
inline constexpr std::u32string_view OCTAVE_SUFFIX_LOW = U",\uFF0C";
inline constexpr std::u32string_view OCTAVE_SUFFIX_HIGH = U"'\u2032\u2019\uFF07";
inline constexpr std::u32string_view OCTAVE_SUFFIX_ANY = U",\uFF0C'\u2032\u2019\uFF07";
inline constexpr std::string_view OCTAVE_OUT_LOW = ",";
inline constexpr std::string_view OCTAVE_OUT_HIGH = "'";
inline constexpr int TRIPLET_SIZE = 3;
inline constexpr double TRIPLET_RATIO = 2.0 / 3.0;
inline constexpr const char* TIME_SIGNATURES[] = {"2/4", "3/4", "4/4", "6/8"};
inline constexpr std::string_view DEFAULT_TIME_SIGNATURE = "4/4";
inline constexpr std::string_view REPEAT_START = "|:";
inline constexpr std::string_view REPEAT_END = ":|";

}  // namespace numbra

// ---------------------------------------------------------------------------------------
// Harmonica and game-key tables. Every table is for an instrument in C and depends only on
// the written degree, sharp and octave of a note, never on the score's key.

namespace numbra {

struct NamedText {
  std::string_view name;
  std::string_view text;
};

// Annotation modes, in the order they are offered.
inline constexpr std::string_view ANNOTATION_MODES[] = {"off", "harmonica", "delta"};
inline constexpr std::string_view DEFAULT_ANNOTATION_MODE = "off";
inline constexpr NamedText ANNOTATION_MODE_LABELS[] = {
    {"off", "关闭"}, {"harmonica", "口琴 · 吹吸"}, {"delta", "三角洲"}};

inline constexpr std::string_view HARMONICA_KINDS[] = {"diatonic", "chromatic", "tremolo"};
inline constexpr std::string_view DEFAULT_HARMONICA_KIND = "diatonic";
inline constexpr NamedText HARMONICA_KIND_LABELS[] = {
    {"diatonic", "十孔全音阶 C"}, {"chromatic", "半音阶 C（12 孔）"}, {"tremolo", "复音 C（24 孔）"}};
// One legend line per kind; items are separated by U+3000.
inline constexpr NamedText HARMONICA_KIND_NOTES[] = {
    {"diatonic", "4↑ = 第 4 孔吹\u30003↓ = 第 3 孔吸\u3000? = 十孔无此音（需压音/换把位）"},
    {"chromatic", "4↑ = 第 4 孔吹\u30003↓ = 第 3 孔吸\u3000带 # 的音同孔加推键"},
    {"tremolo", "↑ = 吹\u3000↓ = 吸\u3000? = 复音无此音（各厂孔位不同，不标孔号）"}};
inline constexpr std::string_view DELTA_HARMONICA_LEGEND =
    "三角洲：Z\u2026M/, = 1\u20137/1'\u3000L=左键低八度\u3000R=右键高八度\u3000W=滚轮半音\u3000? = 越界";

// The text of `name` in a label table, "" when it has none.
std::string_view label_of(std::span<const NamedText> table, std::string_view name);

// Where a written note lies on a harmonica kind, for the score's marks.
struct HarmonicaSlot {
  std::optional<int> hole;  // absent when the kind shows no hole numbers
  std::string breath;       // "↑" blow, "↓" draw, "" when unavailable
  bool available = true;

  // "?", the arrow alone, or hole and arrow ("4↑").
  std::string label() const;
  bool operator==(const HarmonicaSlot&) const = default;
};
inline const HarmonicaSlot UNPLAYABLE{std::nullopt, "", false};

// Where a written note lies on the game harmonica's keys.
struct DeltaHarmonicaSlot {
  std::string key;        // "Z".."M", or "," for high 1
  bool low_oct = false;   // left mouse button: one octave down
  bool high_oct = false;  // right mouse button: one octave up
  bool wheel = false;     // wheel button: one semitone up
  bool available = true;

  // "?" or the modifier letters L, R, W and the key ("Lz", "W,").
  std::string label() const;
  bool operator==(const DeltaHarmonicaSlot&) const = default;
};
inline const DeltaHarmonicaSlot DELTA_UNPLAYABLE{"", false, false, false, false};

// Where a written note lies for playback.
struct HarmonicaSampleSlot {
  std::string kind;
  std::optional<int> hole;  // absent when unplayable
  std::string breath;       // "blow", "draw" or "" when unplayable
  bool slide = false;       // chromatic sharp: same hole, slide pressed
  bool playable = true;
  std::optional<int> native_midi;  // 60 + semitone index (sharp not added); absent when unplayable

  bool operator==(const HarmonicaSampleSlot&) const = default;
};

// The semitone index of a written note: 12 + 12 * octave + the degree's semitone (0..36),
// the sharp never added. Absent for anything but a degree "1".."7".
std::optional<int> harmonica_index(const Note& note);

// Tables keyed by semitone index.
struct TableEntry {
  int hole;  // 0 on the tremolo marks table (no hole numbers)
  std::string_view breath;
};
const std::vector<std::pair<int, TableEntry>>& diatonic_table();
const std::vector<std::pair<int, TableEntry>>& chromatic_table();
const std::vector<std::pair<int, TableEntry>>& tremolo_table();
const std::vector<std::pair<int, TableEntry>>& tremolo_sample_table();

// Absent or blank -> "off"; else one of ANNOTATION_MODES (case counts) or ValueError.
std::string resolve_annotation_mode(std::optional<std::string_view> mode);
// Absent or blank -> "diatonic"; else one of HARMONICA_KINDS or ValueError.
std::string resolve_harmonica_kind(std::optional<std::string_view> kind);

// Absent for rests and anything but "1".."7"; raises for an unknown kind.
std::optional<HarmonicaSlot> harmonica_slot(const Note& note,
                                            std::string_view kind = DEFAULT_HARMONICA_KIND);
std::optional<DeltaHarmonicaSlot> delta_harmonica_slot(const Note& note);
// Name of the note's recording on the C instrument ("1", "1,", "1'", "1''", "#4"); "" for a rest.
std::string sample_key(const Note& note);
// An unknown kind counts as "diatonic". A note the kind cannot play still gets a slot.
std::optional<HarmonicaSampleSlot> harmonica_sample_slot(
    const Note& note, std::string_view kind = DEFAULT_HARMONICA_KIND);

// Middle-octave diatonic arrows of the seven degrees.
inline constexpr NamedText HARMONICA_BREATH[] = {{"1", "↑"}, {"2", "↓"}, {"3", "↑"}, {"4", "↓"},
                                                 {"5", "↑"}, {"6", "↓"}, {"7", "↓"}};
std::optional<std::string> harmonica_arrow(std::string_view degree);

}  // namespace numbra
