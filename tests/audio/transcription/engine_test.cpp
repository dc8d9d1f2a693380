/*
 * Tests the transcription engine in several groups: window planning and filling, settings read
 * from environment variables, data-file lookup, request checks, parsing of the keyvane JSON reply,
 * running a keyvane stub as a child process, and runs of the light model. The stub tests share a
 * per-process temp folder. They steer the stub only through environment variables that the fixture
 * and each test set with ScopedEnv objects. Light-engine tests skip when available_engines() lacks
 * "light" or the model file is absent, so they need ONNX Runtime and the model installed.
 */
#include "numbra/audio/transcription/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "numbra/support/errors.h"
#include "numbra/support/text.h"
#include "tests/fixtures/test_support.h"

using namespace numbra::audio;
namespace fs = std::filesystem;

namespace {

using test_support::ScopedEnv;

// True only when "light" is listed among the available engines and a file exists at model_path().
// The light tests skip otherwise, and RejectsBadRequests checks the sample-rate message only when
// this is true.
bool light_engine_ready() {
  auto engines = available_engines();
  return std::find(engines.begin(), engines.end(), "light") != engines.end() && fs::exists(model_path());
}

// Mono samples at 22050 Hz; the count truncates seconds times 22050, so sine(2.0, 440.0) gives
// 44100 samples of a 440 Hz tone at amplitude 0.5.
std::vector<float> sine(double seconds, double hz, double amp = 0.5) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 22050));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * i / 22050.0));
  return out;
}

// Runs the keyvane stub through transcribe() with a reply file and a mode.
class KeyvaneStub : public ::testing::Test {
 protected:
  // Points NUMBRA_KEYVANE_ENGINE at the stub binary and NUMBRA_USER_DIR at a subfolder of the
  // per-process folder, so any user data a run writes lands where TearDown deletes it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("numbra_stub_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    engine_ = std::make_unique<ScopedEnv>("NUMBRA_KEYVANE_ENGINE", std::string(KEYVANE_STUB));
    user_ = std::make_unique<ScopedEnv>("NUMBRA_USER_DIR", (dir_ / "user").string());
  }
  // Drops the reply and mode variables, which point into dir_, before the folder is removed;
  // engine_ and user_ are released with the fixture.
  void TearDown() override {
    mode_.reset();
    reply_env_.reset();
    fs::remove_all(dir_);
  }
  // Writes the reply the stub will send back, then selects its behaviour; the tests use the modes
  // "reply", "fail", "hang", "grandchild" and "chatty".
  void reply(const std::string& json, const std::string& mode = "reply") {
    std::ofstream(dir_ / "reply.json") << json;
    reply_env_ = std::make_unique<ScopedEnv>("KEYVANE_STUB_REPLY", (dir_ / "reply.json").string());
    mode_ = std::make_unique<ScopedEnv>("KEYVANE_STUB_MODE", mode);
  }
  // Every stub run sends one second of silence (22050 zero samples) labelled "song.wav" to the
  // keyvane engine, with an optional cancel event.
  Transcription run(const Event* cancel = nullptr) {
    TranscribeRequest r;
    r.engine = KEYVANE;
    r.samples = std::vector<float>(22050, 0.0f);
    r.path = "song.wav";
    r.cancel = cancel;
    return transcribe(r);
  }
  fs::path dir_;
  std::unique_ptr<ScopedEnv> engine_, user_, mode_, reply_env_;
};

}  // namespace

// Worked boundary: 22050 and 68488 samples both plan 2 windows, and 68489 plans 3. Even 1 or 0
// samples get 2 windows, and 22050 samples unwrap to 86 frames.
TEST(PlanWindows, CountsWindowsAndFrames) {
  const std::tuple<std::size_t, std::size_t> cases[] = {{22050, 2}, {68488, 2}, {68489, 3}, {1, 2}, {0, 2}};
  for (auto [n, windows] : cases) EXPECT_EQ(plan_windows(n).count, windows) << n;
  EXPECT_EQ(unwrapped_frames(22050), 86u);
}

