/*
 * Parses the numbered-notation text language: header values (key, time signature, BPM, gradual
 * tempo), score lines into measures of shared Note objects, lyric lines onto those notes, and
 * whole score bodies. Reader scans one UTF-32 text left to right; each group or triplet is read by
 * a fresh Reader one depth level down, and its measures are spliced back into the outer open
 * measure. Chord symbols move between a "waiting" slot and the open measure's slot so that each
 * measure keeps one chord, and every chord that loses its place is reported. walk_score_body first
 * sorts every line into tempo, lyric or score, and works out which score lines end in a tie that
 * carries on into the next score line. It then reads the lines in order, counting measures to
 * place tempo marks and treating each lyric line as the next verse of the latest score line. A
 * BodyPolicy decides what a bad line does; parse_score uses the strict policy, which throws on the
 * first one.
 */
#include "numbra/score/parser.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <exception>

#include "numbra/score/parser_internal.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra {

using UV = std::u32string_view;
using U = std::u32string;

namespace {

bool in_set(UV set, char32_t c) { return set.find(c) != UV::npos; }
bool is_note_digit(char32_t c) { return c >= U'1' && c <= U'7'; }
bool is_any_digit07(char32_t c) { return c >= U'0' && c <= U'7'; }
bool is_low_suffix(char32_t c) { return in_set(OCTAVE_SUFFIX_LOW, c); }
bool is_high_suffix(char32_t c) { return in_set(OCTAVE_SUFFIX_HIGH, c); }
bool is_suffix(char32_t c) { return in_set(OCTAVE_SUFFIX_ANY, c); }
bool is_dot(char32_t c) { return in_set(DOT_CHARS, c); }
bool is_tie_char(char32_t c) { return in_set(TIE_CHARS, c); }
bool is_prolong_char(char32_t c) { return in_set(PROLONG_CHARS, c); }
bool is_ws(char32_t c) { return text::is_space(c); }
bool is_colon(char32_t c) { return c == U':' || c == U'\uFF1A'; }
// Folds ASCII letters only. Full-width and Chinese characters pass through unchanged, so ci_at
// compares them exactly.
char32_t lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c - U'A' + U'a' : c; }
char32_t upper(char32_t c) { return (c >= U'a' && c <= U'z') ? c - U'a' + U'A' : c; }

std::string u8(UV s) { return text::to_utf8(s); }
std::string u8(char32_t c) { return text::to_utf8(c); }

