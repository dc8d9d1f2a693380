// Evaluation of drafts from realistic recordings: tunes with known key, metre, tempo and notes
// written as MIDI, rendered with fluidsynth and a General MIDI soundfont (some with bass and
// chords, some with noise or through MP3/OGG), then analysed and drafted as `--from-audio`
// does. Prints per-file rows and the MIREX-weighted key score, tempo Accuracy1/2, the share of
// files whose bar lines fall on the true downbeat, the melody notes lost to trimming and note
// precision/recall/F1 (onset within 50 ms, same pitch). Every figure is given for the tuning
// half (takes of even-numbered tunes, the only ones to tune rules on), the held-out half, and
// the performed set (tunes of neither half played as people play them, through another
// soundfont, some in a room, through a phone's band or quiet under hum), with the tempo the
// draft is written in and the share of drafts a user need not re-bar or re-note.
// Under each row, the notes the closing rules took out of its melody line, with rule and reason.
//   eval_draft [folder]   renders into the folder and keeps it (default: a temporary one)
// EVAL_DRAFT_HALF=0|1|2 runs one half or the performed set, EVAL_DRAFT_ONLY=text the takes whose name holds it,
// EVAL_DRAFT_KEY_ONLY=1 only the analysis (key, metre, downbeat index and key evidence),
// EVAL_DRAFT_MORE=N instead of the set, N further takes of each tuning tune (tuning half only),
// EVAL_DRAFT_LEADS=N instead, N rounds of lead-ins before the tuning tunes without a pickup,
// EVAL_DRAFT_POOL=N instead, N rounds of tunes of neither half (counted as tuning),
// EVAL_DRAFT_CLOSINGS=N the same with a second such set, each tune closing another way,
// EVAL_DRAFT_EVEN=1 the melodies played at one velocity, without accents (renders named even_...),
// EVAL_DRAFT_USER_METRE=1 the analysed metre kept as if the user had chosen it, EVAL_DRAFT_USER_BPM=1
// likewise the analysed tempo,
// EVAL_DRAFT_MISSES=1 the notes missed and added, EVAL_DRAFT_REPEATS=1 the repeated notes lost, each
// with the transcribed notes of its pitch around it and (with the cache) the model's onset and
// frame probabilities of the pitch, in hundredths, a dozen frames either side,
// EVAL_DRAFT_NOTES=1 the transcribed and the true notes of each take, EVAL_DRAFT_RELEASES=1 how far
// the sound falls where a note continues its pitch's held note, EVAL_DRAFT_CACHE=1 (with a kept
// folder) the analysis (.cache) and the model's output (.model) kept beside each render and read
// back on the next run, so that only the note creation and the draft rules run again (delete
// the .cache files after changing the analysis, the .model files after changing what the model
// is given).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sndfile.h>
#include <sstream>
#include <string>
#include <vector>

#include "eval/draft/tunes.h"
#include "numbra/audio/transcription/draft.h"
#include "numbra/audio/transcription/engine.h"
#include "numbra/audio/analysis/keydetect.h"
#include "numbra/audio/analysis/service.h"
#include "numbra/audio/analysis/tempo.h"
#include "numbra/audio/transcription/text.h"
#include "numbra/audio/front/uihelpers.h"
#include "numbra/audio/io/decode.h"
#include "numbra/audio/transcription/postprocess.h"
#include "numbra/support/format.h"

namespace fs = std::filesystem;
using namespace draft_eval;
using numbra::audio::AudioAnalysis;
using numbra::audio::NumbraDraft;

namespace {

const char* SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
// The performed set's instruments: another General MIDI set.
const char* PLAYED_SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct Wav {
  SF_INFO info{};
  std::vector<float> data;  // interleaved
};

std::optional<Wav> read_wav(const fs::path& in) {
  Wav w;
  SNDFILE* f = sf_open(in.c_str(), SFM_READ, &w.info);
  if (!f) return std::nullopt;
  w.data.resize(static_cast<std::size_t>(w.info.frames * w.info.channels));
  sf_readf_float(f, w.data.data(), w.info.frames);
  sf_close(f);
  return w;
}

bool write_wav(const fs::path& out, const Wav& w) {
  SF_INFO out_info{};
  out_info.samplerate = w.info.samplerate;
  out_info.channels = w.info.channels;
  out_info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* g = sf_open(out.c_str(), SFM_WRITE, &out_info);
  if (!g) return false;
  sf_writef_float(g, w.data.data(), w.info.frames);
  sf_close(g);
  return true;
}

// RMS over the samples that are not silence.
double music_rms(const std::vector<float>& data) {
  double sum = 0;
  std::size_t loud = 0;
  for (float v : data)
    if (std::abs(v) > 1e-4) sum += v * v, ++loud;
  return loud ? std::sqrt(sum / loud) : 0.0;
}

// White noise 20 dB below the music's RMS.
bool add_noise(const fs::path& in, const fs::path& out, unsigned seed) {
  auto w = read_wav(in);
  if (!w) return false;
  const double rms = music_rms(w->data);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, rms * 0.1);
  for (float& v : w->data) v = static_cast<float>(std::clamp(v + noise(rng), -1.0, 1.0));
  return write_wav(out, *w);
}