// With 22050 samples, window 0 holds 3840 zeros, then the samples at indices 3840 through
// 3840+22049, then zeros. Window 1 starts past the input and is all zeros.
TEST(FillWindow, PadsHalfTheOverlapInFrontAndZerosAtTheEnd) {
  std::vector<float> samples(22050, 1.0f);
  std::vector<float> w(BP_WINDOW);
  fill_window(samples, 0, w.data());
  EXPECT_EQ(w[3839], 0.0f);
  EXPECT_EQ(w[3840], 1.0f);
  EXPECT_EQ(w[3840 + 22049], 1.0f);
  EXPECT_EQ(w[3840 + 22050], 0.0f);
  fill_window(samples, 1, w.data());
  EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](float v) { return v == 0.0f; }));
}

// The arena switch trims and ignores case (" ON " counts as on), accepts "yes" and "1", and treats
// "2", "off" and unset as off. The keyvane timeout is 120 s for a 10 s input and 480 s for a 60 s
// input.
TEST(EngineSettings, ArenaSwitchAndTimeout) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {" ON ", true}, {"2", false}, {"yes", true}, {"1", true}, {"off", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("NUMBRA_ORT_ARENA", value);
    EXPECT_EQ(ort_arena_enabled(), on) << value.value_or("(unset)");
  }
  EXPECT_DOUBLE_EQ(keyvane_timeout(10), 120);
  EXPECT_DOUBLE_EQ(keyvane_timeout(60), 480);
  EXPECT_GE(ort_intra_threads(), 1);
  EXPECT_LE(ort_intra_threads(), 4);
}

// The model's threads follow the CPUs the process may use, unless the variable says.
TEST(EngineSettings, IntraOpThreadsFollowTheAffinityMask) {
  // Saves the affinity mask and then narrows it to its first allowed CPU, so the unset case must
  // come out as exactly 1 thread.
  cpu_set_t old;
  ASSERT_EQ(::sched_getaffinity(0, sizeof old, &old), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &old)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // Explicit counts win over the mask once trimmed (" 8 " gives 8). "0" and "two" give 1, and
  // "500" is capped at 64.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 1}, {"3", 3}, {" 8 ", 8}, {"0", 1}, {"two", 1}, {"500", 64}};
  for (const auto& [value, threads] : cases) {
    ScopedEnv env("NUMBRA_ORT_THREADS", value);
    EXPECT_EQ(ort_intra_threads(), threads) << value.value_or("(unset)");
  }
  ::sched_setaffinity(0, sizeof old, &old);
  // On a machine with four or more CPUs, the unset default must stop at 4.
  if (CPU_COUNT(&old) >= 4) {
    ScopedEnv env("NUMBRA_ORT_THREADS", std::nullopt);
    EXPECT_EQ(ort_intra_threads(), 4);
  }
}

// Both a directory and a path that does not exist count as no executable. describe() then reports
// only the sidecar as missing and gives the install hint, available_engines() leaves keyvane out,
// and transcribe() fails in the engine phase.
TEST(Describe, KeyvaneWithoutExecutable) {
  fs::path user = fs::temp_directory_path() / "numbra_engine_test_user";
  ScopedEnv u("NUMBRA_USER_DIR", user.string());
  for (std::string bad : {fs::temp_directory_path().string(), std::string("/no/such/keyvane")}) {
    ScopedEnv e("NUMBRA_KEYVANE_ENGINE", bad);
    Json d = describe(KEYVANE);
    EXPECT_FALSE(d["available"].get<bool>());
    EXPECT_EQ(d["missing"], Json::array({"sidecar"}));
    EXPECT_TRUE(d["sidecar"].is_null());
    EXPECT_EQ(d["install"], ENGINE_HINT);
    auto engines = available_engines();
    EXPECT_EQ(std::count(engines.begin(), engines.end(), "keyvane"), 0);
    TranscribeRequest r;
    r.engine = KEYVANE;
    r.samples = std::vector<float>(100);
    try {
      transcribe(r);
      FAIL();
    } catch (const AudioUnavailableError& err) {
      EXPECT_STREQ(err.what(), "没找到 keyvane 引擎（可选组件）。装好后重试，或改用轻量引擎。");
      EXPECT_EQ(err.phase(), "引擎");
    }
  }
  // An unknown engine name is an AudioError from describe() itself, not a report with available
  // set to false.
  try {
    describe("heavy");
    FAIL();
  } catch (const AudioError& err) {
    EXPECT_STREQ(err.what(), "没有这个转谱引擎：heavy");
  }
}