// Trims text::is_space characters from both ends. It returns a view into the same storage, so the
// view is valid only while the source text lives.
UV strip_view(UV s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_ws(s[a])) ++a;
  while (b > a && is_ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Case-insensitive (ASCII) prefix test of s at i against an ASCII or literal word.
bool ci_at(UV s, std::size_t i, UV word) {
  // The length check comes first, so a word that would run past the end fails instead of reading
  // out of range. Both sides are folded, so "KEY" matches U"key".
  if (i + word.size() > s.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (lower(s[i + k]) != lower(word[k])) return false;
  return true;
}

std::size_t skip_ws(UV s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// A pitched head is a digit 1–7, or '#' directly before one. '0' never counts, so a tie can never
// target a rest.
bool pitched_head_at(UV t, std::size_t k) {
  if (k >= t.size()) return false;
  if (is_note_digit(t[k])) return true;
  return t[k] == U'#' && k + 1 < t.size() && is_note_digit(t[k + 1]);
}

// ---- chord grammar -------------------------------------------------------------------

bool digits_to_end(UV s, std::size_t i) {
  for (; i < s.size(); ++i)
    if (!text::is_ascii_digit(s[i])) return false;
  return true;
}

// The tail after the root may be digits alone, or a quality followed by digits: "7", "maj7",
// "sus4" and "m" pass, while "sus" does not, because no "sus" without a digit is listed.
bool chord_quality_rest(UV s, std::size_t i) {
  if (digits_to_end(s, i)) return true;
  static constexpr UV kQualities[] = {U"maj", U"min", U"dim", U"aug", U"sus2", U"sus4", U"m"};
  for (UV q : kQualities)
    if (ci_at(s, i, q) && digits_to_end(s, i + q.size())) return true;
  return false;
}

// 'b' is an accidental in either case, so 'B' after a root also counts as a flat.
bool is_accidental(char32_t c) { return c == U'#' || lower(c) == U'b'; }

// The root is a letter A–G in either case, followed by an optional accidental and then a quality
// tail. "F#m7" has root f; "#m7" is not a quality tail, so the '#' is taken as an accidental and
// "m7" passes.
bool chord_from_root(UV s, std::size_t i) {
  if (i >= s.size()) return false;
  const char32_t r = lower(s[i]);
  if (r < U'a' || r > U'g') return false;
  ++i;
  if (chord_quality_rest(s, i)) return true;
  return i < s.size() && is_accidental(s[i]) && chord_quality_rest(s, i + 1);
}

// ---- errors of the reader --------------------------------------------------------------

const char* const kSuggestUnclosed = "在合适位置补上闭括号 ";
const char* const kSuggestTripletEmpty = "写成 {1 2 3}（正好三个音）";
const char* const kSuggestTripletBar = "把 {} 里的音写在同一小节内，例如 {1 2 3}";
const char* const kSuggestTripletSize = "例如 {1 2 3}、{1_ 2_ 3_}；五连音 / 七连音暂不支持";
const char* const kSuggestGrace =
    "例如 ^1 6（1 弹得快而轻，6 是主音）；倚音没有休止符，不能写 ^0";
const char* const kSuggestSharp =
    "例如 #5、[#123]、(3)#6[7]；和弦请写 [#F]（休止符 0 无音高，不能带升号）";
const char* const kSuggestRestSuffix = "删掉 0 后面的 , 或 '；休止符写 0 / 0_ / 0- 即可";
const char* const kSuggestDoubleHigh = "2–7 写一个 ' 即可；更高的音请改用别的记谱方式";
const char* const kSuggestDoubleSuffix = "用 6,（低）或 1'（高）；两个点只支持 1''（倍高音）";
const char* const kSuggestUnderlines = "用 1_ / 1__ / 1___，不要超过三个 _";
const char* const kSuggestColon = "开始反复写 |:，结束反复写 :|";
const char* const kSuggestStraySuffix = "例如 6,（低音）或 1'（高音）";
const char* const kSuggestStrayProlong = "例如 3- 或 1~2（连音）";
const char* const kSuggestStrayDot = "例如 1. 或 1.-";
const char* const kSuggestStrayUnderline = "例如 1_（八分）、1__（十六分）、1___（三十二分）";
const char* const kSuggestEightNine = "简谱音符为 1–7，休止符用 0";
const char* const kSuggestDepth = "减少 ()、[]、【】、{} 的嵌套层数";

// The limit shown comes from MAX_GROUP_DEPTH, the same value read_inner checks against.
std::string depth_message() {
  return "括号嵌套太深（最多 " + std::to_string(MAX_GROUP_DEPTH) + " 层）";
}

// Only called when a group octave is set. The name is stored on notes and compared again in
// note_to_token.
const char* octave_name(detail::Octave o) { return o == detail::Octave::low ? "low" : "high"; }

// One reading of one text (a line, or a group's content).
class Reader {
 public:
  // When the options leave it unset, blanks separate measures only in a text without any '|'. In
  // that case blanks do not also mark spacing breaks, and the reverse holds for a text with bars.
  // Inner readers are always given both values explicitly.
  Reader(UV text, const detail::StreamOptions& opts) : t_(text), n_(text.size()), o_(opts) {
    blank_sep_ = opts.blank_separates.value_or(text.find(U'|') == UV::npos);
    blank_groups_ = opts.blank_groups.value_or(!blank_sep_);
  }

  // A chord still waiting at the end of a reading that made no measure.
  std::optional<std::string> leftover_chord;

  // In tolerant mode a ParseError is caught: the open measure is closed, the measures read so far
  // are returned along with the error, and the final chord bookkeeping is skipped. Otherwise the
  // error propagates to the caller.
  TolerantResult run() {
    TolerantResult out;
    if (o_.tolerant) {
      try {
        loop();
      } catch (const ParseError& e) {
        close("|");
        out.measures = std::move(closed_);
        out.error = e;
        return out;
      }
    } else {
      loop();
    }
    // The last measure is closed with a plain "|". close does nothing when no note is open.
    close("|");
    // A chord given to a measure that never got a note is still waiting.
    if (open_chord_) {
      if (waiting_) replaced(*waiting_, waiting_col_, *open_chord_);
      waiting_ = std::move(open_chord_);
      waiting_col_ = open_col_;
    }
    // A trailing chord goes onto the last measure only if that measure has none: in "1 2 | [C]", C
    // lands on the measure "1 2". Otherwise the trailing chord is reported as lost.
    if (waiting_ && !closed_.empty()) {
      if (!closed_.back().chord) closed_.back().chord = waiting_;
      else replaced(*waiting_, waiting_col_, *closed_.back().chord);
    }
    // Only when no measure was made is the chord handed upward: group() and triplet() read it from
    // leftover_chord and pass it on to the outer reader.
    if (closed_.empty()) leftover_chord = waiting_;
    out.measures = std::move(closed_);
    return out;
  }

 private:
  UV t_;
  std::size_t n_;
  // Held by reference, so the options must outlive the Reader. An inner reader refers to the local
  // `sub` built in read_inner, which lives for the whole of its run.
  const detail::StreamOptions& o_;
  bool blank_sep_ = false;
  bool blank_groups_ = false;

  // closed_ holds finished measures and open_ the notes of the current one. open_chord_ belongs to
  // the current measure, while waiting_ is a chord read after the last note, kept for the next
  // measure that starts.
  ScoreLine closed_;
  std::vector<NotePtr> open_;
  std::optional<std::string> open_chord_;
  std::optional<std::string> waiting_;
  int open_col_ = 0, waiting_col_ = 0;  // editor columns of the two chords' brackets
  bool repeat_next_ = false;
  // Set by a blank when blanks mark spacing breaks. The next main note pushed gets space_before,
  // and close clears it.
  bool pending_break_ = false;
  // Grace notes are not counted, so blank-separated mode never closes a measure that holds only
  // grace notes.
  std::size_t open_mains_ = 0;  // main notes in the open measure
  std::size_t pos_ = 0;

  // Returns 0 past the end so that lookahead needs no bounds check; 0 matches none of the
  // character tests used here.
  char32_t at(std::size_t i) const { return i < n_ ? t_[i] : 0; }

  [[noreturn]] void fail(const std::string& msg, std::size_t i, std::size_t span,
                         const std::string& suggestion) const {
    // The snippet is the failing span plus up to four characters on each side, clipped to the
    // text. The column is 1-based in the editor's coordinates: base_col + i + 1.
    const std::size_t a = i >= 4 ? i - 4 : 0;
    const std::size_t b = std::min(n_, i + span + 4);
    throw ParseError(msg, static_cast<double>(o_.base_col) + static_cast<double>(i) + 1,
                     u8(t_.substr(a, b - a)), suggestion);
  }

  // bar is the barline written after the measure. An empty open measure records nothing, so "| |"
  // makes no empty measure, and a pending "|:" carries on to the next measure that gets a note.
  void close(const std::string& bar) {
    pending_break_ = false;
    if (open_.empty()) return;
    Measure m;
    m.notes = std::move(open_);
    m.chord = std::move(open_chord_);
    m.bar_after = bar;
    m.repeat_start = repeat_next_;
    closed_.push_back(std::move(m));
    open_.clear();
    open_mains_ = 0;
    open_chord_.reset();
    repeat_next_ = false;
  }

  bool open_has_main() const { return open_mains_ > 0; }

  // Acts only while the open measure has no notes. It is called just before notes are pushed, so a
  // chord written before a note attaches to that note's measure.
  void give_waiting_chord() {
    if (open_.empty() && waiting_) {
      if (open_chord_) replaced(*open_chord_, open_col_, *waiting_);
      open_chord_ = std::move(waiting_);
      open_col_ = waiting_col_;
      waiting_.reset();
    }
  }

  // A measure draws one chord: a chord that another takes the place of is not drawn, and the
  // user is told where it stands.
  void replaced(const std::string& lost, int col, const std::string& kept) const {
    // Silent when there is no notice callback or the lost chord is empty.
    if (!o_.chord_notice || !*o_.chord_notice || lost.empty()) return;
    (*o_.chord_notice)("第 " + std::to_string(col) + " 个字符：和弦 " + lost + " 没有画出：一个小节只画一个和弦，这里画的是 " +
                       kept);
  }

  // A chord read inside a group or triplet (its group opens at col): the measure it stands
  // in takes it while still empty; after notes it waits for the next measure, as a chord
  // written there would.
  void take_inner_chord(const std::optional<std::string>& chord, int col) {
    if (!chord) return;
    // Whichever slot the new chord takes, it replaces the chord that was waiting, so that chord is
    // reported here.
    if (waiting_) replaced(*waiting_, waiting_col_, *chord);  // written before it
    if (open_.empty()) {
      if (open_chord_) replaced(*open_chord_, open_col_, *chord);
      open_chord_ = chord;
      open_col_ = col;
      waiting_.reset();
    } else {
      waiting_ = chord;
      waiting_col_ = col;
    }
  }

  // 1-based editor column of index i in this text.
  int col_of(std::size_t i) const { return o_.base_col + static_cast<int>(i) + 1; }

  // The pending break goes to the first non-grace note of the batch. If every note in it is a
  // grace note, the break stays pending for the next batch.
  void give_break(const std::vector<NotePtr>& notes) {
    if (!pending_break_) return;
    for (const NotePtr& p : notes) {
      if (!p->grace) {
        p->space_before = true;
        pending_break_ = false;
        return;
      }
    }
  }

  void join(std::vector<NotePtr>& notes) {
    for (NotePtr& p : notes) push(std::move(p));
  }

  void push(NotePtr p) {
    if (!p->grace) ++open_mains_;
    open_.push_back(std::move(p));
  }

  // Two-character barlines are tested before a single '|', so "|:" and "||" are never read as "|"
  // followed by a stray character. Blanks after any barline are skipped.
  void loop() {
    while (pos_ < n_) {
      const char32_t c = t_[pos_];
      const char32_t d = at(pos_ + 1);
      if (c == U'|' && d == U':') {
        close("|");
        // Set after the close, so the flag belongs to the measure that starts next.
        repeat_next_ = true;
        pos_ = skip_ws(t_, pos_ + 2);
      } else if (c == U':' && d == U'|') {
        close(":|");
        pos_ = skip_ws(t_, pos_ + 2);
      } else if (c == U'|' && d == U'|') {
        close("||");
        pos_ = skip_ws(t_, pos_ + 2);
      } else if (c == U'|') {
        close("|");
        pos_ = skip_ws(t_, pos_ + 1);
      } else if (is_ws(c)) {
        if (blank_sep_) {
          // A blank closes the measure only once it holds a main note, so "^1 6" keeps the grace
          // note in the same measure as the 6.
          if (open_has_main()) close("|");
        } else if (blank_groups_) {
          // A blank after a main note marks a spacing break; a blank after a grace note does not,
          // so the grace stays joined to the note that follows it.
          if (!open_.empty() && !open_.back()->grace) pending_break_ = true;
        }
        pos_ = skip_ws(t_, pos_);
      } else if (c == U'(' || c == U'[' || c == U'\u3010') {
        group();
      } else if (c == U'{') {
        triplet();
      } else if (c == GRACE_CHAR) {
        grace();
      } else if (c == SHARP_CHAR || is_any_digit07(c)) {
        note();
      } else {
        stray(c);
      }
    }
  }

  // Index of the closer matching the opener at i, counting only openers of the same kind.
  std::size_t match_closer(std::size_t i, char32_t open, char32_t close_c) const {
    // Only openers of the same kind are counted, so in "((1)2)" the outer '(' matches the last
    // ')'. When no closer is found, the error shows up to 16 characters starting at the opener.
    int depth = 0;
    for (std::size_t k = i; k < n_; ++k) {
      if (t_[k] == open) {
        ++depth;
      } else if (t_[k] == close_c) {
        if (--depth == 0) return k;
      }
    }
    const std::size_t b = std::min(n_, i + 16);
    throw ParseError("未闭合的 " + u8(open), static_cast<double>(o_.base_col) + static_cast<double>(i) + 1,
                     u8(t_.substr(i, b - i)), kSuggestUnclosed + u8(close_c));
  }

  TolerantResult read_inner(UV content, std::size_t content_at, std::optional<detail::Octave> oct,
                            bool sep, bool groups, std::size_t opener_at,
                            std::optional<std::string>* leftover) const {
    // The depth is checked before recursing, and the error points at the opener.
    if (o_.depth + 1 > MAX_GROUP_DEPTH) fail(depth_message(), opener_at, 1, kSuggestDepth);
    detail::StreamOptions sub;
    sub.octave = oct;
    sub.blank_separates = sep;
    sub.blank_groups = groups;
    // Inner columns stay in the outer line's coordinates: base_col plus the content's offset in
    // this text.
    sub.base_col = o_.base_col + static_cast<int>(content_at);
    // An inner reader is never tolerant, so its error reaches this run(), which catches it only if
    // this reader is tolerant.
    sub.tolerant = false;
    sub.line_no = o_.line_no;
    // A tie at the end of a group's content cannot see past the closer. With tie_at_end false,
    // "(1~)" reads the '~' as a prolong dash, not as a tie.
    sub.tie_at_end = false;
    sub.depth = o_.depth + 1;
    sub.chord_notice = o_.chord_notice;
    Reader inner(content, sub);
    TolerantResult r = inner.run();
    *leftover = std::move(inner.leftover_chord);
    return r;
  }

  void group() {
    const std::size_t i = pos_;
    const char32_t open = t_[i];
    const char32_t close_c = octave_group_close(open);
    const std::size_t k = match_closer(i, open, close_c);
    const UV content = t_.substr(i + 1, k - i - 1);
    // Only '[' and '【' can hold a chord; "(C)" goes to an inner reader and fails there on the
    // letter.
    if (open != U'(') {
      const UV trimmed = strip_view(content);
      // "[ am7 ]" becomes the waiting chord "Am7" and adds no notes; a chord already waiting is
      // reported as lost.
      if (!trimmed.empty() && detail::match_chord(trimmed)) {
        std::string chord = detail::normalize_chord(u8(trimmed));
        if (waiting_) replaced(*waiting_, waiting_col_, chord);
        waiting_ = std::move(chord);
        waiting_col_ = col_of(i);
        pos_ = k + 1;
        return;
      }
    }
    // Any other content is read as notes that carry the group's octave and the outer blank rules.
    const detail::Octave oct = open == U'(' ? detail::Octave::low : detail::Octave::high;
    std::optional<std::string> leftover;
    TolerantResult inner = read_inner(content, i + 1, oct, blank_sep_, blank_groups_, i, &leftover);
    merge(inner.measures, col_of(i));
    take_inner_chord(leftover, col_of(i));
    pos_ = k + 1;
  }

  // The first inner measure continues the outer open measure, and each later one first closes the
  // previous one with that measure's own barline. Outer "1 (2|3)" gives a closed measure [1, 2]
  // with "|" and leaves [3] open.
  void merge(ScoreLine& inner, int col) {
    if (inner.empty()) return;
    give_waiting_chord();
    for (std::size_t m = 0; m < inner.size(); ++m) {
      Measure& im = inner[m];
      if (m == 0) {
        const bool was_empty = open_.empty();
        take_inner_chord(im.chord, col);
        // A "|:" at the start of the group marks a repeat only if the outer measure was still
        // empty; after notes it is dropped.
        if (im.repeat_start && was_empty) repeat_next_ = true;
      } else {
        close(inner[m - 1].bar_after);
        give_waiting_chord();
        if (im.chord) {
          if (open_chord_) replaced(*open_chord_, open_col_, *im.chord);
          open_chord_ = im.chord;
          open_col_ = col;
        }
        if (im.repeat_start) repeat_next_ = true;
      }
      give_break(im.notes);
      join(im.notes);
    }
  }

  // The content is read with the outer octave and with blanks as plain spacing, so "{1 2 3}" stays
  // one measure.
  void triplet() {
    const std::size_t i = pos_;
    const std::size_t k = match_closer(i, U'{', U'}');
    const std::size_t span = k - i + 1;
    const UV content = t_.substr(i + 1, k - i - 1);
    if (strip_view(content).empty()) fail("三连音组 {} 里没有音符", i, span, kSuggestTripletEmpty);
    std::optional<std::string> leftover;
    TolerantResult inner = read_inner(content, i + 1, o_.octave, false, false, i, &leftover);
    if (inner.measures.size() > 1) fail("三连音组里不能有小节线", i, span, kSuggestTripletBar);
    std::vector<NotePtr> notes;
    std::optional<std::string> chord;
    if (!inner.measures.empty()) {
      notes = std::move(inner.measures[0].notes);
      chord = inner.measures[0].chord;
    }
    // Grace notes are not counted, so "{^1 2 3 4}" has three main notes and passes.
    const auto mains = std::count_if(notes.begin(), notes.end(),
                                     [](const NotePtr& p) { return !p->grace; });
    if (mains != TRIPLET_SIZE)
      fail("三连音需要正好 3 个音，这里是 " + std::to_string(mains) + " 个", i, span,
           kSuggestTripletSize);
    // Every note, grace notes included, is flagged and scaled: an eighth (0.5) becomes 1/3, and a
    // grace note's 0 stays 0.
    for (const NotePtr& p : notes) {
      p->triplet = true;
      p->duration *= TRIPLET_RATIO;
    }
    give_waiting_chord();
    take_inner_chord(chord, col_of(i));
    give_break(notes);
    join(notes);
    pos_ = k + 1;
  }

  // Octave suffix directly after the digit at i; returns the position after it.
  std::size_t suffix(Note& note, std::size_t i) const {
    if (i >= n_ || !is_suffix(t_[i])) return i;
    // A rest followed by any octave mark is an error, even though the rest itself was read as a
    // note.
    if (note.num == "0") fail("休止符 0 没有音高，不能带八度后缀", i, 1, kSuggestRestSuffix);
    if (i + 1 < n_ && is_suffix(t_[i + 1])) {
      // Two high marks are allowed only on 1, where they make 1''. Two marks with a low one among
      // them always fail.
      if (is_high_suffix(t_[i]) && is_high_suffix(t_[i + 1])) {
        if (note.num != "1")
          fail("倍高音只支持 1''，" + note.num + " 不能叠两个高音点", i, 2, kSuggestDoubleHigh);
        note.high2 = true;
        note.high = true;
        note.low = false;
        note.src_oct_explicit = true;
        return i + 2;
      }
      fail("八度后缀只需一个", i, 2, kSuggestDoubleSuffix);
    }
    // An explicit mark overrides the group octave: "(6')" gives a high 6, not a low one.
    if (is_low_suffix(t_[i])) {
      note.low = true;
      note.high = false;
      note.high2 = false;
    } else {
      note.high = true;
      note.low = false;
      note.high2 = false;
    }
    note.src_oct_explicit = true;
    return i + 1;
  }

  // True when a tie character before j leads to a pitched note: either directly, or after blanks,
  // at most one plain barline and any number of chord groups. "1~ | [C] 1" ties. A "||" or a
  // repeat mark ends the search, and so does a second plain bar.
  bool tie_target(std::size_t j) const {
    if (pitched_head_at(t_, j)) return true;
    std::size_t k = j;
    bool bar_used = false;
    while (k < n_) {
      const char32_t c = t_[k];
      if (is_ws(c)) {
        ++k;
      } else if (c == U'|') {
        const char32_t d = at(k + 1);
        if (bar_used || d == U'|' || d == U':') break;
        bar_used = true;
        ++k;
      } else if (c == U'[' || c == U'\u3010') {
        const std::size_t e = detail_chord_end(k);
        if (e == UV::npos) break;
        k = e + 1;
      } else {
        break;
      }
    }
    if (k > j && pitched_head_at(t_, k)) return true;
    // At the very end of the text, the tie reaches the next score line only when tie_at_end says
    // that line starts with a pitched note.
    return o_.tie_at_end && k == n_;
  }

  // Closer of a chord group opened at k (searched without nesting), or npos when the group
  // holds no chord symbol. Characters that cannot stand in a chord end the search early.
  std::size_t detail_chord_end(std::size_t k) const {
    const char32_t close_c = octave_group_close(t_[k]);
    for (std::size_t e = k + 1; e < n_; ++e) {
      const char32_t c = t_[e];
      if (c == close_c) {
        const UV content = strip_view(t_.substr(k + 1, e - k - 1));
        return !content.empty() && detail::match_chord(content) ? e : UV::npos;
      }
      // Blanks, '#' and ASCII letters and digits may stand in a chord. Any other character ends
      // the search early, so "[1 2]" is never taken for a chord.
      const bool chordish = is_ws(c) || c == U'#' || (c < 0x80 && (std::isalnum(static_cast<int>(c))));
      if (!chordish) return UV::npos;
    }
    return UV::npos;
  }

  void stamp(Note& note, std::size_t start, std::size_t head_end, std::size_t tail_end) const {
    // Without a line number the note keeps no source position, and the explicit-octave flag is
    // cleared as well.
    if (!o_.line_no) {
      note.src_oct_explicit = false;
      return;
    }
    note.src_line = o_.line_no;
    note.src_col = o_.base_col + static_cast<int>(start) + 1;
    note.src_head_len = static_cast<int>(head_end - start);
    note.src_tail_len = static_cast<int>(tail_end - head_end);
    // Records the octave the group supplied, so that note_to_token can leave out the suffix the
    // group already gives.
    if (o_.octave) note.src_oct_inherited = octave_name(*o_.octave);
  }

  void apply_group_octave(Note& note) const {
    // Rests never take the group octave.
    if (!o_.octave || note.num == "0") return;
    if (*o_.octave == detail::Octave::low)
      note.low = true;
    else
      note.high = true;
  }

  // Reads "^", an optional "#", then a digit 1–7 and an octave mark. A grace note takes no
  // duration marks and has duration 0, and its source tail length is 0.
  void grace() {
    const std::size_t i = pos_;
    std::size_t j = i + 1;
    auto note = std::make_shared<Note>();
    if (at(j) == SHARP_CHAR) {
      if (!is_note_digit(at(j + 1))) fail("^ 后面必须紧跟一个音符 1–7", i, 1, kSuggestGrace);
      note->sharp = true;
      ++j;
    }
    if (!is_note_digit(at(j))) fail("^ 后面必须紧跟一个音符 1–7", i, 1, kSuggestGrace);
    note->num = u8(t_[j]);
    ++j;
    note->grace = true;
    note->duration = 0;
    apply_group_octave(*note);
    j = suffix(*note, j);
    stamp(*note, i, j, j);
    // A waiting chord is given before the push, so a chord written before a grace note lands on
    // that note's measure.
    give_waiting_chord();
    push(std::move(note));
    pos_ = j;
  }

  // The head is an optional '#', a digit 0–7 and an octave mark. The tail is a run of underlines,
  // dots, dashes and tie characters in any order.
  void note() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    auto note = std::make_shared<Note>();
    if (t_[i] == SHARP_CHAR) {
      if (!is_note_digit(at(i + 1))) fail("# 必须紧贴下一个音符 1–7", i, 1, kSuggestSharp);
      note->sharp = true;
      ++i;
    }
    // '0' reaches this point for rests. "#0" already failed above, because '0' is not a note
    // digit.
    note->num = u8(t_[i]);
    ++i;
    apply_group_octave(*note);
    i = suffix(*note, i);
    const std::size_t head_end = i;
    const bool rest = note->num == "0";
    int underlines = 0, dashes = 0;
    bool dotted = false, tie = false;
    while (i < n_) {
      const char32_t c = t_[i];
      if (c == U'_') {
        ++underlines;
        ++i;
      } else if (is_dot(c)) {
        dotted = true;
        ++i;
      } else if (c == U'-') {
        ++dashes;
        ++i;
      } else if (is_tie_char(c)) {
        ++i;
        if (!rest && tie_target(i)) {
          tie = true;
          break;
        }
        ++dashes;
      } else {
        break;
      }
    }
    // The error column is the first underline, and its span is the number of underlines.
    if (underlines > 3)
      fail("减时线最多三条（三十二分音符）", head_end, static_cast<std::size_t>(underlines),
           kSuggestUnderlines);
    note->underline = underlines;
    note->dotted = dotted;
    note->tie_to_next = tie;
    note->prolong = dashes > 0;
    // The dot multiplies the dashes too: "1_." gives 0.5·1.5 = 0.75, "3--" gives 1 + 2 = 3, and
    // "1.-" gives (1 + 1)·1.5 = 3.
    double dur = std::ldexp(1.0, -underlines) + dashes;
    if (dotted) dur *= 1.5;
    note->duration = dur;
    stamp(*note, start, head_end, i);
    give_waiting_chord();
    if (pending_break_) {
      note->space_before = true;
      pending_break_ = false;
    }
    push(std::move(note));
    pos_ = i;
  }

  // Always throws; the message and suggestion depend on the kind of character found.
  [[noreturn]] void stray(char32_t c) const {
    const std::size_t i = pos_;
    const std::string cs = u8(c);
    if (c == U')' || c == U']' || c == U'}' || c == U'\u3011')
      fail("多余的闭括号 " + cs, i, 1, "删掉多余的 " + cs + "，或补上对应开括号");
    // Only an ASCII ':' gets this message, because a barline pair was not matched; a full-width
    // colon falls through to the generic message.
    if (c == U':') fail("冒号只能用在反复记号里", i, 1, kSuggestColon);
    if (is_suffix(c)) fail("八度后缀 " + cs + " 必须紧跟在音符数字后面", i, 1, kSuggestStraySuffix);
    if (is_prolong_char(c)) fail("延长符 " + cs + " 必须紧跟在音符后面", i, 1, kSuggestStrayProlong);
    if (is_dot(c)) fail("附点必须紧跟在音符后面", i, 1, kSuggestStrayDot);
    if (c == U'_') fail("减时线 _ 必须紧跟在音符后面", i, 1, kSuggestStrayUnderline);
    const std::string q = "无法识别的字符 " + text::repr(cs);
    if (c == U'8' || c == U'9') fail(q, i, 1, kSuggestEightNine);
    fail(q, i, 1, detail::suggest_bad_char(c));
  }
};

// ---- header lines ------------------------------------------------------------------------

// name, blanks, colon, blanks, then a non-empty value: the value, or absent.
std::optional<UV> prefixed_value(UV s, std::initializer_list<UV> names) {
  for (UV name : names) {
    if (!ci_at(s, 0, name)) continue;
    std::size_t i = skip_ws(s, name.size());
    if (i >= s.size() || !is_colon(s[i])) continue;
    i = skip_ws(s, i + 1);
    if (i >= s.size()) continue;
    return s.substr(i);
  }
  return std::nullopt;
}

// "time" blanks "signature".
std::optional<UV> time_signature_value(UV s) {
  // skip_ws accepts zero blanks, so "TimeSignature: 3/4" is read as well as "time signature: 3/4".
  if (!ci_at(s, 0, U"time")) return std::nullopt;
  std::size_t i = skip_ws(s, 4);
  if (!ci_at(s, i, U"signature")) return std::nullopt;
  i = skip_ws(s, i + 9);
  if (i >= s.size() || !is_colon(s[i])) return std::nullopt;
  i = skip_ws(s, i + 1);
  if (i >= s.size()) return std::nullopt;
  return s.substr(i);
}

std::optional<UV> key_value(UV s) { return prefixed_value(s, {U"曲调", U"key"}); }
std::optional<UV> time_value(UV s) {
  if (auto v = prefixed_value(s, {U"拍号", U"time", U"meter"})) return v;
  return time_signature_value(s);
}
std::optional<UV> bpm_value(UV s) { return prefixed_value(s, {U"BPM", U"速度"}); }

struct GradualMatch {
  UV name;
  UV params;
};

// A name either stands alone or is followed by a colon and its parameters. "rit." is listed before
// "rit" so that the dot counts as part of the name. "accelerando" fails: after "accel" comes 'e',
// not a colon.
std::optional<GradualMatch> gradual_match(UV s) {
  static constexpr UV kNames[] = {U"渐快", U"渐慢", U"accel", U"rit.", U"rit"};
  for (UV name : kNames) {
    if (!ci_at(s, 0, name)) continue;
    std::size_t i = skip_ws(s, name.size());
    if (i == s.size()) return GradualMatch{s.substr(0, name.size()), UV()};
    if (!is_colon(s[i])) continue;
    i = skip_ws(s, i + 1);
    return GradualMatch{s.substr(0, name.size()), s.substr(i)};
  }
  return std::nullopt;
}

// When allow_ws is set, blanks pass even if the set lacks them. An empty text passes.
bool all_of_set(UV s, UV set, bool allow_ws) {
  for (char32_t c : s)
    if (!(in_set(set, c) || (allow_ws && is_ws(c)))) return false;
  return true;
}

U trimmed_u32(std::string_view line) { return text::strip(UV(text::to_u32(line))); }

// Decimal digits of any script to an int, saturating.
std::optional<long long> decimal_number(UV s) {
  // Empty text is absent, and so is any character without a decimal value. Once v reaches 10^12
  // further digits are ignored, so a long run cannot overflow and still fails every range check.
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char32_t c : s) {
    const int d = text::decimal_value(c);
    if (d < 0) return std::nullopt;
    if (v < 1000000000000LL) v = v * 10 + d;
  }
  return v;
}

}  // namespace

