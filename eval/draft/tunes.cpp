/*
 * Holds fixed catalogues of melodies written in a compact scale-degree notation, and lists of
 * takes that say how to render each melody: tonic, tempo, General MIDI program, accompaniment, a
 * variant tag, an optional lead-in and, for played takes, a tuning offset. The catalogues and the
 * hand-written take lists are function-local statics built on first call and returned by
 * reference; takes() itself reads tunes(). A take's tune index points into the list it is used
 * with: tunes() for takes() and the more_* lists, the caller's list for pool_takes, and
 * performed_tunes() for performed_takes(). check_bars verifies that a tune's bars add up, perform
 * turns a tune and a take into timed notes with seeded random timing and loudness, and write_midi
 * stores those notes as a one-track MIDI file.
 */
#include "eval/draft/tunes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace draft_eval {

namespace {

// Semitone offset above the tonic of scale degrees 1 to 7; read_tokens indexes it by degree - 1
// and perform indexes it by d % 7.
const int MAJOR[7] = {0, 2, 4, 5, 7, 9, 11};
// The natural minor: degrees 3, 6 and 7 each lie one semitone below their MAJOR counterparts.
const int MINOR[7] = {0, 2, 3, 5, 7, 8, 10};

// One parsed token of the notation: a note or rest with its pitch, length and tie flag.
struct Written {
  int semis = 0;  // above the tonic; rests have rest = true
  bool rest = false;
  // Length in beats after all modifiers have been applied; bar sums in check_bars and all timing
  // in perform use it.
  double beats = 1.0;
  // When set, perform adds the next sounding note's length to this note rather than starting a new
  // note.
  bool tie = false;
};

// Parses whitespace-separated tokens of the form [#]digit[modifiers], and skips any "|" token.
// Digit 0 is a rest and digits 1-7 are scale degrees of the chosen mode. For example, in minor
// "#7," gives MINOR[6] = 10, plus 1 for the sharp, minus 12 for the comma, which is -1: the
// leading tone just below the tonic. A token that breaks the grammar throws std::runtime_error
// naming it. An empty text gives an empty vector.
std::vector<Written> read_tokens(const std::string& text, bool minor) {
  std::vector<Written> out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) {
    if (tok == "|") continue;
    Written w;
    std::size_t i = 0;
    int sharp = 0;
    // The sharp prefix raises the pitch by one semitone. On a rest it has no effect, because
    // perform ignores semis for rests.
    if (tok[i] == '#') {
      sharp = 1;
      ++i;
    }
    // at() throws std::out_of_range when the token is a lone "#". Any other character in this
    // position gives a value outside 0..7 and is rejected by the next line.
    const int degree = tok.at(i++) - '0';
    if (degree < 0 || degree > 7) throw std::runtime_error("bad token " + tok);
    w.rest = degree == 0;
    // Octave marks processed later shift semis by 12 from this base value.
    if (!w.rest) w.semis = (minor ? MINOR : MAJOR)[degree - 1] + sharp;
    double beats = 1.0;
    // Modifiers are applied left to right, so the order of "-" against "_" and "." changes the
    // result. "1_-" is 0.5 + 1 = 1.5 beats, but "1-_" is 2 / 2 = 1 beat. "5,_." is 0.5 * 1.5 =
    // 0.75 beats and "5,__" is 0.25 beats.
    for (; i < tok.size(); ++i) {
      const char c = tok[i];
      if (c == '\'') w.semis += 12;
      else if (c == ',') w.semis -= 12;
      else if (c == '_') beats /= 2;
      else if (c == '.') beats *= 1.5;
      else if (c == '-') beats += 1.0;
      else if (c == '~') w.tie = true;
      else throw std::runtime_error("bad token " + tok);
    }
    w.beats = beats;
    out.push_back(w);
  }
  return out;
}

// Sums the lengths of rests and notes alike, so a tied pair counts both parts. An empty list gives
// 0.
double total_beats(const std::vector<Written>& ws) {
  double t = 0;
  for (const auto& w : ws) t += w.beats;
  return t;
}

// A 32-bit xorshift generator with shifts 13, 17 and 5. The same seed always gives the same
// sequence, so perform's jitter can be reproduced from the seed.
class Random {
 public:
  // Mixes the seed into the state, so that nearby seeds start from scattered states.
  explicit Random(unsigned seed) : s_(seed * 2654435761u + 7) {}
  double uniform() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    // Dividing by 2^32 maps the state into [0, 1).
    return static_cast<double>(s_) / 4294967296.0;
  }
  // The sum of two uniforms minus 1 has a triangular spread in (-1, 1) that peaks at 0. Scaled by
  // spread, most offsets stay near zero and none reaches ±spread.
  double around(double spread) { return (uniform() + uniform() - 1.0) * spread; }
  // Normal, by Box and Muller.
  double normal(double sigma) {
    // The floor keeps log() away from zero, so the square root stays finite.
    const double u = std::max(uniform(), 1e-12);
    return sigma * std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * uniform());
  }

 private:
  std::uint32_t s_;
};

}  // namespace