// The take 22 dB quieter, under mains hum (50 Hz and its third harmonic, 20 dB below the
// quiet music) and white noise 30 dB below it.
bool make_quiet(const fs::path& in, const fs::path& out, unsigned seed) {
  auto w = read_wav(in);
  if (!w) return false;
  const SF_INFO& info = w->info;
  std::vector<float>& data = w->data;
  const double gain = std::pow(10.0, -22.0 / 20.0);
  const double rms = music_rms(data) * gain;
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, rms * 0.03);
  const double two_pi = 6.283185307179586;
  for (sf_count_t i = 0; i < info.frames; ++i) {
    const double t = static_cast<double>(i) / info.samplerate;
    const double hum = rms * 0.1 * std::sqrt(2.0) * (0.8 * std::sin(two_pi * 50 * t) + 0.6 * std::sin(two_pi * 150 * t + 0.4));
    for (int c = 0; c < info.channels; ++c) {
      float& v = data[static_cast<std::size_t>(i * info.channels + c)];
      v = static_cast<float>(std::clamp(v * gain + hum + noise(rng), -1.0, 1.0));
    }
  }
  return write_wav(out, *w);
}

fs::path render_take(const fs::path& dir, const std::string& stem, const Performance& p, const Take& take,
                     unsigned seed) {
  const std::string ext = take.variant == "mp3" ? ".mp3" : take.variant == "ogg" ? ".ogg" : take.variant == "wav" ? ".wav" : "." + take.variant + ".wav";
  const fs::path final_path = dir / (stem + ext);
  if (fs::exists(final_path)) return final_path;
  const fs::path mid = dir / (stem + ".mid");
  const fs::path wav = dir / (stem + ".synth.wav");
  if (!write_midi(mid.string(), p, take)) return {};
  if (!run("fluidsynth -ni -q -g 0.7 -r 44100 -F " + quoted(wav) + " " + (take.played ? PLAYED_SOUNDFONT : SOUNDFONT) +
           " " + quoted(mid) + " >/dev/null 2>&1"))
    return {};
  bool ok = true;
  if (take.variant == "wav") fs::rename(wav, final_path);
  else if (take.variant == "noise") ok = add_noise(wav, final_path, seed);
  else if (take.variant == "quiet") ok = make_quiet(wav, final_path, seed);
  // A small room: a short reverberant tail, the highs damped.
  else if (take.variant == "room") ok = run("sox " + quoted(wav) + " " + quoted(final_path) + " reverb 45 50 60 100 10");
  // A phone's band at a phone's rate, in mono.
  else if (take.variant == "phone")
    ok = run("sox " + quoted(wav) + " " + quoted(final_path) + " sinc 300-3400 remix - rate 16k");
  else if (take.variant == "mp3")
    ok = run("ffmpeg -loglevel error -y -i " + quoted(wav) + " -codec:a libmp3lame -b:a 96k " + quoted(final_path));
  else ok = run("ffmpeg -loglevel error -y -i " + quoted(wav) + " -codec:a libvorbis -q:a 3 " + quoted(final_path));
  fs::remove(wav);
  return ok ? final_path : fs::path{};
}

double mirex(int ref_tonic, bool ref_minor, int est_tonic, bool est_minor) {
  const int d = ((est_tonic - ref_tonic) % 12 + 12) % 12;
  if (est_minor == ref_minor && d == 0) return 1.0;
  if (est_minor == ref_minor && d == 7) return 0.5;
  if (!ref_minor && est_minor && d == 9) return 0.3;
  if (ref_minor && !est_minor && d == 3) return 0.3;
  if (est_minor != ref_minor && d == 0) return 0.2;
  return 0.0;
}

// What a draft reads of the analysis, kept in a text file beside a render.
bool read_cache(const fs::path& path, AudioAnalysis& a) {
  std::ifstream in(path);
  if (!in) return false;
  if (!(in >> a.key.tonic >> a.key.mode >> a.bpm >> a.bpm_int >> a.time_signature >> a.downbeat_seconds >> a.phase_seconds))
    return false;
  std::size_t levels = 0;
  if (!(in >> levels) || levels > 8) return false;
  a.bpm_candidates.assign(levels, 0.0);
  for (double& c : a.bpm_candidates)
    if (!(in >> c)) return false;
  a.key.label = numbra::audio::keydetect::key_label(a.key.tonic, a.key.mode);
  std::string rest;
  return !(in >> rest);
}

void write_cache(const fs::path& path, const AudioAnalysis& a) {
  std::ofstream out(path);
  char buf[160];
  std::snprintf(buf, sizeof buf, "%d %s %.17g %d %s %.17g %.17g\n", a.key.tonic, a.key.mode.c_str(), a.bpm, a.bpm_int,
                a.time_signature.c_str(), a.downbeat_seconds, a.phase_seconds);
  out << buf << a.bpm_candidates.size();
  for (double c : a.bpm_candidates) {
    std::snprintf(buf, sizeof buf, " %.17g", c);
    out << buf;
  }
  out << "\n";
}

