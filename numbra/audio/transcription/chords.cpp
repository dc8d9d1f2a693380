/*
 * Names one chord per time window from the notes sounding in it. Each window's pitch-class weights
 * may be pooled across windows of the same group. They are then scored against five templates at
 * all twelve roots, keeping the best three. A Viterbi-style pass picks one candidate per window at
 * the lowest total cost, where a candidate costs its negated score and each root change adds
 * CHANGE_COST. Windows with too little weight stay unnamed and carry no root through the path.
 */
#include "numbra/audio/transcription/chords.h"

#include <algorithm>
#include <limits>
#include <map>

#include "numbra/support/format.h"

namespace numbra::audio {

namespace {

// Weights are seconds of overlap. A template gains IN_SCALE per second of its own tones and loses
// OUT_PENALTY per second of others, plus COMPLETE_WEIGHT for each of its tones that sounds.
constexpr double IN_SCALE = 1.0;
constexpr double OUT_PENALTY = 0.8;
constexpr double COMPLETE_WEIGHT = 0.4;
constexpr double THIRD_BONUS = 0.15;
constexpr double ROOT_PRESENT = 0.5;
constexpr double ROOT_BASS_BONUS = 0.6;
constexpr double SEVENTH_COST = 0.5;
// A seventh template is skipped unless the flat seventh holds 18% of the window's weight; with a
// total of 2.0 that is 0.36.
constexpr double SEVENTH_MIN_SHARE = 0.18;
// Notes carried in from before the window count at 35% of their overlap.
constexpr double SUSTAIN_WEIGHT = 0.35;
constexpr double CHANGE_COST = 0.25;
constexpr int TOP_K = 3;

// Intervals are semitones above the root. third names the interval that earns THIRD_BONUS.
struct Template {
  std::string_view suffix;
  std::vector<int> intervals;
  int third;
  bool seventh;
};

const std::vector<Template>& templates() {
  static const std::vector<Template> t = {
      {"", {0, 4, 7}, 4, false},      {"m", {0, 3, 7}, 3, false},     {"7", {0, 4, 7, 10}, 4, true},
      {"m7", {0, 3, 7, 10}, 3, true}, {"dim", {0, 3, 6}, 3, false},
  };
  return t;
}

// lowest is the lowest MIDI pitch overlapping the window. bass_pc is its class, or that of the
// lowest note struck inside the window.
struct Evidence {
  std::array<double, 12> weights{};
  std::optional<int> lowest;
  std::optional<int> bass_pc;
  double total() const {
    double s = 0.0;
    for (double w : weights) s += w;
    return s;
  }
};

struct Cand {
  double score;
  int root;
  std::string_view suffix;
};

// Example: a note from 0.5 to 1.5 in a window from 1.0 to 3.0 overlaps by 0.5. It started before
// the window, so it adds 0.175.
Evidence window_evidence(const std::vector<NoteEvent>& notes, double a, double b) {
  Evidence ev;
  std::optional<int> lowest_inside;
  for (const NoteEvent& n : notes) {
    double overlap = std::min(n.end, b) - std::max(n.start, a);
    if (overlap <= 0.0) continue;
    // The tolerance keeps a note starting exactly at the window start from counting as carried.
    const bool carried = n.start < a - 1e-9;
    // The double modulo keeps negative pitches in 0–11.
    ev.weights[((n.midi % 12) + 12) % 12] += carried ? overlap * SUSTAIN_WEIGHT : overlap;
    if (!ev.lowest || n.midi < *ev.lowest) ev.lowest = n.midi;
    if (!carried && (!lowest_inside || n.midi < *lowest_inside)) lowest_inside = n.midi;
  }
  // The bass prefers notes struck inside the window, and falls back to the lowest carried note
  // only when nothing starts inside.
  if (lowest_inside)
    ev.bass_pc = ((*lowest_inside % 12) + 12) % 12;
  else if (ev.lowest)
    ev.bass_pc = ((*ev.lowest % 12) + 12) % 12;
  return ev;
}

std::vector<Cand> candidates(const Evidence& ev) {
  const double total = ev.total();
  std::vector<Cand> all;
  for (int root = 0; root < 12; ++root) {
    for (const Template& t : templates()) {
      if (t.seventh && ev.weights[(root + 10) % 12] < SEVENTH_MIN_SHARE * total) continue;
      std::array<bool, 12> tone{};
      for (int iv : t.intervals) tone[(root + iv) % 12] = true;
      double score = 0.0;
      int present = 0;
      // Worked example with C, E and G at 1.0 each and D at 0.5, scored as C major. The tones give
      // 3.0 − 0.4 = 2.6. Three present tones add 1.2, the third adds 0.15, the root adds 0.5 and a
      // bass of C adds 0.6, for 5.05.
      for (int pc = 0; pc < 12; ++pc) {
        const double w = ev.weights[pc];
        if (w <= 0.0) continue;
        score += tone[pc] ? IN_SCALE * w : -OUT_PENALTY * w;
        if (tone[pc]) ++present;
      }
      score += COMPLETE_WEIGHT * present;
      const double third = ev.weights[(root + t.third) % 12];
      if (third > 0.0) score += THIRD_BONUS * third;
      if (ev.weights[root] > 0.0) score += ROOT_PRESENT;
      if (t.seventh) score -= SEVENTH_COST;
      // At most one bass bonus is added: bass_pc is checked first, then the lowest note's class.
      if (ev.bass_pc && *ev.bass_pc == root)
        score += ROOT_BASS_BONUS;
      else if (ev.lowest && ((*ev.lowest % 12) + 12) % 12 == root)
        score += ROOT_BASS_BONUS;
      all.push_back({score, root, t.suffix});
    }
  }
  // The stable sort keeps ties in generation order: lower root first, then template order.
  std::stable_sort(all.begin(), all.end(), [](const Cand& a, const Cand& b) { return a.score > b.score; });
  if (all.size() > static_cast<std::size_t>(TOP_K)) all.resize(TOP_K);
  return all;
}

// The evidence of each window, and whether it holds too little to name a chord.
struct WindowEvidence {
  std::vector<Evidence> evidence;
  std::vector<bool> empty;
};

WindowEvidence evidence_per_window(const std::vector<NoteEvent>& notes,
                                   const std::vector<std::pair<double, double>>& windows, double min_weight) {
  const std::size_t n = windows.size();
  WindowEvidence w{std::vector<Evidence>(n), std::vector<bool>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    w.evidence[i] = window_evidence(notes, windows[i].first, windows[i].second);
    // With the default min_weight, a window is unnamed when under 0.05 s of weighted sound falls
    // in it.
    w.empty[i] = w.evidence[i].total() < min_weight;
  }
  return w;
}

// The evidence of each group's non-empty windows added up. The pooled bass is the bass
// class that carries the most bass-note weight among the members (the earliest member's on
// a tie): a repeated phrase keeps the bass it mostly has, and one odd repetition cannot move it.
std::map<int, Evidence> pooled_by_group(const WindowEvidence& w, const std::vector<int>& groups) {
  std::map<int, Evidence> pooled;
  std::map<int, std::map<int, std::pair<double, std::size_t>>> bass_votes;
  for (std::size_t i = 0; i < w.evidence.size(); ++i) {
    // Empty windows neither add weight to their group nor vote on its bass.
    if (w.empty[i]) continue;
    const Evidence& ev = w.evidence[i];
    Evidence& p = pooled[groups[i]];
    for (int pc = 0; pc < 12; ++pc) p.weights[pc] += ev.weights[pc];
    if (ev.lowest && (!p.lowest || *ev.lowest < *p.lowest)) p.lowest = ev.lowest;
    if (ev.bass_pc) {
      const int pc = *ev.bass_pc;
      // try_emplace records the index of the first window voting for a class; later votes only add
      // that window's weight for the class.
      auto vote = bass_votes[groups[i]].try_emplace(pc, 0.0, i).first;
      vote->second.first += ev.weights[pc];
    }
  }
  for (auto& [group, votes] : bass_votes) {
    int best = -1;
    double best_w = -1.0;
    std::size_t best_first = 0;
    for (auto& [pc, vote] : votes)
      if (best < 0 || vote.first > best_w || (vote.first == best_w && vote.second < best_first)) {
        best = pc;
        best_w = vote.first;
        best_first = vote.second;
      }
    // This replaces any bass_pc set earlier; lowest stays the minimum over the members.
    if (best >= 0) pooled[group].bass_pc = best;
  }
  return pooled;
}

// The best few chords of each non-empty window (none for an empty one), from its group's
// pooled evidence when groups are given for every window.
std::vector<std::vector<Cand>> candidates_per_window(const WindowEvidence& w,
                                                     const std::optional<std::vector<int>>& groups) {
  const std::size_t n = w.evidence.size();
  std::vector<std::vector<Cand>> cands(n);
  // Groups are used only when there is one per window; otherwise each window is scored alone.
  if (groups && groups->size() == n) {
    std::map<int, std::vector<Cand>> pooled_cands;
    // Every non-empty member of a group receives the same candidate list.
    for (auto& [group, ev] : pooled_by_group(w, *groups)) pooled_cands[group] = candidates(ev);
    for (std::size_t i = 0; i < n; ++i)
      if (!w.empty[i]) cands[i] = pooled_cands[(*groups)[i]];
  } else {
    for (std::size_t i = 0; i < n; ++i)
      if (!w.empty[i]) cands[i] = candidates(w.evidence[i]);
  }
  return cands;
}

// A smoothing state: one per candidate, or one rootless state for an empty window.
struct St {
  double cost;
  int root;  // -1: none
  int back;
};

// The cheapest way into every state of every window: a candidate costs its negated score,
// a change of root CHANGE_COST.
std::vector<std::vector<St>> smoothing_states(const std::vector<std::vector<Cand>>& cands) {
  const std::size_t n = cands.size();
  std::vector<std::vector<St>> states(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<St>* prev = i > 0 ? &states[i - 1] : nullptr;
    // An empty window gets one rootless state costing the best previous cost and no cost of its
    // own. Because its root is −1, the next candidate always pays CHANGE_COST from it.
    if (cands[i].empty()) {
      double best = 0.0;
      int back = -1;
      if (prev) {
        best = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < prev->size(); ++j)
          if ((*prev)[j].cost < best) {
            best = (*prev)[j].cost;
            back = static_cast<int>(j);
          }
      }
      states[i].push_back({best, -1, back});
      continue;
    }
    for (const Cand& c : cands[i]) {
      double own = -c.score;
      if (!prev) {
        states[i].push_back({own, c.root, -1});
        continue;
      }
      double best = std::numeric_limits<double>::infinity();
      int back = 0;
      for (std::size_t j = 0; j < prev->size(); ++j) {
        // Example: previous C at −5.0 and G at −4.9, and a G candidate scoring 4.0. Coming from C
        // costs −4.75, coming from G costs −4.9, so the state is −4.0 + −4.9 = −8.9 with back at
        // G.
        double cost = (*prev)[j].cost + ((*prev)[j].root == c.root ? 0.0 : CHANGE_COST);
        if (cost < best) {
          best = cost;
          back = static_cast<int>(j);
        }
      }
      states[i].push_back({own + best, c.root, back});
    }
  }
  return states;
}

// The state chosen in each window along the cheapest path.
std::vector<int> cheapest_path(const std::vector<std::vector<St>>& states) {
  const std::size_t n = states.size();
  std::vector<int> chosen(n, 0);
  int at = 0;
  // The cheapest state of the last window is chosen, and on a tie the earliest.
  for (std::size_t j = 1; j < states[n - 1].size(); ++j)
    if (states[n - 1][j].cost < states[n - 1][at].cost) at = static_cast<int>(j);
  // Follows back links to the first window. The first window's back of −1 is read into at but
  // never used. This needs at least one window.
  for (std::size_t i = n; i-- > 0;) {
    chosen[i] = at;
    at = states[i][at].back;
  }
  return chosen;
}

std::vector<ChordGuess> guesses_named(const std::vector<std::vector<Cand>>& cands, const std::vector<int>& chosen) {
  std::vector<ChordGuess> out;
  std::string last;
  bool had = false;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    ChordGuess g;
    g.measure = static_cast<int>(i);
    if (!cands[i].empty()) {
      const Cand& c = cands[i][chosen[i]];
      g.name = chord_name(c.root, c.suffix);
      g.score = fmtx::round_to(c.score, 3);
      // A change compares with the last named chord, skipping unnamed windows in between. The
      // first named window is never a change.
      g.changed = had && last != g.name;
      had = true;
      last = g.name;
    }
    out.push_back(g);
  }
  return out;
}

}  // namespace