// Each entry gives the name, the minor flag, beats per bar, the pickup text, the body text with
// "|" between bars, and one chord per bar. A chord is the scale degree of a triad's root.
// check_bars requires exactly one chord per bar, and perform stacks thirds on each chord.
const std::vector<Tune>& tunes() {
  // Written for this evaluation: folk-like turns, repeated notes, dotted rhythms, ties and rests.
  static const std::vector<Tune> all = {
      {"meadow", false, 4, "5,", "1 1 2 3 | 3. 2_ 1 2 | 3 3 4 5 | 5- 3 0 | 6 6 5 4 | 3. 2_ 1 3 | 2 2 3 2 | 1--",
       {1, 5, 1, 1, 4, 1, 5, 1}},
      {"ferry-waltz", false, 3, "5,", "1- 3 | 5- 3 | 4 3 2 | 3- 0 | 2- 4 | 6- 5 | 4 3 2 | 1-",
       {1, 1, 5, 1, 5, 4, 5, 1}},
      {"mill-polka", false, 2, "",
       "1_ 1_ 3_ 5_ | 6 5 | 4_ 4_ 2_ 4_ | 3 1 | 1_ 1_ 3_ 5_ | 6_ 6_ 1'_ 6_ | 5_ 4_ 3_ 2_ | 1 0 |",
       {1, 4, 5, 1, 1, 4, 5, 1}},
      {"grey-shore", true, 4, "", "1 3 5 5 | 4. 3_ 2 1 | #7, 1 2 3 | 2-- 0 | 3 4 5 6 | 5 4 3 2~ | 2 1 #7, 2 | 1--- |",
       {1, 4, 5, 5, 3, 4, 5, 1}},
      {"lantern", true, 3, "5,", "1 2 3 | 4- 3 | 2. 1_ #7, | 1- 5, | 1 2 3 | 5- 4 | 3 2 #7, | 1-",
       {1, 4, 5, 1, 1, 4, 5, 1}},
      {"dry-stone", true, 2, "", "1 1 | 5 5 | 6_ 5_ 4_ 3_ | 2 5, | 1 1 | 3_ 4_ 5 | 4_ 3_ 2_ #7,_ | 1 0 |",
       {1, 1, 4, 5, 1, 3, 5, 1}},
      {"hill-road", false, 4, "5,_ 7,_", "1 3 5. 3_ | 4 2 2- | 3 1 1 7, | 1- 0 0 | 6 6 6 5 | 4 4 4 3 | 2 3 4 2 | 1--",
       {1, 5, 1, 1, 4, 4, 5, 1}},
      {"slow-tide", false, 3, "", "3- 4 | 5-- | 6 5 4 | 3-- | 2- 3 | 4. 3_ 2 | 3 2 1~ | 1-- |",
       {1, 1, 4, 1, 5, 5, 5, 1}},
      {"cold-moor", true, 4, "5,", "1. 2_ 3 1 | 5 5 4- | 3 3 2 1 | 2-- 5, | 1. 2_ 3 4 | 5 6 5 3 | 2 2 #7, 2 | 1--",
       {1, 5, 1, 5, 1, 4, 5, 1}},
      {"bright-step", false, 2, "5_", "1' 1'_ 7_ | 6 5 | 4_ 5_ 6_ 4_ | 5- | 3_ 3_ 4_ 5_ | 6 1'_ 6_ | 5_ 4_ 3_ 2_ | 1 0_",
       {1, 4, 1, 5, 1, 4, 5, 1}},
      // Public-domain folk, hymn, carol and dance tunes, typed in from memory (first strains
      // or whole tunes); several stop on a half cadence, on 3 or 5, as a strain or verse does.
      {"twinkle", false, 4, "", "1 1 5 5 | 6 6 5- | 4 4 3 3 | 2 2 1- | 5 5 4 4 | 3 3 2- | 5 5 4 4 | 3 3 2- | 1 1 5 5 | 6 6 5- | 4 4 3 3 | 2 2 1- |",
       {1, 4, 4, 1, 1, 4, 1, 5, 1, 4, 4, 1}},
      {"ode-to-joy", false, 4, "", "3 3 4 5 | 5 4 3 2 | 1 1 2 3 | 3. 2_ 2- | 3 3 4 5 | 5 4 3 2 | 1 1 2 3 | 2. 1_ 1- |",
       {1, 5, 1, 5, 1, 5, 1, 1}},
      {"oh-susanna", false, 4, "1_ 2_", "3 5 5. 6_ | 5 3 1. 2_ | 3 3 2 1 | 2-- 1_ 2_ | 3 5 5. 6_ | 5 3 1. 2_ | 3 3 2 2 | 1-- |",
       {1, 1, 1, 5, 1, 1, 5, 1}},
      {"amazing-grace", false, 3, "5,", "1- 3_ 1_ | 3- 2 | 1- 6, | 5,- 5, | 1- 3_ 1_ | 3- 2 | 5-- | 5- 3 | 5- 3_ 1_ | 3- 2 | 1- 6, | 5,- 5, | 1- 3_ 1_ | 3- 2 | 1-- | 1- |",
       {1, 1, 4, 1, 1, 1, 5, 5, 1, 1, 4, 1, 1, 5, 1, 1}},
      {"auld-lang-syne", false, 4, "5,", "1. 1_ 1 3 | 2. 1_ 2 3_ 2_ | 1. 1_ 3 5 | 6-- 6 | 5. 3_ 3 1 | 2. 1_ 2 3_ 2_ | 1. 6,_ 6, 5, | 1-- |",
       {1, 5, 1, 4, 1, 5, 4, 1}},
      {"yankee-doodle", false, 4, "", "1 1 2 3 | 1 3 2 5, | 1 1 2 3 | 1- 7,- | 1 1 2 3 | 4 3 2 1 | 7, 5, 6, 7, | 1- 1- |",
       {1, 5, 1, 5, 1, 4, 5, 1}},
      {"jingle-bells", false, 4, "", "3 3 3- | 3 3 3- | 3 5 1. 2_ | 3--- | 4 4 4. 4_ | 4 3 3 3_ 3_ | 5 5 4 2 | 1--- |",
       {1, 1, 1, 1, 4, 1, 5, 1}},
      {"old-macdonald", false, 4, "", "1 1 1 5, | 6, 6, 5,- | 3 3 2 2 | 1-- 5, | 1 1 1 5, | 6, 6, 5,- | 3 3 2 2 | 1--- |",
       {1, 4, 1, 1, 1, 4, 5, 1}},
      {"mary-lamb", false, 4, "", "3 2 1 2 | 3 3 3- | 2 2 2- | 3 5 5- | 3 2 1 2 | 3 3 3 3 | 2 2 3 2 | 1--- |",
       {1, 1, 5, 1, 1, 1, 5, 1}},
      {"frere-jacques", false, 4, "", "1 2 3 1 | 1 2 3 1 | 3 4 5- | 3 4 5- | 5_ 6_ 5_ 4_ 3 1 | 5_ 6_ 5_ 4_ 3 1 | 1 5, 1- | 1 5, 1- |",
       {1, 1, 1, 1, 1, 1, 5, 1}},
      {"london-bridge", false, 4, "", "5. 6_ 5 4 | 3 4 5- | 2 3 4- | 3 4 5- | 5. 6_ 5 4 | 3 4 5- | 2- 5- | 3 1-- |",
       {1, 1, 5, 1, 1, 1, 5, 1}},
      {"au-clair", false, 4, "", "1 1 1 2 | 3- 2- | 1 3 2 2 | 1--- | 2 2 2 2 | 6,- 6,- | 2 1 7, 6, | 5,--- |",
       {1, 5, 1, 1, 5, 2, 5, 5}},
      {"saints", false, 4, "1 3 4", "5--- | 0 1 3 4 | 5- 3- | 1- 3- | 2--- | 0 3 3 2 | 1- 3- | 5 5 4- | 3- 2- | 1--- | 0 |",
       {1, 1, 1, 1, 5, 5, 1, 4, 5, 1, 1}},
      {"red-river", false, 4, "5, 1", "3 3 3 2 | 3- 2 3 | 2 1 2- | 1-- 0 | 0 5, 1 3 | 5 4 3- | 2 2 1 7, | 1- |",
       {1, 1, 5, 1, 1, 4, 5, 1}},
      {"michael-row", false, 4, "", "1 3 5. 3_ | 5 6 5- | 3 5 6- | 5--- | 3 5 5. 3_ | 4 3 2- | 1 2 3. 2_ | 1--- |",
       {1, 1, 4, 1, 1, 5, 5, 1}},
      {"aunt-rhody", false, 4, "", "3 3 2 1 | 1- 2 4 | 4 3 2 1 | 5--- | 3 3 2 1 | 1- 2 4 | 4 3 2 2 | 1--- |",
       {1, 5, 5, 1, 1, 5, 5, 1}},
      {"hot-cross-buns", false, 4, "", "3 2 1- | 3 2 1- | 1_ 1_ 1_ 1_ 2_ 2_ 2_ 2_ | 3 2 1- |", {1, 1, 5, 1}},
      {"simple-gifts", false, 2, "5,_ 5,_",
       "1 1_ 2_ | 3_ 1_ 3_ 4_ | 5 5_ 4_ | 3_ 2_ 1_ 1_ | 2 2_ 3_ | 2_ 7,_ 5, | 1 1_ 2_ | 3_ 1_ 3_ 4_ | 5 4_ 3_ | 2_ 3_ 2_ 7,_ | 1- | 1 |",
       {1, 1, 1, 1, 5, 5, 1, 1, 1, 5, 1, 1}},
      {"silent-night", false, 3, "", "5. 6_ 5 | 3-- | 5. 6_ 5 | 3-- | 2'- 2' | 7-- | 1'- 1' | 5-- | 6- 6 | 1'. 7_ 6 | 5. 6_ 5 | 3-- |",
       {1, 1, 1, 1, 5, 5, 1, 1, 4, 4, 1, 1}},
      {"happy-birthday", false, 3, "5,_. 5,__", "6, 5, 1 | 7,- 5,_. 5,__ | 6, 5, 2 | 1- 5,_. 5,__ | 5 3 1 | 7, 6, 4_. 4__ | 3 1 2 | 1- |",
       {1, 5, 5, 1, 1, 4, 5, 1}},
      {"my-bonnie", false, 3, "5,", "3 2 1 | 2 1 6, | 5, 3,-~ | 3,- 5, | 3 2 1 | 1 7, 1 | 2--~ | 2- 5, | 3 2 1 | 2 1 6, | 5, 3,-~ | 3,- 5, | 6, 2 1 | 7, 6, 7, | 1--~ | 1- |",
       {1, 4, 1, 1, 1, 5, 5, 5, 1, 4, 1, 1, 4, 5, 1, 1}},
      {"minuet-in-g", false, 3, "", "5 1_ 2_ 3_ 4_ | 5 1 1 | 6 4_ 5_ 6_ 7_ | 1' 1 1 | 4 5_ 4_ 3_ 2_ | 3 4_ 3_ 2_ 1_ | 7, 1_ 2_ 3_ 1_ | 2-- | 5 1_ 2_ 3_ 4_ | 5 1 1 | 6 4_ 5_ 6_ 7_ | 1' 1 1 | 4 5_ 4_ 3_ 2_ | 3 4_ 3_ 2_ 1_ | 2 3_ 2_ 1_ 7,_ | 1-- |",
       {1, 1, 4, 1, 4, 1, 5, 5, 1, 1, 4, 1, 4, 1, 5, 1}},
      {"camptown-races", false, 4, "", "5 5 3 5 | 6 5 3- | 3 2-- | 3 2-- | 5 5 3 5 | 6 5 3- | 2- 3 2 | 1--- |",
       {1, 1, 1, 5, 1, 1, 5, 1}},
      {"joy-to-the-world", false, 4, "", "1' 7_. 6__ 5. 4_ | 3 2 1. 5_ | 6. 6_ 7. 7_ | 1'. 1'_ 1'_ 7_ 6_ 5_ | 5. 4_ 3 1' | 1'_ 7_ 6_ 5_ 5. 4_ | 3 2 2 1 | 1--- |",
       {1, 1, 4, 1, 1, 5, 5, 1}},
      {"deck-the-halls", false, 4, "", "5. 4_ 3 2 | 1 2 3 1 | 2_ 3_ 4_ 2_ 3. 2_ | 1 7, 1- | 5. 4_ 3 2 | 1 2 3 1 | 2_ 3_ 4_ 2_ 3. 2_ | 1 7, 1- |",
       {1, 1, 5, 1, 1, 1, 5, 1}},
      {"bingo", false, 4, "5,", "1 1 5 5 | 6 6 5 5_ 5_ | 1 1 2 2 | 3- 1 3 | 3 4 4- | 2 3 3- | 1 2 2- | 7, 5, 6, 7, | 1-- |",
       {1, 4, 1, 1, 4, 5, 5, 5, 1}},
      {"this-old-man", false, 4, "", "5 3 5- | 5 3 5- | 6 5 4 3 | 2 3 4- | 3 4 5 1 | 1 1 1_ 2_ 3_ 4_ | 5 2 2 4 | 3 2 1- |",
       {1, 1, 4, 5, 1, 1, 5, 1}},
      {"sur-le-pont", false, 4, "", "1 1 1- | 2 2 2- | 3 4 5 1 | 7, 1 2 5, | 1 1 1- | 2 2 2- | 3 4 5 1 | 2 7, 1- |",
       {1, 5, 1, 5, 1, 5, 1, 1}},
      {"alouette", false, 4, "", "1. 2_ 3 3 | 2_ 1_ 2_ 3_ 1 5, | 1. 2_ 3 3 | 2_ 1_ 2_ 3_ 1- |", {1, 5, 1, 1}},
      {"clementine", false, 3, "1_ 1_", "1 5, 3_ 3_ | 3 1 1_ 3_ | 5. 4_ 3 | 2-- | 2_ 3_ 4 4 | 3 2 3_ 1_ | 1 3 2_ 5,_ | 5,. 7,_ 2 | 1- |",
       {1, 1, 1, 5, 5, 1, 1, 5, 1}},
      {"aura-lee", false, 4, "", "5 1 7, 1 | 2 6, 2- | 1 7, 6, 7, | 1--- | 5 1 7, 1 | 2 6, 2- | 1 7, 6, 7, | 1--- |",
       {1, 5, 5, 1, 1, 5, 5, 1}},
      {"largo", false, 4, "", "3. 5_ 5- | 3. 2_ 1- | 2 3 5 3 | 2--- | 3. 5_ 5- | 3. 2_ 1- | 2 3 2. 1_ | 1--- |",
       {1, 1, 5, 5, 1, 1, 5, 1}},
      {"we-wish-you", false, 3, "5,", "1 1_ 2_ 1_ 7,_ | 6, 6, 6, | 2 2_ 3_ 2_ 1_ | 7, 5, 5, | 3 3_ 4_ 3_ 2_ | 1 6, 5,_ 5,_ | 6, 2 7, | 1- |",
       {1, 4, 5, 5, 1, 4, 5, 1}},
      {"first-noel", false, 3, "3_ 2_", "1. 2_ 3_ 4_ | 5- 6_ 7_ | 1' 7 6 | 5- 6_ 7_ | 1' 7 6 | 5 6 7 | 1' 5 4 | 3- |",
       {1, 1, 4, 1, 4, 5, 1, 1}},
      {"scotland-the-brave", false, 4, "5,", "1 1. 2_ 3_ 1_ | 3 5 5- | 6 5. 3_ 1 | 3 2- 5, | 1 1. 2_ 3_ 1_ | 3 5 5- | 6 5. 3_ 1 | 2 1- |",
       {1, 1, 4, 5, 1, 1, 5, 1}},
      {"holy-holy", false, 4, "", "1 1 3 3 | 5- 5- | 6- 6 6 | 5--- | 5. 5_ 1' 7 | 6- 5- | 3 2 1 2 | 1--- |",
       {1, 1, 4, 1, 1, 4, 5, 1}},
      {"jasmine", false, 4, "", "3 3_ 5_ 6_ 1'_ 1'_ 6_ | 5 5_ 6_ 5- | 3 3_ 5_ 6_ 1'_ 1'_ 6_ | 5 5_ 6_ 5- | 5 5 5 3_ 5_ | 6 6 5- | 3 2_ 3_ 5 3_ 2_ | 1 1_ 2_ 1- | 3_ 2_ 1_ 3_ 2. 3_ | 5 6_ 1'_ 5- | 2 3_ 5_ 2_ 3_ 1_ 6,_ | 5,--- |",
       {1, 1, 1, 1, 1, 4, 1, 1, 1, 1, 5, 5}},
      {"praise-to-the-lord", false, 3, "", "1 1 5 | 3. 2_ 1 | 7, 6, 5, | 6, 7, 1 | 2 1 2 | 3-- |", {1, 1, 5, 4, 5, 1}},
      {"daisy-bell", false, 3, "", "5-- | 3-- | 1-- | 5,-- | 6, 7, 1 | 6,- 1 | 5,--~ | 5,-- |", {1, 1, 4, 1, 5, 2, 5, 5}},
      {"lightly-row", false, 4, "", "5 3 3- | 4 2 2- | 1 2 3 4 | 5 5 5- | 5 3 3- | 4 2 2- | 1 3 5 5 | 1--- |",
       {1, 5, 1, 1, 1, 5, 1, 1}},
      {"abide-with-me", false, 4, "", "3- 3 2 | 1- 5- | 6 5 5 4 | 3--- | 3- 4 5 | 6- 5- | 4 2 3 #4 | 5--- |",
       {1, 1, 4, 1, 1, 4, 2, 5}},
      {"be-thou-my-vision", false, 3, "", "1 1 2_ 1_ | 6, 5, 6, | 1 1 2 | 3-- | 2 2 2 | 2 3 4 | 5 3 2 | 3-- |",
       {1, 4, 1, 1, 5, 5, 1, 1}},
      {"tannenbaum", false, 3, "5,", "1_. 1__ 1. 2_ | 3_. 3__ 3. 3_ | 3 2 3 | 4 7, 2 | 1- 5, | 1_. 1__ 1. 2_ | 3_. 3__ 3. 3_ | 3 2 3 | 4 7, 2 | 1- |",
       {1, 1, 1, 5, 1, 1, 1, 1, 5, 1}},
      {"wenceslas", false, 4, "", "1 1 1 2 | 1 1 5,- | 6, 5, 6, 7, | 1- 1- | 5, 5, 6, 7, | 1 1 2- | 5 4 3 2 | 1- 4- | 1--- |",
       {1, 1, 5, 1, 1, 5, 1, 4, 1}},
      {"hark-the-herald", false, 4, "", "5, 1 1. 7,_ | 1 3 3 2 | 5 5 5. 4_ | 3 2 3- | 5, 1 1. 7,_ | 1 3 3 2 | 5 2 2. 7,_ | 7, 6, 5,- |",
       {1, 1, 1, 5, 1, 1, 5, 5}},
      {"o-come-all-ye", false, 4, "1", "1- 5, 1 | 2- 5,- | 3 2 3 4 | 3- 2 1 | 1- 7, 6, | 7, 1 2 3 | 7,. 6,_ 5, |",
       {1, 5, 1, 5, 1, 5, 5}},
      {"away-in-a-manger", false, 3, "5,", "1 1 2_ 3_ | 1 1 3_ 4_ | 5 5 6 | 4- 2_ 3_ | 4 4 5 | 3 3 1_ 3_ | 2 5, 7, | 1- |",
       {1, 1, 1, 4, 4, 1, 5, 1}},
      {"wheels-on-the-bus", false, 4, "5,", "1 1_ 1_ 1 3 | 5 3 1- | 2- 7,- | 5,-- 5, | 1 1_ 1_ 1 3 | 5 3 1- | 2- 5,- | 1-- |",
       {1, 1, 5, 5, 1, 1, 5, 1}},
      {"if-youre-happy", false, 4, "5,_ 5,_", "1 1 1 7,_ 1_ | 2- 0 5,_ 5,_ | 2 2 2 1_ 2_ | 3- 0 3_ 3_ | 4 4 6 6_ 6_ | 5 5 3 3_ 3_ | 2 2 3 2 | 1-- |",
       {1, 5, 5, 1, 4, 1, 5, 1}},
      // Minor (the degrees count in the natural minor; "#7" is the leading tone, "#6" the
      // Dorian sixth) and modal tunes.
      {"greensleeves", true, 3, "1", "3- 4 | 5. 6_ 5 | 4- 2 | 7,. 1_ 2 | 3- 1 | 1. #7,_ 1 | 2- #7, | 5,- 1 | 3- 4 | 5. 6_ 5 | 4- 2 | 7,. 1_ 2 | 3. 2_ 1 | #7,. #6,_ #7, | 1-- | 1- |",
       {1, 3, 7, 5, 1, 5, 5, 5, 1, 3, 7, 5, 1, 5, 1, 1}},
      {"scarborough-fair", true, 3, "", "1- 1 | 5 5 5 | 2. 3_ 2 | 1-- | 0 5 7 | 1'- 7 | 5 #6 4 | 5-- | 1'- 1' | 7 5 5 | 4 3 2 | 7,-- | 1- 5 | 4 3 2 | 1 7, 1 | 1-- |",
       {1, 1, 5, 1, 7, 1, 4, 5, 1, 7, 4, 7, 1, 4, 7, 1}},
      {"drunken-sailor", true, 4, "", "5 5_ 5_ 5 5_ 5_ | 5 1 3 5 | 4 4_ 4_ 4 4_ 4_ | 4 7, 2 4 | 5 5_ 5_ 5 5_ 5_ | 5 #6 7 1' | 7 5 4 2 | 1- 1- |",
       {1, 1, 7, 7, 1, 1, 7, 1}},
      {"god-rest-ye", true, 4, "1", "1 5 5 4 | 3 2 1 7, | 1 2 3 4 | 5-- 1 | 1 5 5 4 | 3 2 1 7, | 1 2 3 4 | 5-- 5 | 6 4 5 6 | 7 1' 5 4 | 3 1 2 3 | 4- 3 4 | 5 6 7 1' | 5 4 3 2 | 1-- |",
       {1, 7, 1, 5, 1, 7, 1, 5, 6, 3, 1, 4, 5, 5, 1}},
      {"korobeiniki", true, 4, "", "5 2_ 3_ 4 3_ 2_ | 1 1_ 3_ 5 4_ 3_ | 2. 3_ 4 5 | 3 1 1- | 4. 6_ 1' 7_ 6_ | 5. 3_ 5 4_ 3_ | 2 2_ 3_ 4 5 | 3 1 1- |",
       {5, 1, 5, 1, 4, 3, 5, 1}},
      {"hatikvah", true, 4, "", "1 2 3 4 | 5- 5- | 6 5 6 1' | 5--- | 4- 4- | 3- 3- | 2 1 2 3 | 1--- |", {1, 1, 4, 1, 4, 3, 5, 1}},
      {"mountain-king", true, 4, "", "1_ 2_ 3_ 4_ 5_ 3_ 5 | #4_ 2_ #4 4_ #1_ 4 | 1_ 2_ 3_ 4_ 5_ 3_ 5_ 1'_ | 7_ 5_ 3_ 5_ 7- |", {1, 1, 1, 7}},
      {"funeral-march", true, 4, "", "1 1_. 1__ 1- | 3 2_. 2__ 2 1_. 1__ | 1 #7,_. 1__ 1- | 1 1_. 1__ 1- | 3 2_. 2__ 2 1_. 1__ | 1 #7,_. 1__ 1- |",
       {1, 1, 5, 1, 1, 5}},
      {"joshua", true, 4, "5,", "1 #7, 1 2 | 3 4 5- | 3- 1- | 5,-- 5, | 1 #7, 1 2 | 3 4 5- | 3 2 #7, 2 | 1-- |", {1, 1, 1, 5, 1, 1, 5, 1}},
      {"volga-boatmen", true, 4, "", "5-- 4 | 1--- | 5-- 4 | 1--- | 3 4 5 7 | 5- 4 3 | 2. 1_ 2 3 | 1--- |", {1, 1, 1, 1, 3, 1, 5, 1}},
      {"carol-of-the-bells", true, 3, "", "3 2_ 3_ 1 | 3 2_ 3_ 1 | 3 2_ 3_ 1 | 3 2_ 3_ 1 | 5 4_ 5_ 3 | 5 4_ 5_ 3 | 5 4_ 5_ 3 | 5 4_ 5_ 3 | 1' 1'_ 1'_ 7_ 6_ | 5 5_ 5_ 4_ 3_ | 4 4_ 4_ 5_ 4_ | 3 2_ 3_ 1 |",
       {1, 1, 1, 1, 1, 1, 1, 1, 6, 3, 4, 1}},
  };
  return all;
}