// ---- patterns ----------------------------------------------------------------------------

bool TextPattern::operator()(std::string_view s) const { return match(trimmed_u32(s)); }

namespace detail {

// A leading '#' or 'b' may come before the root: "#F" and "bB7" match.
bool match_chord(UV s) {
  if (chord_from_root(s, 0)) return true;
  return !s.empty() && is_accidental(s[0]) && chord_from_root(s, 1);
}

// One letter A–G, or '#' or lowercase 'b' followed by a letter: "#f" and "bb" match, "Bb" does
// not.
bool match_key(UV s) {
  std::size_t i = 0;
  if (s.size() == 2 && (s[0] == U'#' || s[0] == U'b')) i = 1;
  if (s.size() != i + 1) return false;
  const char32_t c = lower(s[i]);
  return c >= U'a' && c <= U'g';
}

bool match_key_line(UV s) { return key_value(s).has_value(); }
bool match_time_line(UV s) { return time_value(s).has_value(); }
bool match_bpm_line(UV s) { return bpm_value(s).has_value(); }
bool match_gradual_line(UV s) { return gradual_match(s).has_value(); }

// Digits, optional blanks, an ASCII or full-width slash, optional blanks, then digits to the end:
// "3 / 4" matches, "3/4x" does not.
bool match_bare_time(UV s) {
  std::size_t i = 0;
  const std::size_t a = i;
  while (i < s.size() && text::is_decimal(s[i])) ++i;
  if (i == a) return false;
  i = skip_ws(s, i);
  if (i >= s.size() || (s[i] != U'/' && s[i] != U'\uFF0F')) return false;
  i = skip_ws(s, i + 1);
  const std::size_t b = i;
  while (i < s.size() && text::is_decimal(s[i])) ++i;
  return i > b && i == s.size();
}

// Blanks, rest digits, bars, duration and octave marks and brackets only. is_lyric_line also
// requires a '0', so a line of only "-" is not a rest line.
bool match_rest_only_line(UV s) {
  static constexpr UV kChars =
      U"0|_-~\u2014\uFF5E.()[]\u3010\u3011,\uFF0C'\u2032\u2019\uFF07#/{}:^\u00B7\u30FB\u2027\u22C5";
  return !s.empty() && all_of_set(s, kChars, true);
}

// At least one colon, with nothing but bars, colons and blanks.
bool match_repeat_only_line(UV s) {
  return s.find(U':') != UV::npos && all_of_set(s, U"|:", true);
}

bool match_bar_only_line(UV s) { return !s.empty() && all_of_set(s, U"|", true); }

// ---- reader helpers ------------------------------------------------------------------------

TolerantResult parse_stream(UV text, const StreamOptions& opts) { return Reader(text, opts).run(); }

// A byte search is enough, because '|' is ASCII and cannot appear inside a multibyte UTF-8
// sequence.
bool line_uses_bar(std::string_view text) { return text.find('|') != std::string_view::npos; }

bool is_chord_symbol(std::string_view text) {
  const U t = trimmed_u32(text);
  return !t.empty() && match_chord(t);
}

// The root is uppercased and the listed quality words are lowercased: "am7" gives "Am7" and
// "CMAJ7" gives "Cmaj7". A bare "m" is not listed, so its case is kept as written. Text that is
// not a chord comes back trimmed and otherwise unchanged.
std::string normalize_chord(std::string_view text) {
  const U t = trimmed_u32(text);
  if (t.empty() || !match_chord(t)) return u8(t);
  std::string out;
  std::size_t i = 0;
  if (t[0] == U'#') {
    out += "#";
    i = 1;
  } else if (t[0] == U'b' && chord_from_root(t, 1)) {
    out += "b";
    i = 1;
  }
  out += u8(upper(t[i]));
  ++i;
  if (i < t.size() && is_accidental(t[i])) {
    out += u8(t[i]);
    ++i;
  }
  const UV rest = UV(t).substr(i);
  static constexpr UV kLowered[] = {U"maj", U"min", U"dim", U"aug", U"sus2", U"sus4"};
  for (UV q : kLowered) {
    if (ci_at(rest, 0, q)) {
      return out + u8(q) + u8(rest.substr(q.size()));
    }
  }
  return out + u8(rest);
}

}  // namespace detail