// The named folder, then the program's, then the installed data folder; each holds the
// runtime at its top and the model under numbra/audio/models. The last case needs a process
// whose model session has not been created yet.
TEST(DataLookup, NamedFolderFirstAndMissingFilesKeepTheirMessages) {
  // The model's path relative to any data root.
  const fs::path relative = fs::path("numbra") / "audio" / "models" / MODEL_FILE;
  // The program's folder, read through /proc/self/exe.
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path();
  test_support::TempDir named;
  ScopedEnv env(DATA_DIR_ENV, named.path().string());
  const std::vector<fs::path> roots = data_roots();
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], named.path());
  EXPECT_EQ(roots[1], program);
  EXPECT_EQ(roots[2].filename(), "numbra");
  // When no root holds the model, model_path() still returns the path beside the program.
  EXPECT_EQ(model_path(), program / relative) << "nothing found: the path beside the program";

  // Placing the model under the named root makes that root win over the program's folder.
  fs::create_directories((named.path() / relative).parent_path());
  std::ofstream(named.path() / relative) << "model";
  EXPECT_EQ(model_path(), named.path() / relative);
  EXPECT_EQ(find_data_file(relative), named.path() / relative);
  fs::remove(named.path() / relative);

  // Runs the default engine on one second of silence and returns "message|phase" for an
  // AudioUnavailableError.
  auto failure = [] {
    TranscribeRequest r;
    r.samples = std::vector<float>(22050, 0.0f);
    try {
      transcribe(r);
    } catch (const AudioUnavailableError& e) {
      return std::string(e.what()) + "|" + e.phase();
    }
    return std::string("no error");
  };
  // With no ONNX Runtime library in any root, the failure names the missing dependency, not the
  // model.
  if (!find_data_file(ORT_LIBRARY)) {
    EXPECT_EQ(failure(), fmt::format("缺少转谱引擎依赖：onnxruntime\n装一下：{}|引擎", ENGINE_HINT));
  }
  {
    // Without the variable, only two roots remain and the program's folder comes first.
    ScopedEnv unset(DATA_DIR_ENV, std::nullopt);
    EXPECT_EQ(data_roots().size(), 2u);
    EXPECT_EQ(data_roots()[0], program);
  }
  // Finds the runtime library by pointing the data variable at the build folder for just this
  // lookup.
  const auto runtime = [] {
    ScopedEnv build(DATA_DIR_ENV, std::string(NUMBRA_BUILD_DIR));
    return find_data_file(ORT_LIBRARY);
  }();
  // The named root now has the runtime linked in but not the model, which was removed above, so
  // the failure must be the missing-model message.
  if (runtime) {
    fs::create_symlink(*runtime, named.path() / ORT_LIBRARY);
    EXPECT_EQ(failure(), "转谱模型文件缺失：models/nmp.onnx\n重新安装或从发布包里恢复这个文件。|引擎");
  }
}