// The General MIDI programs the further takes cycle through.
const int PROGRAMS[] = {22, 0, 40, 73, 21, 71, 24, 68};

// Built once from the 28 hand-picked takes, one take of every tune from index 10 onward, and four
// lead-in takes for each named tune. The result is kept for the life of the program.
const std::vector<Take>& takes() {
  // The first ten tunes: 11 tonics in both modes, 66-152 BPM, five instruments, some with
  // bass and chords, some with noise or through a lossy codec.
  static const std::vector<Take> all = [] {
    // Fields in order: tune index into tunes(), tonic as a semitone 0-11, BPM, General MIDI
    // program, accompanied, variant. The lead-in is left at its default.
    std::vector<Take> v = {
        {0, 0, 96, 22, false, "wav"},    {0, 7, 120, 21, true, "wav"},    {1, 2, 132, 73, false, "wav"},
        {1, 5, 108, 40, true, "noise"},  {2, 9, 100, 0, false, "wav"},    {2, 3, 88, 22, false, "mp3"},
        {3, 4, 76, 40, false, "wav"},    {3, 9, 92, 0, true, "wav"},      {4, 2, 120, 21, false, "ogg"},
        {4, 7, 144, 73, false, "wav"},   {5, 11, 112, 22, false, "wav"},  {5, 6, 72, 0, true, "mp3"},
        {6, 10, 84, 73, false, "noise"}, {6, 4, 140, 0, true, "wav"},     {7, 8, 66, 40, false, "wav"},
        {7, 9, 152, 21, true, "ogg"},    {8, 0, 104, 22, false, "wav"},   {8, 5, 126, 40, true, "wav"},
        {9, 7, 116, 21, false, "wav"},   {9, 2, 98, 73, true, "noise"},   {0, 1, 124, 0, false, "ogg"},
        {3, 1, 132, 22, true, "wav"},    {1, 11, 80, 22, false, "wav"},   {6, 5, 110, 40, false, "mp3"},
        {2, 7, 136, 73, false, "noise"}, {8, 4, 90, 21, true, "noise"},   {4, 11, 100, 0, false, "wav"},
        {5, 7, 150, 40, false, "wav"},
    };
    // One take of every further tune, its settings drawn in turn from short cycles, so that
    // key, tempo, instrument, accompaniment and variant mix.
    const double bpm4[] = {96, 112, 84, 120, 104, 132, 76, 140, 90};
    // The cycles have lengths 9 and 7, coprime to each other and to the variant cycle, so the same
    // tempo and variant are seldom paired twice.
    const double bpm3[] = {108, 132, 90, 150, 120, 100, 144};
    const char* variants[] = {"wav", "wav", "noise", "wav", "mp3", "wav", "ogg"};
    // Everything past index 9 in tunes() gets one generated take, so adding a tune here adds a
    // take.
    const int count = static_cast<int>(tunes().size());
    // i counts generated takes from 0 and drives every cycle; t is the tune index.
    for (int t = 10, i = 0; t < count; ++t, ++i) {
      const int bpb = tunes()[static_cast<std::size_t>(t)].beats_per_bar;
      // Tunes in two, like those in four, take their tempo from bpm4.
      const double bpm = bpb == 3 ? bpm3[i % 7] : bpm4[i % 9];
      // Each block of eight shifts the instruments and tonics by one, so that both halves
      // (tunes of either parity) get every instrument and both parities of tonic.
      v.push_back({t, (i * 7 + i / 8 + 3) % 12, bpm, PROGRAMS[(i + i / 8) % 8], i % 3 == 1, variants[i % 7]});
    }
    // Tunes without a pickup of their own played by a reed with lead-ins of 0, 1/2, 1 and 2
    // beats: waltzes with and without accompaniment, and tunes in four, several of them
    // opening on half notes. Each half has its own tunes.
    const char* lead_tunes[] = {"silent-night", "daisy-bell", "scarborough-fair", "twinkle", "abide-with-me",
                                "hatikvah", "london-bridge", "slow-tide", "minuet-in-g", "be-thou-my-vision",
                                "ode-to-joy", "holy-holy", "largo", "old-macdonald"};
    // j runs over all lead takes, 14 names times 4 lead-ins, 0 to 55. It sets tonic, tempo,
    // program, accompaniment and variant.
    int j = 0;
    for (const char* name : lead_tunes) {
      // Linear search by name. Every name in lead_tunes must exist in tunes().
      int t = 0;
      while (tunes()[static_cast<std::size_t>(t)].name != name) ++t;
      const bool waltz = tunes()[static_cast<std::size_t>(t)].beats_per_bar == 3;
      for (double lead : {0.0, 0.5, 1.0, 2.0}) {
        // Each tune contributes four consecutive j values, so j % 4 == 2 is its 1-beat lead-in.
        // For tunes not in three, only that take has accompaniment; for waltzes, the 0.5 and 2
        // beat takes have it.
        const bool accompanied = waltz ? (j % 2 == 1) : (j % 4 == 2);
        // For example, j = 0 gives tonic 2, 120 BPM for a waltz or 100 for other tunes, and
        // program 22. j = 1 gives tonic 7, 114 or 108 BPM, and program 21.
        v.push_back({t, (j * 5 + 2) % 12, waltz ? 120.0 - 6 * (j % 3) : 100.0 + 8 * (j % 3), j % 2 ? 21 : 22, accompanied,
                     j % 5 == 4 ? "mp3" : "wav", lead});
        ++j;
      }
    }
    return v;
  }();
  return all;
}

