// Parses a generated 2,000-line score (notes, groups, triplets, chords, lyrics, tempo lines)
// and prints the time per parse, lines per second and the peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "numbra/score/parser.h"

using namespace numbra;

namespace {

// A linear congruential generator with a fixed seed, so every run parses the same 2000 lines.
// Shifting by 8 drops the weakest low bits before the modulo.
struct Rng {
  std::uint32_t s = 12345;
  std::uint32_t next(std::uint32_t n) {
    s = s * 1664525u + 1013904223u;
    return (s >> 8) % n;
  }
};

std::string note(Rng& r) {
  static const char* heads[] = {"1", "2", "3", "4", "5", "6", "7", "#4", "5,", "1'", "6,", "0"};
  static const char* tails[] = {"", "", "", "_", "__", ".", "-", "_.", "~"};
  // Three of the nine tails are empty, so a third of the notes carry no tail.
  return std::string(heads[r.next(12)]) + tails[r.next(9)];
}

std::string measure(Rng& r) {
  static const char* chords[] = {"[C] ", "[Am] ", "[F] ", "[G7] ", "[Em] "};
  std::string m;
  if (r.next(3) == 0) m += chords[r.next(5)];
  // Kinds 0 to 2 give a brace group, a parenthesis and bracket group, or a caret line. Kinds 3 and
  // 4 give four plain notes, two times in five.
  switch (r.next(5)) {
    case 0: m += "{" + note(r) + " " + note(r) + " " + note(r) + "} " + note(r); break;
    case 1: m += "(" + note(r) + " " + note(r) + ") [" + note(r) + "] " + note(r); break;
    case 2: m += "^" + std::string(1, static_cast<char>('1' + r.next(7))) + " " + note(r) + " " + note(r); break;
    default: m += note(r) + " " + note(r) + " " + note(r) + " " + note(r); break;
  }
  return m;
}

std::vector<ScoreEntry> generate(int lines) {
  Rng r;
  std::vector<ScoreEntry> out;
  int n = 0;
  while (n < lines) {
    const std::uint32_t kind = r.next(10);
    std::string text;
    // Six lines in ten are notes, three are lyrics and one is a tempo line. The first line is
    // always notes.
    if (kind < 6 || out.empty()) {
      // The first of the four measures ends in " |: " one time in four.
      for (int k = 0; k < 4; ++k) text += measure(r) + (k == 0 && r.next(4) == 0 ? " |: " : " | ");
    } else if (kind < 9) {
      for (int k = 0; k < 14; ++k) text += (k ? " " : "") + std::string(k % 2 ? "啊" : "la");
    } else {
      text = r.next(2) ? "BPM: " + std::to_string(60 + r.next(120)) : "渐慢: 2, 70";
    }
    out.push_back({.line_no = ++n, .text = text, .indent = 0});
  }
  return out;
}

}  // namespace

int main() {
  const std::vector<ScoreEntry> entries = generate(2000);
  std::size_t chars = 0;
  for (const ScoreEntry& e : entries) chars += e.text.size();

  std::vector<double> ms;
  std::size_t notes = 0, measures = 0, warnings = 0;
  for (int run = 0; run < 15; ++run) {
    // Reset each run, so the printed notices are those of the last parse.
    warnings = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const ParsedScore score = parse_score(entries, [&](const std::string&) { ++warnings; });
    const auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    notes = measures = 0;
    for (const ScoreLine& line : score)
      for (const Measure& m : line) {
        ++measures;
        notes += m.notes.size();
      }
  }
  std::sort(ms.begin(), ms.end());
  // Of the 15 sorted times, the eighth (index 7) is the median.
  const double median = ms[ms.size() / 2];
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("parse_score: %zu lines (%zu bytes), %zu measures, %zu notes, %zu notices\n",
              entries.size(), chars, measures, notes, warnings);
  std::printf("best %.2f ms, median %.2f ms per parse (target < 20 ms)\n", ms.front(), median);
  std::printf("%.0f lines/s (median)\n", entries.size() / (median / 1000.0));
  // On Linux, ru_maxrss is already in KiB.
  std::printf("peak RSS %ld KiB\n", ru.ru_maxrss);
  return 0;
}
