#include "numbra/audio/transcription/engine.h"

#include <gtest/gtest.h>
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

bool light_engine_ready() {
  auto engines = available_engines();
  return std::find(engines.begin(), engines.end(), "light") != engines.end() && fs::exists(model_path());
}

std::vector<float> sine(double seconds, double hz, double amp = 0.5) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 22050));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * i / 22050.0));
  return out;
}

// Runs the keyvane stub through transcribe() with a reply file and a mode.
class KeyvaneStub : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("numbra_stub_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    engine_ = std::make_unique<ScopedEnv>("NUMBRA_KEYVANE_ENGINE", std::string(KEYVANE_STUB));
    user_ = std::make_unique<ScopedEnv>("NUMBRA_USER_DIR", (dir_ / "user").string());
  }
  void TearDown() override {
    mode_.reset();
    reply_env_.reset();
    fs::remove_all(dir_);
  }
  void reply(const std::string& json, const std::string& mode = "reply") {
    std::ofstream(dir_ / "reply.json") << json;
    reply_env_ = std::make_unique<ScopedEnv>("KEYVANE_STUB_REPLY", (dir_ / "reply.json").string());
    mode_ = std::make_unique<ScopedEnv>("KEYVANE_STUB_MODE", mode);
  }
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

TEST(PlanWindows, CountsWindowsAndFrames) {
  const std::tuple<std::size_t, std::size_t> cases[] = {{22050, 2}, {68488, 2}, {68489, 3}, {1, 2}, {0, 2}};
  for (auto [n, windows] : cases) EXPECT_EQ(plan_windows(n).count, windows) << n;
  EXPECT_EQ(unwrapped_frames(22050), 86u);
}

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
  try {
    describe("heavy");
    FAIL();
  } catch (const AudioError& err) {
    EXPECT_STREQ(err.what(), "没有这个转谱引擎：heavy");
  }
}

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
  EXPECT_EQ(fs::path(wav).parent_path().filename().string().rfind("numbra_engine_", 0), 0u);
  EXPECT_FALSE(fs::exists(fs::path(wav).parent_path()));
}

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

TEST_F(KeyvaneStub, WrongVersionAndBadJsonFail) {
  reply(R"({"version": 2, "notes": []})");
  EXPECT_THROW(run(), AudioError);
  reply("not json");
  EXPECT_THROW(run(), numbra::ValueError);
}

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

TEST_F(KeyvaneStub, DetachedGrandchildHoldingPipesDoesNotHang) {
  reply(R"({"version": 1, "notes": []})", "grandchild");
  const auto t0 = std::chrono::steady_clock::now();
  Transcription t = run();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(t.notes.empty());
  EXPECT_LT(took, 20.0);  // the grandchild sleeps 30 s
}

TEST_F(KeyvaneStub, ChattyChildNeverBlocks) {
  reply(R"({"version": 1, "notes": [{"onset": 0, "offset": 1, "midi": 60}]})", "chatty");
  EXPECT_EQ(run().notes.size(), 1u);
}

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

TEST(LightEngine, CancelBeforeFirstBatch) {
  if (!light_engine_ready()) GTEST_SKIP() << "ONNX Runtime or the model is not installed";
  Event cancel;
  cancel.set();
  TranscribeRequest r;
  r.samples = std::vector<float>(22050, 0.0f);
  r.cancel = &cancel;
  EXPECT_THROW(transcribe(r), AudioCancelled);
}