// For each round r from 1 to rounds, makes one take of every even-indexed tune, so half_of places
// all of them in half 0. rounds <= 0 gives an empty list. For example, r = 1 and t = 0 (meadow, in
// four) gives tonic 7, k = 3, 128 BPM, program PROGRAMS[4] = 21, accompaniment on (k % 3 == 0) and
// variant "ogg".
std::vector<Take> more_tuning_takes(int rounds) {
  const double bpm4[] = {88, 100, 116, 128, 80, 108, 136};
  const double bpm3[] = {96, 126, 112, 138, 104};
  const char* variants[] = {"wav", "noise", "wav", "ogg", "wav", "mp3"};
  std::vector<Take> v;
  const int count = static_cast<int>(tunes().size());
  for (int r = 1; r <= rounds; ++r)
    for (int t = 0, i = 0; t < count; t += 2, ++i) {
      const int bpb = tunes()[static_cast<std::size_t>(t)].beats_per_bar;
      const int k = i + 3 * r;
      v.push_back({t, (t * 5 + r * 7) % 12, bpb == 3 ? bpm3[k % 5] : bpm4[k % 7], PROGRAMS[(k + r) % 8], k % 3 == 0,
                   variants[k % 6]});
    }
  return v;
}

// For each round, gives every even-indexed tune with an empty pickup four takes, with lead-ins of
// 0, 0.5, 1 and 2 beats. rounds <= 0 gives an empty list.
std::vector<Take> more_lead_takes(int rounds) {
  const double bpm4[] = {92, 104, 120, 84, 112};
  const double bpm3[] = {114, 102, 126, 96};
  const char* variants[] = {"wav", "wav", "mp3", "noise", "ogg"};
  std::vector<Take> v;
  const int count = static_cast<int>(tunes().size());
  for (int r = 1; r <= rounds; ++r)
    for (int t = 0, i = 0; t < count; t += 2) {
      const Tune& tune = tunes()[static_cast<std::size_t>(t)];
      // A tune with its own pickup would lose it under a lead-in, because perform clears the
      // pickup, so such tunes are skipped.
      if (!tune.pickup.empty()) continue;
      for (double lead : {0.0, 0.5, 1.0, 2.0}) {
        // i advances once per take and restarts each round, and 5 * r offsets rounds. So k differs
        // between the four lead-ins of one tune, as do tonic, tempo and program.
        const int k = i++ + 5 * r;
        v.push_back({t, (t * 7 + r * 5 + k) % 12, tune.beats_per_bar == 3 ? bpm3[k % 4] : bpm4[k % 5],
                     PROGRAMS[(k * 3 + r) % 8], k % 2 == 1, variants[k % 5], lead});
      }
    }
  return v;
}