// Clamps to 0..3, so the table index in prolong_mark_count stays in range whatever the field
// holds.
int underline_count(const Note& note) { return std::clamp(note.underline, 0, 3); }

// Inverts the duration formula: undo the triplet ratio and the dot, then take away the underline's
// beats. "1.-" has 3 / 1.5 - 1 = 1 dash, and a dotted eighth has 0.75 / 1.5 - 0.5 = 0. Non-finite
// and negative results give 0, and the count is capped at 10^6.
int prolong_mark_count(const Note& note) {
  double d = note.duration;
  if (note.dotted) d /= 1.5;
  if (note.triplet) d /= TRIPLET_RATIO;
  // Layout and drawing ask this of every note: the underline's beats from a table, not pow.
  static constexpr double kUnderlinedBeats[] = {1.0, 0.5, 0.25, 0.125};
  d -= kUnderlinedBeats[underline_count(note)];
  if (!std::isfinite(d)) return 0;
  // Half-even rounding absorbs the floating error left by dividing by the triplet ratio.
  const double r = fmtx::round_half_even(d);
  if (r < 0) return 0;
  return r > 1e6 ? 1000000 : static_cast<int>(r);
}

namespace detail {

std::string suggest_bad_char(char32_t c) {
  if (text::is_alpha(c))
    return "删掉该字母，或检查是否误输入（音符用 1–7、休止符用 0；和弦请写 [Am]）";
  if (text::is_digit(c)) return "简谱音符为 1–7，休止符用 0（没有 8 / 9）";
  if (c == U'<' || c == U'>')
    return "八度请用 () 低音、[] 或 【】 高音，或音符后缀 , / '；和弦如 [C]、[Am]";
  return "仅支持 1–7 与休止符 0、#、^（倚音）、() [] 【】、{}（三连音）、,/ '、-~/—、_、.、"
         "空格与 | / || / |: / :|、[Am] 和弦";
}

}  // namespace detail