// What the light engine's model heard in a render, kept whole (floats as they are) beside it.
constexpr char MODEL_MAGIC[8] = {'n', 'm', 'p', 'o', 'u', 't', '1', '\0'};

bool read_hearing(const fs::path& path, numbra::audio::LightHearing& h) {
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  std::uint64_t rows = 0, cols = 0;
  if (!in.read(magic, 8) || !std::equal(magic, magic + 8, MODEL_MAGIC)) return false;
  if (!in.read(reinterpret_cast<char*>(&rows), 8) || !in.read(reinterpret_cast<char*>(&cols), 8) ||
      !in.read(reinterpret_cast<char*>(&h.time_scale), 8) || !in.read(reinterpret_cast<char*>(&h.retuned_cents), 8))
    return false;
  if (cols != numbra::audio::N_FREQ_BINS || rows > 100'000'000 / cols) return false;
  for (auto* m : {&h.output.note, &h.output.onset}) {
    *m = numbra::audio::FrameMatrix<float>(rows, cols);
    if (!in.read(reinterpret_cast<char*>(m->data.data()), static_cast<std::streamsize>(m->data.size() * sizeof(float))))
      return false;
  }
  return in.peek() == std::char_traits<char>::eof();
}

void write_hearing(const fs::path& path, const numbra::audio::LightHearing& h) {
  const fs::path part = path.string() + ".tmp";
  {
    std::ofstream out(part, std::ios::binary);
    const std::uint64_t rows = h.output.note.rows, cols = h.output.note.cols;
    out.write(MODEL_MAGIC, 8);
    out.write(reinterpret_cast<const char*>(&rows), 8);
    out.write(reinterpret_cast<const char*>(&cols), 8);
    out.write(reinterpret_cast<const char*>(&h.time_scale), 8);
    out.write(reinterpret_cast<const char*>(&h.retuned_cents), 8);
    for (const auto* m : {&h.output.note, &h.output.onset})
      out.write(reinterpret_cast<const char*>(m->data.data()), static_cast<std::streamsize>(m->data.size() * sizeof(float)));
    if (!out) return;
  }
  fs::rename(part, path);
}

// A count given in the environment, 0 where it is not.
int env_count(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : 0;
}

bool within(double est, double ref, double tol = 0.04) { return std::abs(est - ref) <= tol * ref; }

const char* row_label(int set) { return set == 2 ? "play" : set == 1 ? "held" : "tune"; }

double token_beats(const std::string& tok) {
  double beats = 1.0;
  for (char c : tok) {
    if (c == '_') beats /= 2;
    else if (c == '.') beats *= 1.5;
    else if (c == '-') beats += 1.0;
  }
  return beats;
}

// Beat offset within its measure of every token, by (measure, slot) of the draft body.
std::map<std::pair<int, int>, double> token_offsets(const NumbraDraft& d) {
  std::map<std::pair<int, int>, double> out;
  int measure = 0, slot = 0;
  double offset = 0.0;
  for (const auto& [line, text] : numbra::audio::score_lines_from_text(d.text)) {
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
      if (tok == "|") {
        ++measure, slot = 0, offset = 0.0;
        continue;
      }
      if (tok.front() == '[') continue;
      out[{measure, slot}] = offset;
      offset += token_beats(tok);
      ++slot;
    }
  }
  return out;
}

struct Drafted {
  double onset;
  int midi;
  double beat_in_bar;
};

std::vector<Drafted> drafted_notes(const NumbraDraft& d) {
  const auto offsets = token_offsets(d);
  std::vector<Drafted> out;
  for (const auto& s : d.note_spans) {
    // Tied continuation pieces repeat the note's times.
    if (!out.empty() && std::abs(out.back().onset - s.t_start) < 1e-9 && out.back().midi == s.midi) continue;
    auto it = offsets.find({s.measure, s.slot});
    out.push_back({s.t_start, s.midi, it == offsets.end() ? -1.0 : it->second});
  }
  return out;
}

// For each true note, the index of its one-to-one match among the drafted notes or -1.
std::vector<int> match(const std::vector<TrueNote>& truth, const std::vector<Drafted>& drafted) {
  std::vector<int> out(truth.size(), -1);
  std::vector<bool> used(drafted.size(), false);
  for (std::size_t i = 0; i < truth.size(); ++i) {
    double best = 0.05 + 1e-9;
    for (std::size_t j = 0; j < drafted.size(); ++j) {
      if (used[j] || drafted[j].midi != truth[i].midi) continue;
      const double d = std::abs(drafted[j].onset - truth[i].onset);
      if (d <= best) best = d, out[i] = static_cast<int>(j);
    }
    if (out[i] >= 0) used[static_cast<std::size_t>(out[i])] = true;
  }
  return out;
}

struct Counts {
  int truth = 0, drafted = 0, matched = 0;
  void add(const Counts& o) { truth += o.truth, drafted += o.drafted, matched += o.matched; }
  double p() const { return drafted ? double(matched) / drafted : 0.0; }
  double r() const { return truth ? double(matched) / truth : 0.0; }
  double f() const { return p() + r() > 0 ? 2 * p() * r() / (p() + r()) : 0.0; }
};