// Each tune is written to test a particular way of closing; the bar and chord rules of tunes()
// apply.
const std::vector<Tune>& pool_tunes() {
  // Closings of every kind: held, repeated on a strong beat, followed by a rest, tied across
  // bars, low under the chords, after a pickup.
  static const std::vector<Tune> all = {
      {"skip-along", false, 4, "", "3 1 1. 3_ | 5-- 0 | 2 7, 7,. 2_ | 4-- 0 | 3 1 1. 3_ | 5-- 3 | 2 2 3 2 | 1--- |",
       {1, 1, 5, 5, 1, 1, 5, 1}},
      {"long-ago", false, 4, "", "1 1 2 3 | 3 4 5- | 6 6 1' 6 | 5--- | 4 4 2 3 | 3 2 1- | 3 2 7, 2 | 1--- |",
       {1, 4, 4, 1, 4, 1, 5, 1}},
      {"gals-tonight", false, 4, "5,", "1 1 1 3 | 5 5 3 1 | 2 2 2 4 | 7,- 5,- | 1 1 1 3 | 5 5 6 5 | 4 3 2 7, | 1--",
       {1, 1, 5, 5, 1, 1, 5, 1}},
      {"two-strikes", false, 4, "", "5 3 4 2 | 3 1 2- | 5 3 4 2 | 3 2 1 0 | 6 6 5 5 | 4 4 3- | 2 3 2 5, | 1- 1- |",
       {1, 5, 1, 1, 4, 1, 5, 1}},
      {"then-rest", false, 4, "", "1 3 5 3 | 4 2 7,- | 1 3 5 1' | 7 5 6- | 6 4 5 3 | 4 2 3 1 | 2 5, 7, 2 | 1- 0- |",
       {1, 5, 1, 5, 4, 1, 5, 1}},
      {"low-close", false, 4, "",
       "3 3 4 5 | 5 4 3 2 | 1 1 2 3 | 3. 2_ 2- | 3 3 4 5 | 5 4 3 2 | 1 1 2 3 | 2. 1_ 1- | 2 2 3 1 | 2 3_ 4_ 3 1 | 2 1 7, 1 | 5,--- |",
       {1, 5, 1, 5, 1, 5, 1, 1, 5, 5, 5, 5}},
      {"harbour-song", false, 3, "5,",
       "1 1 1 | 1- 3 | 2 2 2 | 2- 4 | 3 3 3 | 3 2 1 | 7,- 6, | 5,- 5, | 1 1 1 | 1- 3 | 2 2 2 | 2- 5, | 6, 7, 1 | 2 3 2 | 1-",
       {1, 1, 5, 5, 1, 1, 5, 5, 1, 1, 5, 5, 4, 5, 1}},
      {"blue-field", false, 3, "", "1 1 1 | 5- 3 | 4 4 4 | 4-- | 2 2 2 | 6- 4 | 3 3 3 | 3-- | 5 5 5 | 1'- 5 | 4 3 2 | 1-- | 1-- |",
       {1, 1, 4, 4, 5, 5, 1, 1, 1, 4, 5, 1, 1}},
      {"waltz-tail", false, 3, "", "3 2 1 | 5,- 1 | 2 3 4 | 3-- | 5 4 3 | 2- 6, | 7, 1 2 | 1--~ | 1-- |",
       {1, 1, 4, 1, 1, 5, 5, 1, 1}},
      {"cradle", false, 3, "3_ 3_", "5- 3_ 3_ | 5- 3_ 5_ | 1' 7 6 | 6 5 2_ 3_ | 4 2 2_ 3_ | 4- 2_ 4_ | 7 6 5 | 1'-",
       {1, 1, 1, 5, 5, 5, 5, 1}},
      {"far-road", true, 3, "5,",
       "1- 1 | 1- 2 | 3- 2 | 1- 5, | 1- 1 | 1- 2 | 3-- | 3- 3 | 5- 5 | 5- 4 | 3- 2 | 1- 5, | 1- 1 | 1- #7, | 1--~ | 1-",
       {1, 1, 4, 1, 1, 1, 3, 3, 3, 7, 4, 1, 1, 5, 1, 1}},
      {"minor-march", true, 4, "5,_ 5,_", "1 1 1. 3_ | 2 1 #7, 5, | 1 3 5 3 | 4-- 3_ 2_ | 3 3 2 1 | #7, 2 #7, 5, | 1 3 2 #7, | 1--",
       {1, 5, 1, 4, 1, 5, 5, 1}},
  };
  return all;
}

// Same format and rules as tunes(); takes for these come from pool_takes.
const std::vector<Tune>& closing_tunes() {
  // Further closings: on the third or fifth, high, struck three times, dotted, after an octave
  // drop, a minor waltz, after a run of eighths, on a weak beat after a rest, held two bars,
  // in half notes, after short notes and rests.
  static const std::vector<Tune> all = {
      {"three-close", false, 4, "", "1 2 3 1 | 4 3 2- | 3 4 5 3 | 6 5 4- | 5 4 3 1 | 2 3 4 2 | 1 7, 2 5, | 3--- |",
       {1, 5, 1, 4, 1, 5, 5, 1}},
      {"five-close", false, 4, "5,", "1 3 5 3 | 2 4 6- | 5 3 1 3 | 2--- | 1 3 5 1' | 7 6 5 4 | 3 2 1 2 | 5--",
       {1, 5, 1, 5, 1, 4, 1, 1}},
      {"high-close", false, 4, "", "5, 1 3 5 | 1'- 7 6 | 5 6 7 1' | 2'- 1'- | 6 5 4 3 | 2 3 4 5 | 6 7 1' 2' | 1'--- |",
       {1, 1, 5, 1, 4, 5, 5, 1}},
      {"three-strikes", false, 4, "", "3 3 4 5 | 5 4 3 2 | 1 2 3 1 | 2-- 0 | 3 3 4 5 | 5 4 3 2 | 1 2 3 2 | 1 1 1- |",
       {1, 5, 1, 5, 1, 5, 1, 1}},
      {"dotted-close", true, 4, "5,", "1. 2_ 3 1 | 5. 4_ 3- | 4. 3_ 2 #7, | 1--- | 3. 4_ 5 3 | 6. 5_ 4- | 3. 2_ 1 #7, | 1--",
       {1, 1, 5, 1, 1, 4, 5, 1}},
      {"octave-drop", false, 3, "", "1 3 5 | 1'-- | 7 6 5 | 4-- | 3 4 5 | 6 5 4 | 3 2 7, | 1' 5 3 | 1-- |",
       {1, 1, 5, 4, 1, 4, 5, 1, 1}},
      {"minor-waltz", true, 3, "5,", "1 2 3 | 5- 4 | 3 2 1 | #7,- 5, | 1 2 3 | 4- 6 | 5 4 #7, | 1-",
       {1, 1, 1, 5, 1, 4, 5, 1}},
      {"eighth-run", false, 4, "",
       "1 3 5 3 | 4_ 3_ 2_ 1_ 2- | 3 5 1' 5 | 4_ 3_ 2_ 3_ 4- | 5 3 4 2 | 3_ 2_ 1_ 2_ 3 7, | 1 2 3_ 2_ 1_ 7,_ | 1--- |",
       {1, 5, 1, 4, 1, 1, 5, 1}},
      {"two-bits", false, 4, "", "1 5,_ 5,_ 6, 5, | 0 7, 1 0 | 3 1_ 1_ 2 1 | 0 7, 1 0 | 5 4 3 2 | 1 2 3- | 1 5,_ 5,_ 6, 5, | 0 7, 1 0 |",
       {1, 1, 1, 1, 5, 1, 1, 1}},
      {"long-eight", false, 4, "", "3 4 5 3 | 2 1 2- | 3 4 5 6 | 5--- | 6 5 4 3 | 2 4 3 2 | 1---~ | 1--- |",
       {1, 5, 1, 1, 4, 5, 1, 1}},
      {"half-notes", false, 3, "", "1 3- | 5 3- | 4 2- | 7, 5,- | 1 3- | 5 1'- | 7 5 2 | 1-- |",
       {1, 1, 5, 5, 1, 1, 5, 1}},
      {"short-steps", true, 4, "", "1 #7, 1 3 | 5- 4 3 | 2 1 2 4 | 3--- | 5 4 3 2 | 1 3 2 #7, | 1 0 #7, 0 | 1--- |",
       {1, 1, 5, 1, 5, 1, 5, 1}},
  };
  return all;
}