// ---- entry points --------------------------------------------------------------------------

namespace {
// chord_notice points into opts, so opts must outlive the parse. It is set only when a callback is
// present.
detail::StreamOptions stream_options(const LineOptions& opts, bool tolerant) {
  detail::StreamOptions s;
  s.base_col = opts.base_col;
  s.line_no = opts.line_no;
  s.tie_at_end = opts.tie_at_end;
  s.tolerant = tolerant;
  if (opts.chord_notice) s.chord_notice = &opts.chord_notice;
  return s;
}
}  // namespace

// A blank line gives no measures; other errors propagate as ParseError.
ScoreLine parse_line(std::string_view line, const LineOptions& opts) {
  const U t = trimmed_u32(line);
  if (t.empty()) return {};
  return detail::parse_stream(t, stream_options(opts, false)).measures;
}

// Returns the measures read so far along with the error instead of throwing.
TolerantResult parse_line_tolerant(std::string_view line, const LineOptions& opts) {
  const U t = trimmed_u32(line);
  if (t.empty()) return {};
  return detail::parse_stream(t, stream_options(opts, true));
}

// The text is not trimmed, and the stream options are left at their defaults except for position.
// Notes from every measure are flattened into one list, so barlines and measure breaks are lost.
std::vector<NotePtr> parse_token(std::string_view text, int base_col, std::optional<int> line_no) {
  const U t = text::to_u32(text);
  detail::StreamOptions s;
  s.base_col = base_col;
  s.line_no = line_no;
  std::vector<NotePtr> out;
  for (Measure& m : detail::parse_stream(t, s).measures)
    for (NotePtr& p : m.notes) out.push_back(std::move(p));
  return out;
}