// Each step fixes the previous fault, so every message is the first check to fail. Unknown options
// are listed in sorted order (alpha before zeta), and onset_threshold is accepted.
TEST(Transcribe, RejectsBadRequests) {
  auto message = [](const TranscribeRequest& r) {
    try {
      transcribe(r);
    } catch (const AudioError& e) {
      return std::string(e.what()) + "|" + e.phase();
    }
    return std::string("no error");
  };
  TranscribeRequest r;
  EXPECT_EQ(message(r), "要么给 path，要么给 samples|转谱");
  r.samples = std::vector<float>(10);
  r.engine = "heavy";
  EXPECT_EQ(message(r), "没有这个转谱引擎：heavy（可选：light、keyvane）|转谱");
  r.engine = LIGHT;
  r.options = {{"zeta", 1}, {"alpha", 2}, {"onset_threshold", 0.5}};
  EXPECT_EQ(message(r), "引擎不认识的参数：alpha、zeta|转谱");
  r.options.clear();
  r.sample_rate = 44100;
  if (light_engine_ready()) {
    EXPECT_EQ(message(r), "轻量引擎要求 22050 Hz 输入，收到 44100 Hz|转谱");
  }
}

TEST(ReadKeyvaneReply, ScalesVelocityAndFillsDefaults) {
  // Notes come back sorted by onset, and MIDI 64.7 becomes 64. Velocity is divided by 127 (127
  // gives 1.0), and a missing velocity or confidence becomes 0.0. The duration is 44100 samples /
  // 22050 Hz = 2.0 s.
  Json reply = Json::parse(R"({"version": 1, "notes": [
      {"onset": 1.0, "offset": 1.5, "midi": 64.7, "velocity": 127, "confidence": 0.9},
      {"onset": 0.5, "offset": 0.9, "midi": 60}],
      "pedal": [[0.1, 0.2]], "beats": [0.5, 1.0], "key": {"tonic": 0}, "bpm": 96.5})");
  Transcription t = read_keyvane_reply(reply, 22050, 44100);
  ASSERT_EQ(t.notes.size(), 2u);
  EXPECT_EQ(t.notes[0], (NoteEvent{0.5, 0.9, 60, 0.0, 0.0}));
  EXPECT_EQ(t.notes[1], (NoteEvent{1.0, 1.5, 64, 1.0, 0.9}));
  EXPECT_EQ(t.sample_rate, 22050);
  EXPECT_DOUBLE_EQ(t.duration, 2.0);
  EXPECT_EQ(t.pedal.size(), 1u);
  EXPECT_EQ(t.beats.size(), 2u);
  EXPECT_EQ(*t.bpm, 96.5);
  EXPECT_TRUE(t.key.has_value());
  try {
    // A reply with no version field is rejected even when it has a notes list.
    read_keyvane_reply(Json::parse(R"({"notes": []})"), 22050, 10);
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "转谱引擎返回了不认识的协议版本");
  }
}

TEST_F(KeyvaneStub, RunsWithExactArgumentsAndRemovesItsFolder) {
  ScopedEnv args("KEYVANE_STUB_ARGS", (dir_ / "args.txt").string());
  reply(R"({"version": 1, "notes": [{"onset": 0.1, "offset": 0.6, "midi": 67, "velocity": 63.5}]})");
  Transcription t = run();
  EXPECT_EQ(t.engine, "keyvane");
  EXPECT_EQ(t.path, "song.wav");
  ASSERT_EQ(t.notes.size(), 1u);
  EXPECT_DOUBLE_EQ(t.notes[0].velocity, 0.5);
  EXPECT_DOUBLE_EQ(t.duration, 1.0);
  EXPECT_EQ(t.timings.count("total"), 1u);
  EXPECT_EQ(t.raw["sidecar"], KEYVANE_STUB);
  std::ifstream in(dir_ / "args.txt");
  std::string wav, flag, out;
  std::getline(in, wav);
  std::getline(in, flag);
  std::getline(in, out);
  EXPECT_EQ(fs::path(wav).filename(), "input.wav");
  EXPECT_EQ(flag, "--json");
  EXPECT_EQ(fs::path(out).filename(), "out.json");
  // The input and output files sit in a fresh folder whose name starts with "numbra_engine_", and
  // that folder is gone once the run returns.
  EXPECT_EQ(fs::path(wav).parent_path().filename().string().rfind("numbra_engine_", 0), 0u);
  EXPECT_FALSE(fs::exists(fs::path(wav).parent_path()));
}