std::string chord_name(int root_pc, std::string_view suffix) {
  // The root wraps modulo 12, so −1 names B.
  return std::string(CHORD_ROOT_NAMES[((root_pc % 12) + 12) % 12]) + std::string(suffix);
}

std::vector<ChordGuess> detect_chords(const std::vector<NoteEvent>& notes,
                                      const std::vector<std::pair<double, double>>& windows,
                                      const DetectOptions& options) {
  // No windows gives no guesses; cheapest_path needs at least one.
  if (windows.empty()) return {};
  const std::vector<std::vector<Cand>> cands =
      candidates_per_window(evidence_per_window(notes, windows, options.min_weight), options.groups);
  return guesses_named(cands, cheapest_path(smoothing_states(cands)));
}

std::vector<ChordGuess> chords_from_measures(const std::vector<NoteEvent>& notes, const QuantizedScore& score,
                                             const std::optional<std::vector<int>>& groups) {
  // Each window spans one bar from its measure start; 4 beats of 0.5 s give 2-second windows.
  const double bar = score.beats_per_bar * score.seconds_per_beat;
  std::vector<std::pair<double, double>> windows;
  for (double s : score.measure_starts_sec()) windows.emplace_back(s, s + bar);
  DetectOptions options;
  options.groups = groups;
  return detect_chords(notes, windows, options);
}

}  // namespace numbra::audio