// ---- note token writer ---------------------------------------------------------------------

std::string note_to_token(const Note& note) {
  // Writes only the head. An octave mark the note got from its group is left out: a note read
  // inside "(6)" gives "6". Rests stop right after "0".
  std::string out;
  if (note.grace) out += "^";
  if (note.sharp) out += "#";
  out += note.num;
  if (note.num == REST_DIGIT) return out;
  const std::string inherited = note.src_oct_inherited.value_or("");
  if (note.high2) {
    out += OCTAVE_OUT_HIGH;
    out += OCTAVE_OUT_HIGH;
  } else if (note.low) {
    if (inherited != "low") out += OCTAVE_OUT_LOW;
  } else if (note.high) {
    if (inherited != "high") out += OCTAVE_OUT_HIGH;
  }
  return out;
}

// Grace notes get no tail. The dashes are recomputed from the duration, so a note changed by
// apply_note_duration writes its new length.
std::string note_duration_token(const Note& note) {
  if (note.grace) return {};
  std::string out(static_cast<std::size_t>(underline_count(note)), '_');
  if (note.dotted) out += ".";
  out.append(static_cast<std::size_t>(prolong_mark_count(note)), '-');
  if (note.tie_to_next) out += "~";
  return out;
}

std::string full_note_token(const Note& note) { return note_to_token(note) + note_duration_token(note); }

// Builds the same duration as the reader and keeps an existing triplet's ratio: underline 1,
// dotted, no prolong gives 0.75, or 0.5 inside a triplet. Out-of-range counts are clamped rather
// than rejected.
void apply_note_duration(Note& note, int underline, bool dotted, int prolong, bool keep_tie) {
  underline = std::clamp(underline, 0, 3);
  prolong = std::max(0, prolong);
  note.underline = underline;
  note.dotted = dotted;
  if (!keep_tie) note.tie_to_next = false;
  double d = std::pow(0.5, underline) + prolong;
  if (dotted) d *= 1.5;
  if (note.triplet) d *= TRIPLET_RATIO;
  note.duration = d;
  note.prolong = prolong > 0;
}

// ---- header values -------------------------------------------------------------------------

std::string normalize_key(std::string_view text) {
  // Full-width '#', 'B' and 'b' are mapped to ASCII first, so "＃f" gives "#F". Blank text gives
  // "", and any other non-key text throws.
  U t = trimmed_u32(text);
  for (char32_t& c : t) {
    if (c == U'\uFF03') c = U'#';
    else if (c == U'\uFF22') c = U'B';
    else if (c == U'\uFF42') c = U'b';
  }
  if (t.empty()) return {};
  if (!detail::match_key(t)) throw ValueError("曲调格式应为 A–G、#A–#G 或 bA–bG，例如 C、#F、bB");
  std::string out;
  if (t.size() == 2) out += u8(t[0]);
  out += u8(upper(t.back()));
  return out;
}

// A full-width slash counts, and blanks around the slash are dropped, so "3 / 4" gives "3/4". Only
// the four listed signatures are accepted.
std::string normalize_time_signature(std::string_view text) {
  U t = trimmed_u32(text);
  for (char32_t& c : t)
    if (c == U'\uFF0F') c = U'/';
  if (t.empty()) return {};
  const std::size_t slash = t.find(U'/');
  if (slash == U::npos) throw ValueError("拍号格式应为 2/4、3/4、4/4、6/8，例如 4/4");
  const std::string joined = u8(strip_view(UV(t).substr(0, slash))) + "/" +
                             u8(strip_view(UV(t).substr(slash + 1)));
  for (const char* ts : TIME_SIGNATURES)
    if (joined == ts) return joined;
  throw ValueError("暂不支持拍号 " + text::repr(joined) + "，可选：2/4、3/4、4/4、6/8");
}

// Blank text gives absent and non-digits throw. The range check runs on the saturated value, so a
// long digit run throws instead of overflowing.
std::optional<int> normalize_bpm(std::string_view text) {
  const U t = trimmed_u32(text);
  if (t.empty()) return std::nullopt;
  const auto v = decimal_number(t);
  if (!v) throw ValueError("BPM 应为 30–300 的整数");
  if (*v < SCORE_BPM_MIN || *v > SCORE_BPM_MAX) throw ValueError("BPM 应在 30–300 之间");
  return static_cast<int>(*v);
}

// Takes a labelled value ("key: F") or a bare key line ("F"). A labelled value that is not a key
// throws instead of returning absent.
std::optional<std::string> extract_key_from_line(std::string_view line) {
  const U t = trimmed_u32(line);
  if (t.empty()) return std::nullopt;
  if (auto v = key_value(t)) return normalize_key(u8(*v));
  if (detail::match_key(t)) return normalize_key(u8(t));
  return std::nullopt;
}

std::optional<std::string> extract_time_signature_from_line(std::string_view line) {
  const U t = trimmed_u32(line);
  if (t.empty()) return std::nullopt;
  if (auto v = time_value(t)) return normalize_time_signature(u8(*v));
  if (detail::match_bare_time(t)) return normalize_time_signature(u8(t));
  return std::nullopt;
}

std::optional<int> extract_bpm_from_line(std::string_view line) {
  const U t = trimmed_u32(line);
  // bpm_value already fails on empty text, so no blank check is needed.
  if (auto v = bpm_value(t)) return normalize_bpm(u8(*v));
  return std::nullopt;
}

bool is_tempo_line(std::string_view line) { return detail::match_bpm_line(trimmed_u32(line)); }
bool is_gradual_line(std::string_view line) { return detail::match_gradual_line(trimmed_u32(line)); }

// Any line that is not a header, and has no note digit, rest-only content or bar-only content,
// counts as lyrics. A digit 1–7 anywhere rules it out, so a line containing "2" is read as a score
// line.
bool is_lyric_line(std::string_view line) {
  const U t = trimmed_u32(line);
  if (t.empty()) return false;
  if (key_value(t) || time_value(t) || bpm_value(t)) return false;
  if (detail::match_key(t) || detail::match_bare_time(t)) return false;
  if (std::any_of(t.begin(), t.end(), is_note_digit)) return false;
  // A rest-only line needs a '0', so a line of only "." or "-" stays a lyric line.
  if (t.find(U'0') != U::npos && detail::match_rest_only_line(t)) return false;
  if (detail::match_bar_only_line(t) || detail::match_repeat_only_line(t)) return false;
  return true;
}

// The defaults are 2 measures with factor 1.25 when speeding up and 0.8 when slowing down.
// Parameters are "measures, target BPM", separated by an ASCII comma, a full-width comma or '、':
// "渐慢: 4, 60" gives 4 measures, BPM 60 and factor 0.8. An empty first part keeps 2 measures, and
// three or more parts throw.
std::optional<TempoMark> extract_gradual_mark(std::string_view line, int measure_index) {
  const U t = trimmed_u32(line);
  const auto g = gradual_match(t);
  if (!g) return std::nullopt;
  const U name = [&] {
    U n(g->name);
    // Only ASCII letters fold, so the Chinese names compare exactly and "Accel" matches "accel".
    for (char32_t& c : n) c = lower(c);
    return n;
  }();
  const bool faster = name == U"渐快" || name == U"accel";
  TempoMark mark;
  mark.measure = measure_index;
  mark.bpm = std::nullopt;
  mark.gradual = true;
  mark.measures = 2;
  mark.factor = faster ? 1.25 : 0.8;
  const UV params = strip_view(g->params);
  if (!params.empty()) {
    std::vector<UV> parts;
    std::size_t a = 0;
    for (std::size_t i = 0; i <= params.size(); ++i) {
      if (i == params.size() || params[i] == U',' || params[i] == U'\uFF0C' ||
          params[i] == U'\u3001') {
        parts.push_back(strip_view(params.substr(a, i - a)));
        a = i + 1;
      }
    }
    if (parts.size() >= 3) throw ValueError("渐变行的写法是『渐慢: 小节数, 目标 BPM』");
    auto read_measures = [&](UV p) {
      std::size_t i = 0;
      bool negative = false;
      // A sign is accepted only so that "-3" gets the "at least 1" message. A huge count is
      // clamped to INT_MAX.
      if (!p.empty() && (p[0] == U'+' || p[0] == U'-')) {
        negative = p[0] == U'-';
        i = 1;
      }
      const auto v = decimal_number(p.substr(i));
      if (!v) throw ValueError("渐变的小节数应为正整数（收到『" + u8(p) + "』）");
      if (negative || *v < 1) throw ValueError("渐变的小节数至少是 1 小节");
      mark.measures = static_cast<int>(std::min<long long>(*v, INT_MAX));
    };
    if (!parts[0].empty()) read_measures(parts[0]);
    if (parts.size() == 2 && !parts[1].empty()) mark.bpm = normalize_bpm(u8(parts[1]));
  }
  return mark;
}

