// Measures, per kind of generated take, how often the draft's trimming loses notes of the
// tune and how often it keeps a note of a lead-in or outro run. EVAL_TRIM_N sets the takes per
// kind (100), EVAL_TRIM_SHOW=<kind> prints the drafts that lost notes.
#include <cstdlib>
#include <string>

#include <cmath>
#include <cstdio>

#include "numbra/audio/transcription/draft.h"
#include "eval/trim/tune_generator.h"

using namespace numbra::audio;
using namespace tune_generator;

namespace {

bool holds(const NumbraDraft& d, const TuneNote& e) {
  for (const SpanEntry& s : d.note_spans)
    if (std::abs(s.t_start - e.beat * 0.5) < 0.02 && s.midi == e.midi) return true;
  return false;
}

}  // namespace

int main() {
  const std::pair<Fault, const char*> kinds[] = {
      {Fault::none, "none"},           {Fault::final_note, "final note"},   {Fault::first_note_wrong, "first wrong"},
      {Fault::final_rings, "rings"},   {Fault::pickup_rest, "pickup rest"}, {Fault::long_pickup, "long pickup"},
      {Fault::ritardando, "ritard."},  {Fault::ornaments, "ornaments"},     {Fault::shared_lead_in, "shared lead-in"},
      {Fault::final_octave, "final octave"},  {Fault::mixed, "mixed"},
      {Fault::late_final, "late final"},      {Fault::ghost_notes, "ghost notes"},
      {Fault::accompanied, "accompanied"},
  };
  const int count = std::getenv("EVAL_TRIM_N") ? std::atoi(std::getenv("EVAL_TRIM_N")) : 100;
  const char* show = std::getenv("EVAL_TRIM_SHOW");
  // 2/4 takes are drafted in 4/4 (the analysis knows no 2/4), the downbeat on the theme's first
  // bar or a 2/4 bar later, half a drafted bar off.
  for (const auto& [bpb, off] : {std::pair{4, false}, {3, false}, {2, false}, {2, true}})
    for (const auto& [fault, name] : kinds) {
      int lost_cases = 0, lost_notes = 0, intro_kept = 0, intros = 0, outro_kept = 0, outros = 0, plain = 0, plain_lost = 0;
      for (int seed = 0; seed < count; ++seed) {
        Generator g(static_cast<unsigned>(seed * 131 + static_cast<int>(fault) * 7 + bpb + off));
        const Tune t = g.make(fault, bpb);
        const auto notes = g.notes(t);
        DraftFields f;
        f.time_signature = bpb == 3 ? "3/4" : "4/4";
        if (bpb == 2) f.downbeat_sec = (t.downbeat + (off ? 2 : 0)) * 0.5;
        const NumbraDraft trimmed = draft_from_notes(notes, DraftOptions(f), "", {});
        f.trim_intro = false;
        const NumbraDraft full = draft_from_notes(notes, DraftOptions(f), "", {});
        int lost = 0;
        bool ikept = false, okept = false;
        const double first_theme = [&] {
          for (const TuneNote& e : t.events)
            if (e.theme) return e.beat;
          return 0.0;
        }();
        for (const TuneNote& e : t.events) {
          if (e.ghost) continue;
          if (e.theme) lost += holds(full, e) && !holds(trimmed, e);
          else if (e.beat < first_theme) ikept = ikept || holds(trimmed, e);
          else okept = okept || holds(trimmed, e);
        }
        lost_cases += lost > 0;
        if (!t.intro && !t.outro) ++plain, plain_lost += lost > 0;
        lost_notes += lost;
        intros += t.intro, outros += t.outro;
        intro_kept += ikept, outro_kept += okept;
        if (show && lost > 0 && std::string(show) == name)
          std::printf("--- %s %d/4%s seed %d lost %d\nFULL\n%s\nTRIMMED\n%s\n", name, bpb, off ? " off" : "", seed, lost,
                      full.text.c_str(), trimmed.text.c_str());
      }
      std::printf(
          "%d/4%-4s %-15s lost in %3d of %d (%4d notes; %2d of %2d takes with neither run); intro kept %3d of %3d; "
          "outro kept %3d of %3d\n",
          bpb, off ? " off" : "", name, lost_cases, count, lost_notes, plain_lost, plain, intro_kept, intros, outro_kept,
          outros);
    }
  return 0;
}