// Makes, for each round r, one take of every tune in the list given. Tune indices point into that
// list, not into tunes(). For example, t = 0 and r = 1 gives tonic 7, k = 3, program PROGRAMS[3] =
// 73, no accompaniment since (0 + 1) is odd, and variant "mp3".
std::vector<Take> pool_takes(int rounds, const std::vector<Tune>& tunes) {
  const double bpm4[] = {84, 96, 108, 120, 132, 92, 116};
  const double bpm3[] = {96, 108, 120, 138, 102};
  const char* variants[] = {"wav", "noise", "wav", "mp3", "ogg"};
  // Indexed by r % 4, so rounds 1, 2 and 3 give lead-ins of 0.5, 1 and 2 beats, and round 4 gives
  // -1. perform plays any lead-in that is not above zero as no lead-in at all.
  const double leads[] = {-1.0, 0.5, 1.0, 2.0};
  std::vector<Take> v;
  const int count = static_cast<int>(tunes.size());
  for (int r = 1; r <= rounds; ++r)
    for (int t = 0; t < count; ++t) {
      const Tune& tune = tunes[static_cast<std::size_t>(t)];
      const int k = t + 3 * r;
      v.push_back({t, (t * 5 + r * 7) % 12, tune.beats_per_bar == 3 ? bpm3[k % 5] : bpm4[k % 7], PROGRAMS[(t + r * 3) % 8],
                   (t + r) % 2 == 0, variants[k % 5], tune.pickup.empty() ? leads[r % 4] : -1.0});
    }
  return v;
}

// Same format as tunes(). performed_takes indexes into this list, not into tunes().
const std::vector<Tune>& performed_tunes() {
  // Written for the performed set: slow tunes and laments, waltzes of long notes, tunes that
  // open on equal quarters and close their phrases on the downbeat, dotted airs.
  static const std::vector<Tune> all = {
      {"kumbaya", false, 4, "1 3", "5-- 5 | 6 6 5- | 0 0 1 3 | 5-- 5 | 4 4 3- | 0 0 1 3 | 5-- 5 | 6 6 5- | 4 4 3 3 | 2- 2- | 1-",
       {1, 4, 1, 1, 5, 5, 1, 4, 1, 5, 1}},
      {"shenandoah", false, 4, "5,", "1 1 1- | 2 3 4 6 | 5--- | 1' 7 6- | 5 6 5 3 | 5--- | 6 6 6- | 3 5 3 2 | 1- 2 3 | 1 3 2 1 | 1--",
       {1, 4, 1, 4, 1, 1, 4, 1, 1, 5, 1}},
      {"go-down", true, 4, "", "3 3 #7, #7, | 1 1 #7,- | 3 3 #7, #7, | 1 1 #7,- | 5 5 4 4 | 3- 3- | 4 3 2 1 | #7,--- | 3 3 #7, #7, | 1 1 #7,- | 3 2 1 #7, | 1--- |",
       {1, 5, 1, 5, 4, 1, 4, 5, 1, 5, 5, 1}},
      {"steady-climb", false, 4, "", "1 2 3 4 | 5--- | 5 4 3 2 | 3--- | 3 4 5 6 | 5--- | 4 3 2 7, | 1--- |",
       {1, 1, 5, 1, 1, 1, 5, 1}},
      {"laredo", false, 3, "5,", "1 1 1 | 2- 1 | 7, 6, 7, | 5,- 5, | 1 1 1 | 2- 3 | 2 1 7, | 1-",
       {1, 5, 5, 5, 1, 5, 5, 1}},
      {"valley-low", false, 3, "", "1- 3 | 5-- | 4- 2 | 3-- | 2- 7, | 1- 2 | 3- 2 | 1-- | 1- 3 | 5- 6 | 5- 3 | 4-- | 2- 3 | 4- 2 | 7,- 2 | 1-- |",
       {1, 1, 5, 1, 5, 1, 5, 1, 1, 4, 1, 4, 5, 4, 5, 1}},
      {"ash-grove", false, 3, "", "1 5, 3 | 1 5, 5, | 6, 1 2 | 5,-- | 1 5, 3 | 5 4 3 | 2 3 2 | 1-- |", {1, 1, 4, 5, 1, 1, 5, 1}},
      {"sailor-lass", true, 3, "", "1- 2 | 3- 1 | 5- 4 | 3-- | 4- 3 | 2- #7, | 1- 2 | 1-- |", {1, 1, 1, 1, 4, 5, 1, 1}},
      {"garden-air", false, 4, "", "1. 2_ 3 1 | 5. 4_ 3- | 6. 5_ 4 2 | 3. 2_ 1- | 1. 2_ 3 5 | 6. 5_ 4 6 | 5. 3_ 2. 3_ | 1--- |",
       {1, 1, 4, 1, 1, 4, 5, 1}},
      {"polly", false, 2, "1_ 2_", "3 3 | 3_ 1_ 3_ 5_ | 4 4 | 4- | 2 2 | 2_ 7,_ 2_ 4_ | 3 1 | 1", {1, 1, 5, 5, 5, 5, 1, 1}},
      {"swing-low", false, 4, "",
       "3- 1- | 3-- 0 | 3 3 5 5 | 6-- 5 | 3- 1- | 3-- 0 | 2 2 1 1 | 2--- | 3- 1- | 3-- 0 | 3 3 5 5 | 6-- 5 | 5 3 2 1 | 2- 2- | 1--- |",
       {1, 1, 1, 4, 1, 1, 5, 5, 1, 1, 1, 4, 1, 5, 1}},
      {"shalom", true, 4, "", "1 5,- 1 | 2- 3- | 3 2 3 4 | 5-- 0 | 5 4 3 2 | 3 2 1- | 1 #7, 1 2 | 1--- |", {1, 5, 1, 3, 1, 4, 5, 1}},
  };
  return all;
}

// Built once from the rows below. Every take is marked as played, which changes timing, loudness
// and articulation in perform and adds a pitch bend in write_midi.
const std::vector<Take>& performed_takes() {
  // One take of every tune and a second of several, slow ones among them; each tuned 20-40
  // cents off, some in a room, through a phone's band, or quiet with hum.
  static const std::vector<Take> all = [] {
    // A local record, because Take's own aggregate order takes only the first six fields, and
    // cents has to be set by name.
    struct Row {
      int tune, tonic;
      double bpm;
      int program;
      bool accompanied;
      const char* variant;
      double cents;
    };
    // tune indexes performed_tunes() (0-11). cents is the tuning offset that write_midi turns into
    // a pitch bend. variant carries tags such as "room", "phone" and "quiet".
    const Row rows[] = {
        {0, 0, 100, 24, true, "wav", 25},      {1, 2, 72, 40, false, "room", -30},   {2, 4, 66, 71, false, "phone", 35},
        {3, 5, 112, 0, false, "wav", -22},     {4, 7, 120, 21, true, "quiet", 38},   {5, 9, 132, 22, false, "room", -26},
        {6, 10, 126, 68, false, "phone", 31},  {7, 3, 96, 40, true, "wav", -36},     {8, 8, 84, 73, false, "room", 28},
        {9, 1, 104, 71, false, "wav", -40},    {10, 6, 76, 22, false, "quiet", 20},  {11, 11, 92, 73, true, "wav", -33},
        {3, 7, 96, 21, false, "room", 24},     {5, 2, 108, 0, true, "phone", -29},   {1, 9, 64, 73, false, "room", 33},
        {10, 4, 62, 40, true, "phone", -27},   {2, 0, 80, 22, false, "quiet", -38},  {8, 5, 92, 73, true, "room", 22},
        {5, 11, 144, 21, false, "wav", 36},    {4, 6, 100, 24, false, "room", -24},
    };
    std::vector<Take> v;
    for (const Row& r : rows) {
      // Fields after variant keep Take's defaults until the next two lines set them.
      Take t{r.tune, r.tonic, r.bpm, r.program, r.accompanied, r.variant};
      t.played = true;
      t.cents = r.cents;
      v.push_back(t);
    }
    return v;
  }();
  return all;
}