// A BPM line is tried first, then a gradual one; neither gives absent. Invalid values throw
// ValueError.
std::optional<TempoMark> body_tempo_mark(std::string_view line, int measure_index) {
  const U t = trimmed_u32(line);
  if (auto v = bpm_value(t)) {
    TempoMark mark;
    mark.measure = measure_index;
    mark.bpm = normalize_bpm(u8(*v));
    return mark;
  }
  return extract_gradual_mark(line, measure_index);
}

void merge_tempo_mark(TempoEntries& entries, const TempoMark& mark, int line_no,
                      const WarningSink& sink) {
  // Warnings are dropped when no sink is given.
  auto warn = [&](const std::string& s) {
    if (sink) sink(s);
  };
  if (!entries.empty()) {
    const TempoMark& prev = entries.back().second;
    // long long, so prev.measure plus a count clamped to INT_MAX cannot overflow. A count below 1
    // still reaches one measure.
    const long long reach = static_cast<long long>(prev.measure) + std::max(1, prev.measures);
    // A new mark inside a running gradual change is appended with a warning; the earlier change
    // ends where it starts.
    if (prev.gradual && prev.measure < mark.measure && mark.measure < reach) {
      warn("第 " + std::to_string(line_no) + " 行：上一处渐变还没走完就换了速度，渐变在这里截断");
    } else if (prev.measure == mark.measure) {
      std::string what;
      if (!mark.gradual)
        what = mark.bpm ? std::to_string(*mark.bpm) : std::string();
      else if (mark.bpm)
        what = "渐变到 " + std::to_string(*mark.bpm);
      else
        what = "渐变（按倍率）";
      warn("第 " + std::to_string(line_no) + " 行：同一位置又写了一次速度，以后写的 " + what +
           " 为准");
      entries.back() = {line_no, mark};
      return;
    }
  }
  entries.emplace_back(line_no, mark);
}

// Counts verses up to the last non-empty syllable: {"a", "", ""} gives 1 and {"", "b"} gives 2.
int verse_row_count(const Note& note) {
  for (std::size_t k = note.lyrics.size(); k > 0; --k)
    if (!note.lyrics[k - 1].empty()) return static_cast<int>(k);
  return 0;
}

std::string verse_of(const Note& note, int verse) {
  if (verse < 0 || static_cast<std::size_t>(verse) >= note.lyrics.size()) return {};
  return note.lyrics[static_cast<std::size_t>(verse)];
}

// ---- lyrics --------------------------------------------------------------------------------

namespace {

// Grace notes never take lyrics. The shared pointers make the writes land on the notes stored in
// the measure.
std::vector<NotePtr> lyric_targets(const Measure& m) {
  std::vector<NotePtr> out;
  for (const NotePtr& p : m.notes)
    if (!p->grace) out.push_back(p);
  return out;
}

// Surplus words are reported once, joined by spaces; when there are fewer words, the remaining
// notes keep what they had. resize pads any earlier verses with "".
void give_words(const std::vector<std::string>& words, const std::vector<NotePtr>& targets,
                int verse, const WarningSink& sink) {
  const std::size_t k = static_cast<std::size_t>(verse);
  const std::size_t n = std::min(words.size(), targets.size());
  for (std::size_t i = 0; i < n; ++i) {
    Note& note = *targets[i];
    if (note.lyrics.size() <= k) note.lyrics.resize(k + 1);
    note.lyrics[k] = words[i];
  }
  if (words.size() > targets.size() && sink) {
    std::vector<std::string> surplus(words.begin() + static_cast<long>(targets.size()), words.end());
    sink("歌词比音符多 " + std::to_string(surplus.size()) + " 个字（" + text::join(surplus, " ") +
         "），这部分没有对应音符");
  }
}

}  // namespace

