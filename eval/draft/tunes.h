#pragma once
// Tunes with a known key, metre, tempo and notes for the draft evaluation, written in a small
// numbered notation of their own and played through a General MIDI soundfont.
#include <string>
#include <vector>

namespace draft_eval {

// One tune as written. Degrees count from the tonic in the major scale (or in the natural
// minor scale for a minor tune; "#7" is the leading tone). Tokens: optional "#", degree 1-7 or
// 0 for a rest, "'" or "," octave marks, "_" halves (twice: quarters), "." dots, each "-" adds
// a beat, "~" ties to the next note. Bars end with "|". `chords` holds one root degree per bar
// of `body` for the accompaniment.
struct Tune {
  std::string name;
  bool minor = false;
  int beats_per_bar = 4;
  std::string pickup;  // bars-free tokens before the first downbeat, also before each repeat
  std::string body;    // whole bars; the last one is short by the pickup's length
  std::vector<int> chords;
};

// One rendered recording of a tune.
struct Take {
  int tune = 0;
  int tonic = 0;  // pitch class of the key, C = 0
  double bpm = 120;
  int program = 22;  // General MIDI program of the melody
  bool accompanied = false;
  std::string variant = "wav";  // "wav", "noise", "mp3", "ogg"
  // Beats of notes leading into the first downbeat only, in place of the tune's own pickup
  // (for tunes without one); below 0 the tune is played as written.
  double lead_in = -1.0;
  // Played as a person plays: another soundfont, loose timing, phrased dynamics, varied
  // legato and a tuning `cents` off A440; the variant may then be "room", "phone" or "quiet".
  bool played = false;
  double cents = 0.0;
};

// A note of the truth: seconds, MIDI pitch, and where it sits in its bar.
struct TrueNote {
  double onset = 0.0;
  double duration = 0.0;
  int midi = 0;
  int velocity = 80;
  double beat_in_bar = 0.0;
};

struct Performance {
  std::vector<TrueNote> melody;
  std::vector<TrueNote> accompaniment;
  double first_downbeat = 0.0;  // seconds
  double seconds = 0.0;         // length of the music
};

const std::vector<Tune>& tunes();
const std::vector<Take>& takes();
// Further takes of the tuning half's tunes only, `rounds` of each in other keys, tempi,
// instruments and variants: more cases to find faults on without reading the held-out half.
std::vector<Take> more_tuning_takes(int rounds);
// Takes of the tuning half's tunes without a pickup of their own, led in by 0, 1/2, 1 and 2
// beats, `rounds` of each.
std::vector<Take> more_lead_takes(int rounds);
// Tunes of neither half with takes of their own, `rounds` of each: faults to find that the
// tuning tunes do not show, without reading the held-out half.
const std::vector<Tune>& pool_tunes();
// A second such set of tunes, each closing another way.
const std::vector<Tune>& closing_tunes();
// Takes of either set, `rounds` of each tune.
std::vector<Take> pool_takes(int rounds, const std::vector<Tune>& tunes);
// Tunes of neither half with takes played as people play them: the performed set.
const std::vector<Tune>& performed_tunes();
const std::vector<Take>& performed_takes();
// The fixed split: takes of even-numbered tunes tune the rules (0), those of odd-numbered
// tunes are held out (1); the performed takes are a set of their own (2).
int half_of(const Take& take);
// Bars of a tune that do not add up (the last bar is short by the pickup), and a chord count
// that differs from the bar count.
std::vector<std::string> check_bars(const Tune& tune);
const char* program_name(int program);

// The tune played (repeated to about 24 s) at the take's key and tempo, with a lead-in of
// silence, small timing jitter and accents on the strong beats (`even`: every melody note at
// one velocity, as a sequencer plays a line typed in). A played take has onsets about 12 ms
// off the grid, velocities rising and falling over each two-bar phrase, and notes held for
// 70-98 % of their written length.
Performance perform(const Tune& tune, const Take& take, unsigned seed, bool even = false);

// A standard MIDI file of the performance (melody on channel 0, bass and chords on 1 and 2).
bool write_midi(const std::string& path, const Performance& p, const Take& take);

}  // namespace draft_eval