// Played takes form a group of their own, numbered 2. Any other take belongs to half 0 or half 1
// by the parity of its tune index.
int half_of(const Take& take) { return take.played ? 2 : take.tune % 2; }

// Returns one message for each bar whose length is wrong, and one more if the bar and chord counts
// differ. An empty result means the tune is consistent. A bad token in the pickup or body throws
// from read_tokens instead.
std::vector<std::string> check_bars(const Tune& tune) {
  std::vector<std::string> problems;
  const double pickup = total_beats(read_tokens(tune.pickup, tune.minor));
  std::vector<std::string> bars;
  std::string bar;
  // Splits the body at each "|". The text after the last "|" stays in bar for the test below.
  for (char c : tune.body + " ") {
    if (c == '|') bars.push_back(bar), bar.clear();
    else bar += c;
  }
  // A body ending in "|" leaves only spaces here, so no empty bar is added. A body ending in
  // notes, such as meadow's "1--", keeps its final bar.
  if (bar.find_first_not_of(' ') != std::string::npos) bars.push_back(bar);
  for (std::size_t b = 0; b < bars.size(); ++b) {
    const double beats = total_beats(read_tokens(bars[b], tune.minor));
    const bool last = b + 1 == bars.size();
    // A pickup borrows from the last bar, so that bar must be short by the same amount. For meadow
    // the pickup "5," is 1 beat, so its last bar in four must hold 3. An empty pickup gives 0 and
    // every bar must be full.
    const double want = last && pickup > 0 ? tune.beats_per_bar - pickup : tune.beats_per_bar;
    // The tolerance absorbs rounding in sums of values such as 0.75 and 0.25.
    if (std::abs(beats - want) > 1e-9)
      problems.push_back(tune.name + " bar " + std::to_string(b + 1) + ": " + std::to_string(beats) + " beats");
  }
  // perform reads one chord per bar, so a mismatch would leave bars without chords or chords
  // unused.
  if (bars.size() != tune.chords.size())
    problems.push_back(tune.name + ": " + std::to_string(bars.size()) + " bars, " + std::to_string(tune.chords.size()) + " chords");
  return problems;
}

// Names the General MIDI programs used in these lists. Any other number maps to "other".
const char* program_name(int program) {
  switch (program) {
    case 0: return "piano";
    case 21: return "accordion";
    case 22: return "harmonica";
    case 40: return "violin";
    case 73: return "flute";
    case 71: return "clarinet";
    case 24: return "guitar";
    case 68: return "oboe";
    default: return "other";
  }
}

// Renders the tune as timed notes. The melody is repeated for several passes, with an optional
// lead-in, random timing and loudness seeded by seed, and optional bass and chords. If even is
// true, every melody velocity is 90. The timing fields of the Performance are in seconds from the
// start of the file.
Performance perform(const Tune& tune, const Take& take, unsigned seed, bool even) {
  Random rng(seed);
  // Seconds per beat; 120 BPM gives 0.5 s.
  const double spb = 60.0 / take.bpm;
  const double bpb = tune.beats_per_bar;
  std::vector<Written> pickup = read_tokens(tune.pickup, tune.minor);
  const std::vector<Written> body = read_tokens(tune.body, tune.minor);
  std::vector<Written> lead;
  if (take.lead_in > 0.0) {
    const double beats = take.lead_in;
    // A 0.5-beat lead-in is the low 5th, 1 beat is the low 5th held for a beat, and any other
    // positive value gets the two-beat run 5-6-7.
    lead = read_tokens(beats == 0.5 ? "5,_" : beats == 1.0 ? "5," : "5,_ 6,_ 7,", tune.minor);
    // In minor, 7 is 10 - 12 = -2 semitones, and raising it gives -1, a semitone under the tonic.
    // Only a lead-in of exactly 2.0 beats gets this raise.
    if (tune.minor && beats == 2.0) lead.back().semis += 1;  // the leading tone
    // The written pickup is dropped from every pass, not only the first. Later passes then start
    // straight on the downbeat, and pass_beats below counts only the body.
    pickup.clear();
  }
  const double pickup_beats = take.lead_in > 0.0 ? total_beats(lead) : total_beats(pickup);
  // Without a lead-in, pickup plus body fill whole bars, because check_bars made the last bar
  // short by the pickup. Meadow has 1 + 31 = 32 beats, which is 8 bars.
  const double pass_beats = total_beats(pickup) + total_beats(body);
  // Repeats the tune about 24 seconds' worth, but never fewer than 2 passes or more than 4. A
  // 32-beat pass at 96 BPM lasts 20 s, and ceil(1.2) = 2. A 16-beat pass at 120 BPM lasts 8 s,
  // giving 3.
  const int passes = std::clamp(static_cast<int>(std::ceil(24.0 / (pass_beats * spb))), 2, 4);
  // Keeps degree 1 between MIDI 54 and 65. Tonic 5 gives 65 and tonic 6 gives 54.
  const int anchor = (take.tonic <= 5 ? 60 : 48) + take.tonic;  // MIDI of degree 1
  Performance p;
  // A random stretch of silence of 0.6 to 1.4 s before the first note. It is separate from
  // take.lead_in, which counts written beats.
  const double lead_in = 0.6 + 0.8 * rng.uniform();
  // For example, 1.0 s of silence plus a 1-beat pickup at 0.5 s per beat puts the first downbeat
  // at 1.5 s.
  p.first_downbeat = lead_in + pickup_beats * spb;
  // Melody: beat 0 is the first downbeat, the pickup lies before it.
  double beat = -pickup_beats;
  // Set after a note marked "~". The next sounding note then lengthens that note rather than
  // adding one, and a rest clears the flag.
  bool tied = false;
  for (int pass = 0; pass < passes; ++pass) {
    // Only the first pass carries the lead-in; the others carry the pickup, which is empty when
    // there was a lead-in.
    std::vector<Written> seq = pass == 0 && !lead.empty() ? lead : pickup;
    seq.insert(seq.end(), body.begin(), body.end());
    for (const Written& w : seq) {
      if (!w.rest) {
        // The added length takes no account of the second note's pitch. A tie on a pass's last
        // note also carries into the next pass.
        if (tied && !p.melody.empty()) {
          p.melody.back().duration += w.beats * spb;
        } else {
          TrueNote n;
          // A double fmod keeps the position non-negative. Beat -1 in four gives fmod(-1, 4) = -1,
          // then 3, so a pickup note sits on beat 3 of the bar before.
          const double in_bar = std::fmod(std::fmod(beat, bpb) + bpb, bpb);
          n.beat_in_bar = in_bar;
          // Played takes shift by a Gaussian with sigma 12 ms; other takes shift by a triangular
          // offset of less than 12 ms either way.
          n.onset = lead_in + (beat + pickup_beats) * spb + (take.played ? rng.normal(0.012) : rng.around(0.012));
          n.duration = w.beats * spb;
          n.midi = anchor + w.semis;
          // Strong beats are beat 0 of every bar and, in four, also beat 2.
          const bool strong = std::abs(in_bar) < 1e-9 || (bpb == 4 && std::abs(in_bar - 2) < 1e-9);
          const bool on_beat = std::abs(in_bar - std::round(in_bar)) < 1e-9;
          // Strong beats start at 100, other whole beats at 86 and off-beat notes at 76, each with
          // a triangular offset of less than 5.
          n.velocity = static_cast<int>((strong ? 100 : on_beat ? 86 : 76) + rng.around(5));
          if (take.played) {
            // Swelling to the middle of each two-bar phrase and falling away, a downbeat leaned on.
            const double phrase = std::fmod(std::fmod(beat, 2 * bpb) + 2 * bpb, 2 * bpb) / (2 * bpb);
            n.velocity = static_cast<int>(std::clamp(
                74 + 26 * std::sin(3.141592653589793 * phrase) + (in_bar < 1e-9 ? 6 : 0) + rng.normal(6.0), 40.0, 120.0));
          }
          if (even) n.velocity = 90;
          p.melody.push_back(n);
        }
        // Only a sounding note can start or carry on a tie.
        tied = w.tie;
      } else {
        tied = false;
      }
      // Rests and tied notes advance the beat as well, so later onsets stay in place.
      beat += w.beats;
    }
  }
  // Length in seconds up to the end of the last written value, including a trailing rest.
  p.seconds = lead_in + (beat + pickup_beats) * spb;
  // Articulation: a short breath between notes, longer before a repeated pitch.
  for (std::size_t i = 0; i < p.melody.size(); ++i) {
    // Tied notes are already merged, so a repeat here means a new attack on the same pitch.
    const bool repeated = i + 1 < p.melody.size() && p.melody[i + 1].midi == p.melody[i].midi;
    // Played takes hold each note for a random 70-98% of its written length. Other takes hold 92%,
    // or 80% before a repeated pitch so the two attacks stay apart.
    const double held = take.played ? 0.70 + 0.28 * rng.uniform() : repeated ? 0.8 : 0.92;
    // The 0.06 s floor keeps very short notes audible at fast tempos.
    p.melody[i].duration = std::max(0.06, p.melody[i].duration * held);
  }
  if (take.accompanied) {
    // Bass on the strong beats, chords on the others, for every whole bar of every pass.
    const int bars = static_cast<int>(tune.chords.size());
    const int* scale = tune.minor ? MINOR : MAJOR;
    for (int pass = 0; pass < passes; ++pass) {
      for (int b = 0; b < bars; ++b) {
        // In beats from the first downbeat. Without a lead-in, pass_beats includes the pickup, so
        // each pass's bars begin where that pass's downbeats fall.
        const double bar_start = pass * pass_beats + b * bpb;
        // Skips any bar that would run past the melody's end. For meadow with 2 passes the end is
        // beat 63, and the second pass's last bar (60 to 64) is left without accompaniment because
        // its final beat belongs to the next pickup.
        if ((bar_start + bpb) > beat + 1e-9) break;
        // Chords are stored 1-based.
        const int degree = tune.chords[static_cast<std::size_t>(b)] - 1;
        int triad[3];
        for (int k = 0; k < 3; ++k) {
          const int d = degree + 2 * k;
          // Stacks thirds within the mode and wraps into the next octave. Chord 5 in major gives d
          // = 4, 6, 8, which is 7, 11 and 2 + 12 = 14.
          triad[k] = scale[d % 7] + 12 * (d / 7);
          // Only the third of the minor dominant is raised, from 10 to 11.
          if (tune.minor && degree == 4 && k == 1) triad[k] += 1;  // major dominant
        }
        for (int k = 0; k < tune.beats_per_bar; ++k) {
          // One event per written beat of the bar, with a triangular timing offset of less than 8
          // ms.
          const double t = lead_in + (bar_start + k + pickup_beats) * spb + rng.around(0.008);
          // Bass plays on beat 0, and also on beat 2 when the tune is in four. In two this leaves
          // beat 1 for the chord, and in three beats 1 and 2.
          const bool bass = k == 0 || (tune.beats_per_bar == 4 && k == 2);
          if (bass) {
            // The bass plays the chord root on beat 0 and the fifth on beat 2, reduced to one
            // octave and placed two octaves under the anchor. Velocity is 84, which write_midi
            // uses to send it to channel 1.
            TrueNote n{t, spb * 0.9, anchor - 24 + triad[k == 0 ? 0 : 2] % 12, 84, static_cast<double>(k)};
            p.accompaniment.push_back(n);
          } else {
            // All three chord notes sound one octave under the anchor at velocity 58, which places
            // them on channel 2 in write_midi.
            for (int s : triad) p.accompaniment.push_back({t, spb * 0.7, anchor - 12 + s, 58, static_cast<double>(k)});
          }
        }
      }
    }
  }
  return p;
}