void attach_lyrics_to_measures(const ScoreLine& measures, std::string_view lyric_line, int verse,
                               std::optional<bool> by_bar, const WarningSink& sink) {
  if (measures.empty() || verse < 0) return;
  const std::string trimmed = text::strip(lyric_line);
  if (trimmed.empty()) return;
  // When by_bar is absent, the choice follows whether the line has a '|'. When it is set but the
  // line has no '|', the words are spread flat.
  const bool has_bar = trimmed.find('|') != std::string::npos;
  if (by_bar.value_or(has_bar) && has_bar) {
    std::vector<std::string> parts;
    std::size_t a = 0;
    for (std::size_t i = 0; i <= trimmed.size(); ++i) {
      // Each run of '|' splits the line once. "| 春 天 | 来 |" gives "", "春 天" and "来", and the
      // leading empty part is dropped below, leaving two measures' words.
      if (i == trimmed.size() || trimmed[i] == '|') {
        parts.push_back(text::strip(std::string_view(trimmed).substr(a, i - a)));
        while (i < trimmed.size() && trimmed[i] == '|') ++i;
        a = i;
      }
    }
    while (parts.size() > 1 && parts.front().empty()) parts.erase(parts.begin());
    while (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    // Parts beyond the last measure are dropped without a warning, and measures beyond the last
    // part get no words.
    for (std::size_t i = 0; i < parts.size() && i < measures.size(); ++i)
      give_words(text::split(parts[i]), lyric_targets(measures[i]), verse, sink);
    return;
  }
  std::string flat = trimmed;
  // Bars become blanks, so the words flow across every measure in order.
  std::replace(flat.begin(), flat.end(), '|', ' ');
  std::vector<NotePtr> targets;
  for (const Measure& m : measures)
    for (NotePtr& p : lyric_targets(m)) targets.push_back(std::move(p));
  give_words(text::split(flat), targets, verse, sink);
}

// A 0-based position within the line that counts grace notes and rests too.
void stamp_src_ord(const ScoreLine& measures) {
  int ord = 0;
  for (const Measure& m : measures)
    for (const NotePtr& p : m.notes) p->src_ord = ord++;
}

// ---- whole-score parse ---------------------------------------------------------------------

bool ends_with_open_tie(std::string_view text) {
  // True for a line ending in '~', optionally followed by one '|' and blanks: "1~ |" counts. Only
  // an ASCII '~' is checked here.
  const std::string r = text::rstrip(text);
  if (r.ends_with("~")) return true;
  if (r.ends_with("|")) return text::rstrip(std::string_view(r).substr(0, r.size() - 1)).ends_with("~");
  return false;
}

// Follows the same skip rules as Reader::tie_target. When the previous line already ended with
// '|', that bar has been used, so a leading '|' here ends the search. An empty text gives false.
bool starts_with_tie_target(std::string_view text, bool bar_already) {
  const U t = text::to_u32(text);
  const UV v(t);
  std::size_t k = 0;
  bool bar_used = bar_already;
  while (k < v.size()) {
    const char32_t c = v[k];
    if (is_ws(c)) {
      ++k;
    } else if (c == U'|') {
      const char32_t d = k + 1 < v.size() ? v[k + 1] : 0;
      if (bar_used || d == U'|' || d == U':') break;
      bar_used = true;
      ++k;
    } else if (c == U'[' || c == U'\u3010') {
      const char32_t close_c = octave_group_close(c);
      const std::size_t e = v.find(close_c, k + 1);
      if (e == UV::npos) break;
      const UV content = strip_view(v.substr(k + 1, e - k - 1));
      if (content.empty() || !detail::match_chord(content)) break;
      k = e + 1;
    } else {
      break;
    }
  }
  return pitched_head_at(v, k);
}

namespace {
enum class LineKind { score, tempo, lyric };

// Tempo lines are recognised first, then lyric lines; everything else is a score line.
LineKind line_kind(std::string_view text) {
  const U t = trimmed_u32(text);
  if (detail::match_bpm_line(t) || detail::match_gradual_line(t)) return LineKind::tempo;
  return is_lyric_line(text) ? LineKind::lyric : LineKind::score;
}

// Only score lines are neighbours, so tempo and lyric lines in between do not break a tie. The
// last score line is tested against an empty text and so never ties.
std::vector<bool> ties_for(const std::vector<std::string_view>& texts,
                           const std::vector<LineKind>& kinds) {
  std::vector<bool> flags(texts.size(), false);
  std::vector<std::size_t> score;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (kinds[i] == LineKind::score) score.push_back(i);
  for (std::size_t s = 0; s < score.size(); ++s) {
    const std::string_view cur = texts[score[s]];
    if (!ends_with_open_tie(cur)) continue;
    const std::string_view next = s + 1 < score.size() ? texts[score[s + 1]] : std::string_view();
    const bool bar_already = text::rstrip(cur).ends_with("|");
    flags[score[s]] = starts_with_tie_target(next, bar_already);
  }
  return flags;
}
}  // namespace

std::vector<bool> end_of_line_ties(const std::vector<std::string_view>& texts) {
  std::vector<LineKind> kinds;
  for (std::string_view t : texts) kinds.push_back(line_kind(t));
  return ties_for(texts, kinds);
}

namespace detail {

// A compact text form of a line. It gives the octave as M/L/H/HH, then the marks, T for a triplet
// and ~ for a tie, and lyrics after '*', with verse numbers when there is more than one verse.
// Rests leave out the triplet and tie marks, and grace notes show only octave, sharp and digit. Of
// the barlines, only ":|" is recorded.
std::string line_sig(const ScoreLine& line) {
  std::vector<std::string> parts;
  for (const Measure& m : line) {
    std::string s;
    if (m.repeat_start) s += "|:";
    if (m.chord) s += "[" + *m.chord + "]";
    for (const NotePtr& p : m.notes) {
      const Note& n = *p;
      const char* oct = n.high2 ? "HH" : n.high ? "H" : n.low ? "L" : "M";
      if (n.grace) {
        s += std::string("^") + oct + (n.sharp ? "#" : "") + n.num;
      } else if (n.num == REST_DIGIT) {
        s += "0" + std::string(static_cast<std::size_t>(underline_count(n)), '_') +
             (n.dotted ? "." : "") + std::string(static_cast<std::size_t>(prolong_mark_count(n)), '-');
      } else {
        s += std::string(oct) + (n.sharp ? "#" : "") + n.num +
             std::string(static_cast<std::size_t>(underline_count(n)), '_') + (n.dotted ? "." : "") +
             std::string(static_cast<std::size_t>(prolong_mark_count(n)), '-') +
             (n.triplet ? "T" : "") + (n.tie_to_next ? "~" : "");
      }
      if (n.lyrics.size() == 1) {
        s += "*" + n.lyrics[0];
      } else if (n.lyrics.size() > 1) {
        std::vector<std::string> vs;
        for (std::size_t k = 0; k < n.lyrics.size(); ++k)
          vs.push_back(std::to_string(k + 1) + ":" + n.lyrics[k]);
        s += "*" + text::join(vs, "/");
      }
    }
    if (m.bar_after == REPEAT_END) s += ":|";
    parts.push_back(std::move(s));
  }
  return text::join(parts, "|");
}

}  // namespace detail

ScoreParseError::~ScoreParseError() = default;

BodyPolicy::~BodyPolicy() = default;

ParsedScore walk_score_body(const std::vector<BodyLine>& lines, BodyPolicy& policy,
                            const WarningSink& sink) {
  std::vector<std::string_view> texts;
  texts.reserve(lines.size());
  for (const BodyLine& l : lines) texts.push_back(l.text);
  std::vector<LineKind> kinds;
  kinds.reserve(lines.size());
  for (std::string_view t : texts) kinds.push_back(line_kind(t));
  // The tie flags are computed over all lines before any line is read, because each one depends on
  // the next score line.
  const std::vector<bool> ties = ties_for(texts, kinds);

  ParsedScore result;
  TempoEntries tempo;
  int measure_count = 0;
  int verse = 0;
  // Records whether the latest score line used barlines, which decides whether lyric lines are
  // split by bar. It starts true.
  bool last_bar = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const BodyLine& line = lines[i];
    if (kinds[i] == LineKind::tempo) {
      std::optional<TempoMark> mark;
      try {
        // measure_count is the index of the next measure to be read, so a tempo line applies from
        // the measure that follows it.
        mark = body_tempo_mark(line.text, measure_count);
      } catch (const ValueError& err) {
        // The policy decides what happens: the strict one throws, and one that returns skips the
        // line.
        policy.bad_tempo_line(line, err);
        continue;
      }
      if (mark) merge_tempo_mark(tempo, *mark, line.line_no, sink);
      continue;
    }
    if (kinds[i] == LineKind::lyric) {
      if (result.lines.empty()) {
        policy.lyric_before_score(line);
        continue;
      }
      WarningSink prefixed;
      if (sink) {
        const std::string prefix = "第 " + std::to_string(line.line_no) + " 行：";
        // The lambda holds sink by reference; it is used only during this iteration's attach call.
        prefixed = [&sink, prefix](const std::string& s) { sink(prefix + s); };
      }
      attach_lyrics_to_measures(result.lines.back(), line.text, verse, last_bar, prefixed);
      // Each further lyric line under the same score line is the next verse; a score line resets
      // the count to 0.
      ++verse;
      continue;
    }
    verse = 0;
    WarningSink chord_notice;
    if (sink) {
      const std::string prefix = "第 " + std::to_string(line.line_no) + " 行，";
      chord_notice = [&sink, prefix](const std::string& s) { sink(prefix + s); };
    }
    ScoreLine measures = policy.read_score_line(
        line, {.base_col = line.indent, .line_no = line.line_no, .tie_at_end = ties[i],
               .chord_notice = chord_notice});
    // A line that yields no measures is not added and leaves last_bar as it was, although the
    // verse count has already been reset.
    if (!measures.empty()) {
      stamp_src_ord(measures);
      measure_count += static_cast<int>(measures.size());
      last_bar = detail::line_uses_bar(line.text);
      result.lines.push_back(std::move(measures));
    }
  }
  for (const auto& [ln, mark] : tempo) {
    // A mark at or after the total measure count never takes effect; it is only warned about.
    if (mark.measure >= measure_count && sink)
      sink("第 " + std::to_string(ln) + " 行：速度/渐变行之后没有谱面行了，这一处不生效");
  }
  for (const auto& entry : tempo) result.tempo_marks.push_back(entry.second);
  return result;
}

namespace {

class StrictBody final : public BodyPolicy {
 public:
  ScoreLine read_score_line(const BodyLine& line, const LineOptions& opts) override {
    try {
      return parse_line(line.text, opts);
    } catch (const ParseError& err) {
      // The ParseError becomes a ScoreParseError whose message includes the line number, with the
      // original exception nested inside it.
      throw ScoreParseError(err.format(line.line_no), std::current_exception());
    }
  }
  void bad_tempo_line(const BodyLine& line, const ValueError& error) override {
    throw ScoreParseError("第 " + std::to_string(line.line_no) + " 行: " + error.what(),
                          std::current_exception());
  }
  void lyric_before_score(const BodyLine& line) override {
    // Throws a plain ValueError, not a ScoreParseError.
    throw ValueError("第 " + std::to_string(line.line_no) + " 行: " + std::string(LYRIC_BEFORE_SCORE));
  }
};

}  // namespace

ParsedScore parse_score(const std::vector<ScoreEntry>& entries, const WarningSink& sink) {
  std::vector<BodyLine> lines;
  lines.reserve(entries.size());
  // A missing indent counts as 0. The strict policy makes the first bad line throw.
  for (const ScoreEntry& e : entries) lines.push_back({e.line_no, e.text, e.indent.value_or(0)});
  StrictBody strict;
  return walk_score_body(lines, strict, sink);
}

}  // namespace numbra