// In fail mode the stub exits with code 3. The error detail is 400 long as measured by
// numbra::text::length and ends with the stub's last output, so the tail of that output is kept.
TEST_F(KeyvaneStub, NonZeroExitKeepsTheErrorTail) {
  reply("{}", "fail");
  try {
    run();
    FAIL();
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "转谱引擎异常退出（代码 3）");
    EXPECT_EQ(e.phase(), "转谱");
    EXPECT_EQ(numbra::text::length(e.detail()), 400u);
    EXPECT_EQ(e.detail().substr(e.detail().size() - std::string("模型崩了").size()), "模型崩了");
  }
}

// A wrong protocol version is an AudioError, while unparsable JSON surfaces as numbra::ValueError.
TEST_F(KeyvaneStub, WrongVersionAndBadJsonFail) {
  reply(R"({"version": 2, "notes": []})");
  EXPECT_THROW(run(), AudioError);
  reply("not json");
  EXPECT_THROW(run(), numbra::ValueError);
}

// Hang mode keeps the stub running until the event fires after 300 ms. The run must then throw
// AudioCancelled in the transcribe phase, and the non-empty args file proves the stub started
// before the cancel.
TEST_F(KeyvaneStub, CancelEndsTheChildAndRemovesTheFolder) {
  ScopedEnv args("KEYVANE_STUB_ARGS", (dir_ / "args.txt").string());
  reply("{}", "hang");
  Event cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.set();
  });
  try {
    run(&cancel);
    FAIL();
  } catch (const AudioCancelled& e) {
    EXPECT_EQ(e.phase(), "转谱");
  }
  canceller.join();
  // The folder the stub was given (its first argument's folder) is gone.
  std::ifstream in(dir_ / "args.txt");
  std::string wav;
  std::getline(in, wav);
  ASSERT_FALSE(wav.empty());
  EXPECT_FALSE(fs::exists(fs::path(wav).parent_path()));
}

// The stub leaves a detached grandchild holding its pipes. The run must return as soon as the stub
// itself ends, well inside the 20 s bound.
TEST_F(KeyvaneStub, DetachedGrandchildHoldingPipesDoesNotHang) {
  reply(R"({"version": 1, "notes": []})", "grandchild");
  const auto t0 = std::chrono::steady_clock::now();
  Transcription t = run();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(t.notes.empty());
  EXPECT_LT(took, 20.0);  // the grandchild sleeps 30 s
}

// A stub that writes a lot of output must still finish with its one note, so its output cannot
// stall the run.
TEST_F(KeyvaneStub, ChattyChildNeverBlocks) {
  reply(R"({"version": 1, "notes": [{"onset": 0, "offset": 1, "midi": 60}]})", "chatty");
  EXPECT_EQ(run().notes.size(), 1u);
}

// Silence of 22050 samples gives the same 2 windows and 86 frames as the planning test. A 2 s 440
// Hz tone must give MIDI 69 starting within 0.1 s of zero.
TEST(LightEngine, SilenceGivesNoNotesAndToneGivesItsPitch) {
  if (!light_engine_ready()) GTEST_SKIP() << "ONNX Runtime or the model is not installed";
  TranscribeRequest r;
  r.samples = std::vector<float>(22050, 0.0f);
  Transcription silent = transcribe(r);
  EXPECT_TRUE(silent.notes.empty());
  EXPECT_EQ(silent.raw["windows"], 2);
  EXPECT_EQ(silent.raw["frames"], 86);
  EXPECT_EQ(silent.raw["model"], "nmp.onnx");
  EXPECT_DOUBLE_EQ(silent.duration, 1.0);
  r.samples = sine(2.0, 440.0);
  Transcription tone = transcribe(r);
  ASSERT_FALSE(tone.notes.empty());
  EXPECT_EQ(tone.notes[0].midi, 69);
  EXPECT_NEAR(tone.notes[0].start, 0.0, 0.1);
}