namespace {

// Writes v as a MIDI variable-length number: seven bits per byte, most significant group first,
// with the top bit set on every byte but the last. For example, 480 (0x1E0) becomes 0x83 0x60. A
// 32-bit value needs at most five bytes.
void put_var(std::string& out, std::uint32_t v) {
  std::uint8_t bytes[5];
  int n = 0;
  bytes[n++] = v & 0x7f;
  while (v >>= 7) bytes[n++] = 0x80 | (v & 0x7f);
  while (n) out.push_back(static_cast<char>(bytes[--n]));
}

}  // namespace

// Writes a format-0 MIDI file with one track. It holds the tempo, three program changes, an
// optional pitch bend, and every note as a note-on and note-off pair. It returns false if the file
// could not be opened or written.
bool write_midi(const std::string& path, const Performance& p, const Take& take) {
  constexpr int DIVISION = 480;
  // Each beat is treated as one quarter note of 480 ticks, so 120 BPM gives 960 ticks per second.
  const double ticks_per_second = DIVISION * take.bpm / 60.0;
  // (tick, order, bytes): note-offs sort before note-ons at the same tick.
  std::multimap<std::pair<long, int>, std::string> events;
  auto add_note = [&](const TrueNote& n, int channel) {
    // Seconds are rounded to ticks; the events are later written as differences from one tick to
    // the next.
    const long on = std::lround(n.onset * ticks_per_second);
    // Every note lasts at least one tick, so its note-off never comes at or before its note-on.
    const long off = std::max(on + 1, std::lround((n.onset + n.duration) * ticks_per_second));
    // Keeps the velocity in the MIDI range. The floor of 1 matters because a note-on with velocity
    // 0 is read as a note-off.
    const int vel = std::clamp(n.velocity, 1, 127);
    events.insert({{on, 1}, std::string{static_cast<char>(0x90 | channel), static_cast<char>(n.midi), static_cast<char>(vel)}});
    events.insert({{off, 0}, std::string{static_cast<char>(0x80 | channel), static_cast<char>(n.midi), 0}});
  };
  for (const auto& n : p.melody) add_note(n, 0);
  // Only the bass has a velocity above 70 (84, against 58 for chords), so bass goes to channel 1
  // and chord notes to channel 2.
  for (const auto& n : p.accompaniment) add_note(n, n.velocity > 70 ? 1 : 2);
  std::string track;
  // The tempo meta event gives microseconds per quarter note, for example 500000 at 120 BPM.
  const auto tempo = static_cast<std::uint32_t>(std::lround(60'000'000.0 / take.bpm));
  // The explicit length of 4 keeps the leading zero byte, which is the delta time; without it the
  // string would stop at that byte.
  track += std::string("\x00\xff\x51\x03", 4);
  track.push_back(static_cast<char>(tempo >> 16));
  track.push_back(static_cast<char>(tempo >> 8));
  track.push_back(static_cast<char>(tempo));
  // Programs: the melody instrument, acoustic bass, and a soft piano for the chords.
  for (auto [channel, program] : {std::pair{0, take.program}, std::pair{1, 32}, std::pair{2, 0}}) {
    // Delta time 0: the program changes take effect at tick 0, before any note.
    track.push_back(0);
    track.push_back(static_cast<char>(0xC0 | channel));
    track.push_back(static_cast<char>(program));
  }
  if (take.cents != 0.0) {
    // The whole band tuned off A440: a pitch bend on every channel, within the default
    // bend range of two semitones.
    const int bend = std::clamp(8192 + static_cast<int>(std::lround(take.cents / 200.0 * 8192)), 0, 16383);
    for (int channel = 0; channel < 3; ++channel) {
      track.push_back(0);
      track.push_back(static_cast<char>(0xE0 | channel));
      // Pitch bend data is sent low seven bits first; 9216 gives 0 and then 72.
      track.push_back(static_cast<char>(bend & 0x7f));
      track.push_back(static_cast<char>(bend >> 7));
    }
  }
  long last = 0;
  for (const auto& [when, bytes] : events) {
    // Each event's delta is its tick minus the previous event's tick. The map is sorted, so the
    // delta is never negative.
    put_var(track, static_cast<std::uint32_t>(when.first - last));
    last = when.first;
    track += bytes;
  }
  // The end-of-track event comes one beat after the last note-off.
  put_var(track, DIVISION);
  track += std::string("\xff\x2f\x00", 3);
  std::ofstream f(path, std::ios::binary);
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) f.put(static_cast<char>(v >> s));
  };
  f.write("MThd", 4);
  be32(6);
  // Header data: format 0, one track, and 480 ticks per quarter note as a big-endian 16-bit value.
  f.put(0), f.put(0), f.put(0), f.put(1), f.put(DIVISION >> 8), f.put(DIVISION & 0xff);
  f.write("MTrk", 4);
  // The chunk length counts only the track bytes built above, not the 8-byte chunk header.
  be32(static_cast<std::uint32_t>(track.size()));
  f.write(track.data(), static_cast<std::streamsize>(track.size()));
  // Reflects any failure in opening or writing the stream.
  return static_cast<bool>(f);
}

}  // namespace draft_eval