// The figures of one half of the takes.
struct Figures {
  int takes = 0, failed = 0, acc1 = 0, acc2 = 0, metre_ok = 0, downbeat_files = 0, downbeat_ok = 0;
  int trimmed_files = 0, trimmed_notes = 0, repeats = 0, repeats_lost = 0;
  int trailing_files = 0, trailing_notes = 0, metre_34 = 0, metre_34_ok = 0, low_after_held = 0, low_after_held_lost = 0;
  int solo_chords = 0, accompanied_chords = 0, accompanied_bars = 0;
  int tempo_ok = 0, ready = 0;  // the draft's tempo within 4 %; 3/4 and 4/4 drafts ready as they are
  double key_total = 0.0;
  Counts solo, accompanied;
};

void print_figures(const Figures (&f)[3]) {
  auto row = [&](const char* label, auto&& cell) {
    std::printf("%-32s", label);
    for (const Figures& h : f) std::printf(" %-20s", cell(h).c_str());
    std::printf("\n");
  };
  auto fmt = [](const char* format, auto... v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v...);
    return std::string(buf);
  };
  auto share = [](int a, int n) { return n ? double(a) / n : 0.0; };
  std::printf("\n%-32s %-20s %-20s %-20s\n", "", "tuning half", "held-out half", "performed");
  row("recordings (failed)", [&](const Figures& h) { return fmt("%d (%d)", h.takes, h.failed); });
  row("key (MIREX weighted)", [&](const Figures& h) { return fmt("%.3f", h.takes ? h.key_total / h.takes : 0.0); });
  row("tempo Accuracy1 / Accuracy2", [&](const Figures& h) {
    return fmt("%.3f / %.3f", share(h.acc1, h.takes), share(h.acc2, h.takes));
  });
  row("draft tempo within 4 %", [&](const Figures& h) {
    return fmt("%d/%d (%.3f)", h.tempo_ok, h.takes, share(h.tempo_ok, h.takes));
  });
  row("metre accuracy", [&](const Figures& h) { return fmt("%.3f", share(h.metre_ok, h.takes)); });
  row("metre accuracy, 3/4 and 4/4", [&](const Figures& h) {
    return fmt("%d/%d (%.3f)", h.metre_34_ok, h.metre_34, share(h.metre_34_ok, h.metre_34));
  });
  // Of the files with the right tempo and metre (2/4 drafted as 4/4 counts).
  row("bar lines on the downbeat", [&](const Figures& h) {
    return fmt("%d/%d (%.3f)", h.downbeat_ok, h.downbeat_files, share(h.downbeat_ok, h.downbeat_files));
  });
  // Metre, tempo, bar phase and key right and note F1 at least 0.97, of the 3/4 and 4/4 takes.
  row("drafts not to re-bar or re-note", [&](const Figures& h) {
    return fmt("%d/%d (%.3f)", h.ready, h.metre_34, share(h.ready, h.metre_34));
  });
  row("trimming: files cut, notes lost", [&](const Figures& h) { return fmt("%d, %d", h.trimmed_files, h.trimmed_notes); });
  row("drafts ending in added notes", [&](const Figures& h) {
    return fmt("%d (%d notes)", h.trailing_files, h.trailing_notes);
  });
  row("notes solo P / R / F1", [&](const Figures& h) { return fmt("%.3f %.3f %.3f", h.solo.p(), h.solo.r(), h.solo.f()); });
  row("notes accompanied P / R / F1", [&](const Figures& h) {
    return fmt("%.3f %.3f %.3f", h.accompanied.p(), h.accompanied.r(), h.accompanied.f());
  });
  row("notes all P / R / F1", [&](const Figures& h) {
    Counts all = h.solo;
    all.add(h.accompanied);
    return fmt("%.3f %.3f %.3f", all.p(), all.r(), all.f());
  });
  row("low notes after a held one lost", [&](const Figures& h) { return fmt("%d of %d", h.low_after_held_lost, h.low_after_held); });
  row("repeated notes lost", [&](const Figures& h) { return fmt("%d of %d", h.repeats_lost, h.repeats); });
  row("chord marks on solo melodies", [&](const Figures& h) { return fmt("%d", h.solo_chords); });
  row("chord marks with accompaniment", [&](const Figures& h) {
    return fmt("%d in %d bars", h.accompanied_chords, h.accompanied_bars);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto engines = numbra::audio::available_engines();
  if (std::find(engines.begin(), engines.end(), "light") == engines.end() ||
      !fs::exists(numbra::audio::model_path())) {
    std::fprintf(stderr, "light engine not installed (ONNX Runtime or model missing)\n");
    return 2;
  }
  if (!fs::exists(SOUNDFONT) || !run("command -v fluidsynth >/dev/null")) {
    std::fprintf(stderr, "fluidsynth or fluid-soundfont-gm missing\n");
    return 2;
  }
  if (!fs::exists(PLAYED_SOUNDFONT) || !run("command -v sox >/dev/null")) {
    std::fprintf(stderr, "sox or timgm6mb-soundfont missing\n");
    return 2;
  }
  const bool keep = argc > 1;
  const fs::path dir = keep ? fs::path(argv[1]) : fs::temp_directory_path() / ("numbra_eval_draft_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The evaluation must not touch the user's folder.
  setenv("NUMBRA_USER_DIR", (dir / "user").c_str(), 1);

  const int closings = env_count("EVAL_DRAFT_CLOSINGS");
  const int pool = closings > 0 ? closings : env_count("EVAL_DRAFT_POOL");
  const auto& tune_list = closings > 0 ? closing_tunes() : pool > 0 ? pool_tunes() : tunes();
  const int more = env_count("EVAL_DRAFT_MORE");
  const int leads = env_count("EVAL_DRAFT_LEADS");
  // The performed set runs beside the two halves.
  const bool with_performed = pool == 0 && more == 0 && leads == 0;
  const auto half_of = [&](const Take& take) { return pool > 0 ? 0 : draft_eval::half_of(take); };
  bool typos = false;
  for (const auto* list : {&tune_list, &performed_tunes()})
    for (const Tune& t : *list)
      for (const std::string& problem : check_bars(t)) std::fprintf(stderr, "%s\n", problem.c_str()), typos = true;
  if (typos) return 2;
  Figures halves[3];
  std::printf("%-4s %-40s %-5s %-5s %4s %6s %6s %4s %4s %5s %5s %5s %5s %5s %4s %4s %5s\n", "half", "file", "key", "found",
              "mirex", "bpm", "found", "sig", "bar", "shift", "P", "R", "F1", "trim", "lost", "end", "secs");
  std::vector<Take> take_list = pool > 0    ? pool_takes(pool, tune_list)
                                : leads > 0 ? more_lead_takes(leads)
                                : more > 0  ? more_tuning_takes(more)
                                            : takes();
  if (with_performed) take_list.insert(take_list.end(), performed_takes().begin(), performed_takes().end());
  const char* set_name = closings > 0 ? "closing_" : pool > 0 ? "pool_" : leads > 0 ? "leads_" : more > 0 ? "more_" : "";
  unsigned seed = 100;
  const bool even = std::getenv("EVAL_DRAFT_EVEN") != nullptr;
  for (std::size_t k = 0; k < take_list.size(); ++k) {
    const Take& take = take_list[k];
    const Tune& tune = (take.played ? performed_tunes() : tune_list)[static_cast<std::size_t>(take.tune)];
    const Performance perf = perform(tune, take, ++seed, even);
    char stem[112];
    const std::string lead = take.lead_in >= 0.0 ? "_lead" + numbra::fmtx::format_g(take.lead_in) : "";
    std::snprintf(stem, sizeof stem, "%s%s%02zu_%s%s_%s%d_%g_%s%s", even ? "even_" : "", take.played ? "played_" : set_name,
                  take.played ? k + 1 - (take_list.size() - performed_takes().size()) : k + 1, tune.name.c_str(),
                  lead.c_str(), tune.minor ? "m" : "M", take.tonic, take.bpm, program_name(take.program),
                  take.accompanied ? "+acc" : "");
    const std::string name = std::string(stem) + (take.variant == "wav" ? "" : "." + take.variant);
    if (const char* only = std::getenv("EVAL_DRAFT_ONLY"); only && name.find(only) == std::string::npos) continue;
    if (const char* half = std::getenv("EVAL_DRAFT_HALF"); half && std::atoi(half) != half_of(take)) continue;
    Figures& fig = halves[half_of(take)];
    ++fig.takes;
    const fs::path path = render_take(dir, stem, perf, take, seed);
    if (path.empty()) {
      std::printf("%-45s cannot render\n", name.c_str());
      ++fig.failed;
      continue;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const std::string truth_sig = std::to_string(tune.beats_per_bar) + "/4";
    const std::string truth_key = numbra::audio::keydetect::key_label(take.tonic, tune.minor ? "minor" : "major");
    try {
      const fs::path cache = dir / (std::string(stem) + ".cache");
      const bool use_cache = keep && std::getenv("EVAL_DRAFT_CACHE") && !std::getenv("EVAL_DRAFT_METRE") &&
                             !std::getenv("EVAL_DRAFT_KEY_ONLY");
      AudioAnalysis a;
      const bool from_cache = use_cache && read_cache(cache, a);
      if (!from_cache) {
        a = numbra::audio::analyze_file(path.string());
        if (use_cache) write_cache(cache, a);
      }
      if (std::getenv("EVAL_DRAFT_METRE")) {
        // The accent evidence of both bands at the analysed tempo and phase.
        namespace tp = numbra::audio::tempo;
        const auto audio = numbra::audio::decode_track(path.string(), 22050, 900.0, 0.0, std::nullopt);
        const auto env = tp::onset_envelopes(audio.samples, audio.sample_rate);
        const double period = 60.0 * env.fps / a.bpm;
        const auto phase = tp::beat_phase(env.full, period, tp::PHASE_WINDOW_SECONDS, env.fps);
        std::printf("metre %s %s found %s", name.c_str(), truth_sig.c_str(), a.time_signature.c_str());
        for (const auto* band : {&env.accent, &env.full}) {
          const auto st = tp::beat_strengths(*band, period, phase.phase_frames);
          double c3 = -1, c4 = -1;
          for (int o = 0; o < 4; ++o) c4 = std::max(c4, tp::group_contrast(st, 4, o));
          for (int o = 0; o < 3; ++o) c3 = std::max(c3, tp::group_contrast(st, 3, o));
          std::printf("  r2 %+.3f r3 %+.3f r4 %+.3f c3 %+.3f c4 %+.3f", tp::accent_periodicity(st, 2),
                      tp::accent_periodicity(st, 3), tp::accent_periodicity(st, 4), c3, c4);
        }
        std::printf("\n");
        continue;
      }
      if (std::getenv("EVAL_DRAFT_KEY_ONLY")) {
        const double period = 60.0 / a.bpm;
        const long idx = std::lround((perf.first_downbeat - a.phase_seconds) / period);
        const double ks = mirex(take.tonic, tune.minor, a.key.tonic, a.key.mode == "minor");
        fig.key_total += ks;
        std::printf("%-4s %-45s %-8s %-8s %3.1f %s true-sig %s true-idx %ld found-idx %ld %s %s\n",
                    row_label(half_of(take)), name.c_str(), truth_key.c_str(), a.key.label.c_str(), ks,
                    a.time_signature.c_str(), truth_sig.c_str(),
                    ((idx % tune.beats_per_bar) + tune.beats_per_bar) % tune.beats_per_bar,
                    std::lround((a.downbeat_seconds - a.phase_seconds) / period), a.raw["key"]["evidence"].dump().c_str(),
                    a.raw["tempo"]["time_sig_evidence"].dump().c_str());
        continue;
      }
      numbra::audio::TranscribeRequest req;
      req.path = path.string();
      req.options = {{"onset_threshold", 0.7}, {"frame_threshold", 0.4}};
      numbra::audio::Transcription tr;
      std::optional<numbra::audio::LightHearing> hearing;
      if (use_cache) {
        // The model's output is kept; the notes are made from it afresh, as transcribe does.
        const auto audio = numbra::audio::decode_track(path.string(), numbra::audio::BP_SAMPLE_RATE, 900.0, 0.0, std::nullopt);
        const fs::path model_cache = dir / (std::string(stem) + ".model");
        numbra::audio::LightHearing heard;
        if (!read_hearing(model_cache, heard)) {
          heard = numbra::audio::hear_light(audio.samples, audio.sample_rate);
          write_hearing(model_cache, heard);
        }
        tr = numbra::audio::notes_from_hearing(heard, audio.samples, audio.sample_rate, path.string(), req.options);
        hearing = std::move(heard);
      } else {
        tr = numbra::audio::transcribe(req);
      }
      if (std::getenv("EVAL_DRAFT_LEVELS") || std::getenv("EVAL_DRAFT_RELEASES")) {
        const auto audio = numbra::audio::decode_track(path.string(), 22050, 900.0, 0.0, std::nullopt);
        std::vector<numbra::audio::TimedNote> timed;
        for (const auto& n : tr.notes) timed.push_back({n.start, n.end, n.midi, n.velocity});
        // A note of the performance: same pitch, onset within 50 ms.
        auto real = [&](const numbra::audio::TimedNote& n) {
          for (const auto* set : {&perf.melody, &perf.accompaniment})
            for (const TrueNote& t : *set)
              if (t.midi == n.midi && std::abs(t.onset - n.start) < 0.05) return true;
          return false;
        };
        // Each transcribed note's level against the recording's loud level.
        if (std::getenv("EVAL_DRAFT_LEVELS")) {
          const auto levels = numbra::audio::note_levels(timed, audio.samples, audio.sample_rate);
          for (std::size_t i = 0; i < timed.size(); ++i) {
            const bool after = timed[i].start > perf.melody.back().onset + perf.melody.back().duration;
            std::printf("  level %7.1f %s %s %s\n", levels[i], real(timed[i]) ? "real" : "other",
                        after ? "after-end" : "in-tune", name.c_str());
          }
        }
        // Each note that continues its pitch's held note: how far the sound falls as it begins.
        if (std::getenv("EVAL_DRAFT_RELEASES")) {
          const auto drops = numbra::audio::release_drops(timed, audio.samples, audio.sample_rate);
          for (std::size_t i = 0; i < timed.size(); ++i)
            if (!std::isnan(drops[i]))
              std::printf("  release %6.1f %s %3d %7.3f %s\n", drops[i], real(timed[i]) ? "real" : "other", timed[i].midi,
                          timed[i].start, name.c_str());
        }
      }
      if (std::getenv("EVAL_DRAFT_NOTES")) {
        for (const auto& n : tr.notes) std::printf("  note %7.3f %7.3f %3d %.2f\n", n.start, n.end, n.midi, n.velocity);
        for (const auto& n : perf.melody) std::printf("  true %7.3f %7.3f %3d\n", n.onset, n.onset + n.duration, n.midi);
      }
      numbra::audio::DraftFields f;
      f.tonic_pc = a.key.tonic;
      f.mode = a.key.mode;
      f.bpm = a.bpm_int;
      f.time_signature = a.time_signature;
      f.metre_from_analysis = !std::getenv("EVAL_DRAFT_USER_METRE");
      if (!std::getenv("EVAL_DRAFT_USER_BPM")) f.bpm_candidates = a.bpm_candidates;
      f.downbeat_sec = a.downbeat_seconds;
      numbra::audio::DraftRun draft_run;
      draft_run.parse_fn = [](const std::string& text) { numbra::audio::parse_draft_text(text); };
      const NumbraDraft trimmed =
          numbra::audio::draft_from_transcription(tr, numbra::audio::DraftOptions(f), path.string(), {}, draft_run);
      f.trim_intro = false;
      const NumbraDraft full =
          numbra::audio::draft_from_transcription(tr, numbra::audio::DraftOptions(f), path.string(), {}, draft_run);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

      const double ks = mirex(take.tonic, tune.minor, a.key.tonic, a.key.mode == "minor");
      fig.key_total += ks;
      const bool a1 = within(a.bpm, take.bpm);
      const bool a2 = a1 || within(a.bpm, 2 * take.bpm) || within(a.bpm, take.bpm / 2) ||
                      within(a.bpm, 3 * take.bpm) || within(a.bpm, take.bpm / 3);
      fig.acc1 += a1, fig.acc2 += a2;
      // The tempo the draft is written in, which may be another level than the analysis's.
      const bool draft_tempo_ok = within(trimmed.bpm, take.bpm);
      fig.tempo_ok += draft_tempo_ok;
      // The metre the draft is barred in: the analysis's, or the one the melody settled.
      const std::string& drafted_sig = trimmed.time_signature;
      const bool sig_ok = drafted_sig == truth_sig;
      // Only 4/4 and 3/4 are ever reported: a 2/4 tune drafted in 4/4 still has its bar lines
      // on downbeats when every drafted bar holds two true ones.
      const bool sig_compatible = sig_ok || (truth_sig == "2/4" && drafted_sig == "4/4");
      fig.metre_ok += sig_ok;
      if (truth_sig != "2/4") ++fig.metre_34, fig.metre_34_ok += sig_ok;

      const auto drafted = drafted_notes(trimmed);
      const auto m = match(perf.melody, drafted);
      Counts c{static_cast<int>(perf.melody.size()), static_cast<int>(drafted.size()), 0};
      for (int j : m) c.matched += j >= 0;
      (take.accompanied ? fig.accompanied : fig.solo).add(c);
      // Notes drafted a tenth of a second or more after the tune's last note began, none of
      // them a match: what the tune does not have at its end.
      std::vector<bool> matched(drafted.size(), false);
      for (int j : m)
        if (j >= 0) matched[static_cast<std::size_t>(j)] = true;
      int trailing = 0;
      for (std::size_t j = 0; j < drafted.size(); ++j)
        if (!matched[j] && drafted[j].onset > perf.melody.back().onset + 0.1) {
          ++trailing;
          if (std::getenv("EVAL_DRAFT_MISSES")) std::printf("  added %d at %.3f\n", drafted[j].midi, drafted[j].onset);
        }
      fig.trailing_files += trailing > 0, fig.trailing_notes += trailing;
      if (std::getenv("EVAL_DRAFT_MISSES"))
        for (std::size_t j = 0; j < drafted.size(); ++j)
          if (!matched[j] && drafted[j].onset <= perf.melody.back().onset + 0.1)
            std::printf("  extra %d at %.3f\n", drafted[j].midi, drafted[j].onset);
      if (std::getenv("EVAL_DRAFT_MISSES"))
        for (std::size_t i = 0; i < m.size(); ++i) {
          if (m[i] >= 0) continue;
          std::printf("  missed %d at %.3f:", perf.melody[i].midi, perf.melody[i].onset);
          for (const auto& d : drafted)
            if (std::abs(d.onset - perf.melody[i].onset) < 0.3) std::printf(" %d@%+.3f", d.midi, d.onset - perf.melody[i].onset);
          std::printf("\n");
        }
      // A low note between two higher ones, after a held note (a beat and a half or more) that
      // was found: the line must not hold the long note through it.
      for (std::size_t i = 1; i + 1 < m.size(); ++i) {
        const TrueNote &a = perf.melody[i - 1], &b = perf.melody[i], &n = perf.melody[i + 1];
        if (b.midi < a.midi && b.midi < n.midi && b.onset - a.onset >= 1.5 * 60.0 / take.bpm - 0.05 && m[i - 1] >= 0) {
          ++fig.low_after_held, fig.low_after_held_lost += m[i] < 0;
          if (m[i] < 0 && std::getenv("EVAL_DRAFT_MISSES")) std::printf("  lost low note %d at %.3f after %d\n", b.midi, b.onset, a.midi);
        }
      }
      // Repeated notes: a true note of the same pitch as the one before it, which was found.
      for (std::size_t i = 1; i < m.size(); ++i)
        if (perf.melody[i].midi == perf.melody[i - 1].midi && m[i - 1] >= 0) {
          ++fig.repeats, fig.repeats_lost += m[i] < 0;
          if (m[i] < 0 && std::getenv("EVAL_DRAFT_REPEATS")) {
            std::printf("  lost repeat %d at %.3f (previous at %.3f):", perf.melody[i].midi, perf.melody[i].onset,
                        perf.melody[i - 1].onset);
            for (const auto& d : drafted)
              if (std::abs(d.onset - perf.melody[i].onset) < 0.4) std::printf(" %d@%.3f", d.midi, d.onset);
            for (const auto& n : tr.notes)
              if (n.midi == perf.melody[i].midi && n.end > perf.melody[i - 1].onset && n.start < perf.melody[i].onset + 0.4)
                std::printf(" [heard %.3f-%.3f]", n.start, n.end);
            std::printf("\n");
            // The model's onset and frame probabilities of the pitch around the true onset.
            if (hearing) {
              const auto& out = hearing->output;
              const auto times = numbra::audio::frames_to_time(out.note.rows);
              const double at = perf.melody[i].onset / hearing->time_scale;
              const auto mid = std::lower_bound(times.begin(), times.end(), at) - times.begin();
              const int col = perf.melody[i].midi - numbra::audio::MIDI_OFFSET;
              if (col >= 0 && col < numbra::audio::N_FREQ_BINS) {
                for (const auto* m : {&out.onset, &out.note}) {
                  std::printf("    %s", m == &out.onset ? "onset" : "frame");
                  for (long r = mid - 12; r <= mid + 12; ++r)
                    if (r >= 0 && r < static_cast<long>(m->rows))
                      std::printf(r == mid ? " [%02.0f]" : " %02.0f", 100 * m->at(static_cast<std::size_t>(r), static_cast<std::size_t>(col)));
                  std::printf("\n");
                }
              }
            }
          }
        }
      if (!take.accompanied) fig.solo_chords += trimmed.chord_count;
      else fig.accompanied_chords += trimmed.chord_count, fig.accompanied_bars += trimmed.measure_count;

      // Bar lines: the drafted beat-in-bar of the notes of the first eight bars, against the truth.
      std::string bar = "-", shift = "-";
      if (draft_tempo_ok && sig_compatible) {
        ++fig.downbeat_files;
        std::map<int, int> shifts;  // in half beats
        int agree = 0, seen = 0;
        const double bpb = tune.beats_per_bar;
        for (std::size_t i = 0; i < perf.melody.size(); ++i) {
          if (m[i] < 0 || perf.melody[i].onset > perf.first_downbeat + 8 * bpb * 60.0 / take.bpm) continue;
          const double got = drafted[static_cast<std::size_t>(m[i])].beat_in_bar;
          if (got < 0) continue;
          double diff = std::fmod(got - perf.melody[i].beat_in_bar + 2 * bpb, bpb);
          if (diff > bpb / 2) diff -= bpb;
          ++seen;
          agree += std::abs(diff) <= 0.26;
          ++shifts[static_cast<int>(std::lround(diff * 2))];
        }
        const bool ok = seen > 0 && agree * 10 >= seen * 6;
        fig.downbeat_ok += ok;
        bar = ok ? "ok" : "no";
        int best = 0, count = -1;
        for (auto [s, n] : shifts)
          if (n > count) best = s, count = n;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%+g", best / 2.0);
        shift = seen ? buf : "?";
      }

      // Melody notes that the full draft holds and the trimmed one lost.
      if (truth_sig != "2/4")
        fig.ready += sig_ok && draft_tempo_ok && bar == "ok" && ks == 1.0 && c.f() >= 0.97;

      const auto full_match = match(perf.melody, drafted_notes(full));
      int lost = 0;
      for (std::size_t i = 0; i < m.size(); ++i) lost += full_match[i] >= 0 && m[i] < 0;
      fig.trimmed_notes += lost;
      const int cut = full.measure_count - trimmed.measure_count;
      fig.trimmed_files += cut > 0;

      std::printf("%-4s %-40s %-5s %-5s %4.1f %6g %6.1f %4s %4s %5s %5.2f %5.2f %5.2f %5d %4d %4d %5.1f\n", row_label(half_of(take)), name.c_str(),
                  truth_key.substr(0, truth_key.find(' ')).c_str() /* tonic name */,
                  a.key.label.substr(0, a.key.label.find(' ')).c_str(), ks, take.bpm, a.bpm,
                  sig_ok ? "ok" : drafted_sig.c_str(), bar.c_str(), shift.c_str(), c.p(), c.r(), c.f(), cut, lost,
                  trailing, secs);
      // What the closing rules changed, beside the take's row.
      for (const auto& t : trimmed.trace)
        std::printf("  close %s %d at %.3f: %s: %s\n", row_label(half_of(take)), t.note.midi, t.note.start,
                    t.rule.c_str(), t.reason.c_str());
      if (std::getenv("EVAL_DRAFT_VERBOSE")) std::printf("%s\n", (std::getenv("EVAL_DRAFT_FULL") ? full : trimmed).text.c_str());
    } catch (const std::exception& e) {
      ++fig.failed;
      std::printf("%-45s failed: %s\n", name.c_str(), e.what());
    }
  }
  print_figures(halves);
  if (!keep) fs::remove_all(dir);
  return 0;
}