// The event is already set, so the run must throw before any model work.
TEST(LightEngine, CancelBeforeFirstBatch) {
  if (!light_engine_ready()) GTEST_SKIP() << "ONNX Runtime or the model is not installed";
  Event cancel;
  cancel.set();
  TranscribeRequest r;
  r.samples = std::vector<float>(22050, 0.0f);
  r.cancel = &cancel;
  EXPECT_THROW(transcribe(r), AudioCancelled);
}

// Two runs never use the model session at once: while one holds it (stopped inside its
// progress report), the other neither reports nor runs, and a cancel reaches it as it waits.
TEST(LightEngine, OneRunUsesTheModelAtATime) {
  if (!light_engine_ready()) GTEST_SKIP() << "ONNX Runtime or the model is not installed";
  // Ten hops of silence, which the trailing comment says gives two batches, so each run reports
  // progress twice.
  const std::vector<float> samples(static_cast<std::size_t>(BP_WINDOW_HOP) * 10, 0.0f);  // two batches
  std::mutex m;
  std::vector<char> order;
  Event first_inside, second_started, release;
  auto note = [&](char who) {
    std::lock_guard lock(m);
    order.push_back(who);
  };
  // The first run's progress callback blocks for up to 30 s until release is set, which keeps the
  // model held.
  std::thread first([&] {
    run_model(samples, [&](double) {
      note('a');
      first_inside.set();
      release.wait(30.0);
    });
  });
  ASSERT_TRUE(first_inside.wait(30.0));

  Event cancel;
  std::thread waiting([&] {
    TranscribeRequest r;
    r.samples = samples;
    r.cancel = &cancel;
    // Any progress report from the cancelled request would add 'c', which the checks below forbid.
    r.progress = [&](double) { note('c'); };
    EXPECT_THROW(transcribe(r), AudioCancelled);
  });
  std::thread second([&] {
    second_started.set();
    run_model(samples, [&](double) { note('b'); });
  });
  ASSERT_TRUE(second_started.wait(30.0));
  cancel.set();
  waiting.join();  // ends while the first run still holds the model
  // Gives the second run time to show it does not start while the first still holds the model.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release.set();
  first.join();
  second.join();
  // The first run's reports all come before the second's; the cancelled one never ran.
  const std::string seen(order.begin(), order.end());
  EXPECT_EQ(seen.find('c'), std::string::npos) << seen;
  // The first run's two reports come first, and the second run's first report follows straight
  // after the last 'a'.
  EXPECT_EQ(seen.substr(0, 2), "aa") << seen;
  EXPECT_EQ(seen.find_last_of('a') + 1, seen.find('b')) << seen;
}

namespace {

// A reed-like line of soft-tongued harmonic tones, the band tuned `cents` off A440.
struct PlayedNote {
  // Start time in seconds.
  double start;
  // MIDI note number.
  int midi;
};
// Overlapping notes add together. The buffer runs 0.5 s past the last listed note, so the line
// must be non-empty and end with its latest note.
std::vector<float> played_line(const std::vector<PlayedNote>& line, double note_seconds, double cents) {
  const double end = line.back().start + note_seconds + 0.5;
  std::vector<float> out(static_cast<std::size_t>(end * 22050), 0.0f);
  for (const PlayedNote& n : line) {
    // MIDI 69 at 0 cents is 440 Hz; -38 cents lowers every pitch by a factor of 2^(-38/1200).
    const double hz = 440.0 * std::exp2((n.midi - 69) / 12.0 + cents / 1200.0);
    const auto first = static_cast<std::size_t>(n.start * 22050);
    const auto count = static_cast<std::size_t>(note_seconds * 22050);
    for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
      const double t = static_cast<double>(i) / 22050.0;
      // An 80 ms linear attack and a 30 ms linear fade to the note's end, with decay over time on
      // top.
      const double envelope = std::min(1.0, t / 0.08) * std::min(1.0, (note_seconds - t) / 0.03) * std::exp(-0.8 * t);
      double v = 0.0;
      // Six harmonics at 1/h for odd h and 1/(2h) for even h, e.g. 1, 0.25, 1/3, 0.125.
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * hz * h * t) / (h * (h % 2 ? 1.0 : 2.0));
      out[first + i] += static_cast<float>(0.3 * envelope * v);
    }
  }
  return out;
}

}  // namespace

// Tuned flat, each attack's onset is split between two pitch columns: notes began late and
// repeated notes ran into one.
TEST(LightEngine, AFlatTunedBandsNotesBeginOnTime) {
  if (!light_engine_ready()) GTEST_SKIP() << "ONNX Runtime or the model is not installed";
  std::vector<PlayedNote> line;
  const int melody[] = {61, 63, 65, 65, 65, 61, 65, 68, 66, 66, 63, 60, 63, 66, 65, 61};
  // Sixteen notes 0.42 s apart from 0.5 s, each 0.40 s long, leave 20 ms gaps; the three 65s in a
  // row test repeated notes.
  for (std::size_t k = 0; k < std::size(melody); ++k) line.push_back({0.5 + 0.42 * static_cast<double>(k), melody[k]});
  for (double cents : {-38.0, -30.0, -20.0, 0.0, 30.0}) {
    SCOPED_TRACE(fmt::format("{} cents", cents));
    TranscribeRequest r;
    r.samples = played_line(line, 0.40, cents);
    r.options = {{"onset_threshold", 0.7}, {"frame_threshold", 0.4}};
    const Transcription tr = transcribe(r);
    int on_time = 0;
    for (const PlayedNote& n : line) {
      bool found = false;
      // A played note counts as found only when a note of the same pitch starts within 40 ms of
      // it.
      for (const NoteEvent& e : tr.notes) found = found || (e.midi == n.midi && std::abs(e.start - n.start) <= 0.04);
      on_time += found;
      if (!found) ADD_FAILURE() << "MIDI " << n.midi << " at " << n.start;
    }
    EXPECT_EQ(on_time, static_cast<int>(line.size()));
  }
}

TEST(LightEngine, TheTwoStagesGiveWhatATranscriptionGives) {
  // The evaluation keeps what the model heard and makes the notes again from it.
  if (!light_engine_ready()) GTEST_SKIP() << "ONNX Runtime or the model is not installed";
  std::vector<PlayedNote> line;
  // Eight notes 0.4 s apart from 0.3 s, cycling through MIDI 60, 62, 64 and 66.
  for (int k = 0; k < 8; ++k) line.push_back({0.3 + 0.4 * k, 60 + 2 * (k % 4)});
  for (double cents : {-30.0, 0.0}) {
    SCOPED_TRACE(fmt::format("{} cents", cents));
    TranscribeRequest r;
    r.samples = played_line(line, 0.35, cents);
    r.options = {{"onset_threshold", 0.7}, {"frame_threshold", 0.4}};
    const Transcription whole = transcribe(r);
    const LightHearing heard = hear_light(*r.samples, BP_SAMPLE_RATE);
    // The time scale is exactly 1.0 when in tune and differs at -30 cents.
    EXPECT_EQ(heard.time_scale == 1.0, cents == 0.0);
    const Transcription staged = notes_from_hearing(heard, *r.samples, BP_SAMPLE_RATE, "", r.options);
    ASSERT_EQ(staged.notes.size(), whole.notes.size());
    ASSERT_FALSE(whole.notes.empty());
    for (std::size_t k = 0; k < whole.notes.size(); ++k) {
      EXPECT_EQ(staged.notes[k].midi, whole.notes[k].midi);
      EXPECT_DOUBLE_EQ(staged.notes[k].start, whole.notes[k].start);
      EXPECT_DOUBLE_EQ(staged.notes[k].end, whole.notes[k].end);
    }
    EXPECT_EQ(staged.raw["retuned_cents"], whole.raw["retuned_cents"]);
  }
}
