/*
 * These tests cover app preferences: cleaning them, converting them to and from AppPrefs, and
 * loading and saving them. The Settings fixture creates a temporary directory, points
 * NUMBRA_USER_DIR at it so settings.json is read and written there, and removes it afterwards.
 * clean_app_prefs maps any stored JSON, even null or an array, to exactly fifteen keys in a fixed
 * order. It keeps choice values only when they are listed, reads and clamps numbers, and drops
 * unknown keys. save_app_settings merges into the existing file, and Collect captures log text so
 * the test of a failed save can check its exact message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "numbra/app/app.h"
#include "numbra/config/config.h"
#include "numbra/support/files.h"

using namespace numbra;
using namespace numbra::app;
namespace fs = std::filesystem;

namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/numbra-settings-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("NUMBRA_USER_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Binary mode writes the text exactly as given, including malformed JSON.
  void write_settings(const std::string& text) {
    std::ofstream(dir_ / "settings.json", std::ios::binary) << text;
  }
  fs::path dir_;
};

// Keeps only each message's payload, without level or time, so a test can compare the exact text.
// base_sink locks its mutex around sink_it_.
class Collect final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

// The cleaned value of one key when the stored map holds just that key.
Json cleaned(const char* key, const Json& value) { return clean_app_prefs(Json{{key, value}})[key]; }

}  // namespace

TEST_F(Settings, empty_map_gives_every_default_in_order) {
  const Json want = Json::parse(R"({
    "ui_theme": "studio", "theme": "white", "page": "9:16", "page_mode": "long",
    "density": "standard", "annotation_mode": "off", "harmonica": false,
    "harmonica_kind": "diatonic", "zoom": "适应宽度", "play_volume": 0.6, "play_timbre": "auto",
    "pane_order": ["editor", "preview"], "pane_sizes": [480, 640],
    "preview_advance_after_edit": false, "insert_bar_float_ratio": [0.5, 1.0]})");
  EXPECT_EQ(clean_app_prefs(Json::object()), want);
  EXPECT_EQ(clean_app_prefs(Json::object()).dump(), want.dump());  // key order too
  // Input that is not an object gives the same defaults as an empty map.
  EXPECT_EQ(clean_app_prefs(nullptr), want);
  EXPECT_EQ(clean_app_prefs(Json::array({1, 2})), want);
  EXPECT_EQ(AppPrefs::from_json(Json::object()), AppPrefs{});
}

TEST_F(Settings, choices_take_only_listed_values_as_written) {
  // Choice values must match as written: a different case or a leading space falls back to the
  // default, and so does any value that is not a string.
  const std::tuple<const char*, Json, Json> cases[] = {
      {"ui_theme", "paper", "paper"},
      {"ui_theme", "Paper", "studio"},
      {"theme", "black", "black"},
      {"theme", "White", "white"},
      {"theme", " white", "white"},
      {"theme", true, "white"},
      {"page", "A4", "A4"},
      {"page", "a4", "9:16"},
      {"page", 0, "9:16"},
      {"page_mode", "paged", "paged"},
      {"density", "loose", "loose"},
      {"harmonica_kind", "tremolo", "tremolo"},
      {"harmonica_kind", nullptr, "diatonic"},
      {"zoom", "125%", "125%"},
      {"zoom", "110%", "适应宽度"},
      {"zoom", "适应窗口", "适应窗口"},
      {"play_timbre", "hybrid", "hybrid"},
      {"play_timbre", "HYBRID", "auto"},
      {"play_timbre", Json::array({"osc"}), "auto"},
  };
  for (const auto& [key, value, want] : cases) EXPECT_EQ(cleaned(key, value), want) << key << " " << value;
  // Unknown keys, including the audio section, are dropped, and the result always has the same
  // fifteen keys.
  Json unknown = clean_app_prefs(Json{{"audio", {{"grid", 0.25}}}, {"mine", 1}});
  EXPECT_FALSE(unknown.contains("audio"));
  EXPECT_FALSE(unknown.contains("mine"));
  EXPECT_EQ(unknown.size(), 15u);
}

// The stored zoom is its label: each label a file may hold reads as its mode and factor and is
// written back as it was, so older files and older versions read the same text.
TEST_F(Settings, zoom_labels_and_zooms_round_trip) {
  struct Case {
    Json stored;
    Zoom zoom;
    const char* written;
  } cases[] = {
      {"适应宽度", Zoom::fit(ZoomMode::fit_width), "适应宽度"},
      {"适应窗口", Zoom::fit(ZoomMode::fit_window), "适应窗口"},
      {"50%", Zoom::by(0.5), "50%"},
      {"75%", Zoom::by(0.75), "75%"},
      {"100%", Zoom::by(1.0), "100%"},
      {"125%", Zoom::by(1.25), "125%"},
      {"150%", Zoom::by(1.5), "150%"},
      {"200%", Zoom::by(2.0), "200%"},
      // Not an entry: the default.
      {"110%", Zoom::fit(ZoomMode::fit_width), "适应宽度"},
      {"100", Zoom::fit(ZoomMode::fit_width), "适应宽度"},
      {1.5, Zoom::fit(ZoomMode::fit_width), "适应宽度"},
      {"", Zoom::fit(ZoomMode::fit_width), "适应宽度"},
  };
  // from_json reads the stored label, and to_json writes back the label for the zoom it read; the
  // factor is compared only for factor zooms.
  for (const Case& c : cases) {
    const AppPrefs p = AppPrefs::from_json(Json{{"zoom", c.stored}});
    EXPECT_EQ(p.zoom.mode, c.zoom.mode) << c.stored;
    if (c.zoom.mode == ZoomMode::factor) EXPECT_EQ(p.zoom.factor, c.zoom.factor) << c.stored;
    EXPECT_EQ(p.to_json()["zoom"], c.written) << c.stored;
  }
  // Every preset label maps to a zoom and back to the same label.
  for (std::string_view label : ZOOM_PRESETS) {
    ASSERT_TRUE(zoom_preset(label)) << label;
    EXPECT_EQ(zoom_label(*zoom_preset(label)), label);
  }
  EXPECT_EQ(zoom_preset("300%"), std::nullopt);
  EXPECT_EQ(zoom_of("300%"), Zoom::by(1.0)) << "an unknown zoom scales 1:1";
  EXPECT_EQ(zoom_label(Zoom::by(1.1)), "110%") << "a factor off the ladder still has a label";
  EXPECT_NE(Zoom::fit(ZoomMode::fit_width), Zoom::fit(ZoomMode::fit_window));
}

TEST_F(Settings, annotation_mode_and_the_older_harmonica_flag) {
  struct Case {
    Json stored;
    const char* mode;
    bool harmonica;
  };
  // A listed annotation_mode wins, trimmed first. When it is missing or not listed, a truthy
  // harmonica flag gives "harmonica" and anything else gives "off". The harmonica output is then
  // true whenever the mode is not "off".
  const Case cases[] = {
      {{{"harmonica", true}}, "harmonica", true},
      {{{"harmonica", 1}}, "harmonica", true},
      {{{"harmonica", false}}, "off", false},
      {{{"harmonica", true}, {"annotation_mode", "delta"}}, "delta", true},
      {{{"annotation_mode", " delta "}}, "delta", true},
      {{{"annotation_mode", "loud"}}, "off", false},
      {{{"annotation_mode", "loud"}, {"harmonica", true}}, "harmonica", true},
      {{{"annotation_mode", nullptr}}, "off", false},
      {{{"annotation_mode", "off"}, {"harmonica", true}}, "off", false},
  };
  for (const Case& c : cases) {
    const Json p = clean_app_prefs(c.stored);
    EXPECT_EQ(p["annotation_mode"], c.mode) << c.stored;
    EXPECT_EQ(p["harmonica"], c.harmonica) << c.stored;
  }
}

TEST_F(Settings, numbers_are_read_and_clamped) {
  // Volume is clamped to 0–1, and numeric strings are read after trimming. Any other value,
  // including "nan", gives the default 0.6.
  const std::pair<Json, double> volumes[] = {{5, 1.0},      {-1, 0.0},        {"0.8", 0.8},
                                             {"loud", 0.6}, {nullptr, 0.6},   {Json::object(), 0.6},
                                             {0.25, 0.25},  {" 0.3 ", 0.3},   {"nan", 0.6}};
  for (const auto& [value, want] : volumes) EXPECT_EQ(cleaned("play_volume", value), want) << value;

  // Pane sizes are clamped to 240–8000 and rounded: 480.5 becomes 480 and 641.5 becomes 642.
  // Numeric strings are read. The wrong count, a non-numeric item or a non-array gives the
  // default.
  const std::pair<Json, Json> sizes[] = {
      {Json::array({100, 9000.6}), Json::array({240, 8000})},
      {Json::array({480.5, 641.5}), Json::array({480, 642})},
      {Json::array({300, 500, 700}), Json::array({480, 640})},
      {Json::array({300}), Json::array({480, 640})},
      {Json::array({"300", 500}), Json::array({300, 500})},
      {Json::array({"wide", 500}), Json::array({480, 640})},
      {"300", Json::array({480, 640})},
      {Json::array({nullptr, 500}), Json::array({480, 640})},
  };
  for (const auto& [value, want] : sizes) EXPECT_EQ(cleaned("pane_sizes", value), want) << value;

  // Ratios are clamped to 0–1. An array with extra items keeps its first two; too few items, an
  // object, a scalar or a non-numeric item gives the default.
  const std::pair<Json, Json> ratios[] = {
      {Json::array({1.5, -2}), Json::array({1.0, 0.0})},
      {Json::array({0.3}), Json::array({0.5, 1.0})},
      {Json{{"x", 0.3}, {"y", 0.2}}, Json::array({0.5, 1.0})},
      {Json::array({0.2, 0.4, 9}), Json::array({0.2, 0.4})},
      {0.3, Json::array({0.5, 1.0})},
      {Json::array({"a", 0.4}), Json::array({0.5, 1.0})},
  };
  for (const auto& [value, want] : ratios) EXPECT_EQ(cleaned("insert_bar_float_ratio", value), want) << value;
}

TEST_F(Settings, pane_order_and_advance_flag) {
  // The order must name editor and preview once each; duplicates, extras or a non-array give the
  // default.
  EXPECT_EQ(cleaned("pane_order", Json::array({"preview", "editor"})), Json::array({"preview", "editor"}));
  EXPECT_EQ(cleaned("pane_order", Json::array({"editor", "editor"})), Json::array({"editor", "preview"}));
  EXPECT_EQ(cleaned("pane_order", Json::array({"editor", "preview", "x"})), Json::array({"editor", "preview"}));
  EXPECT_EQ(cleaned("pane_order", "editor"), Json::array({"editor", "preview"}));

  // The flag follows truthiness: nonzero numbers and non-empty strings and arrays are true; 0, "",
  // [] and null are false.
  const std::pair<Json, bool> flags[] = {{true, true},  {1, true},           {"x", true},
                                         {Json::array({0}), true},           {0, false},
                                         {"", false},   {Json::array(), false}, {nullptr, false}};
  for (const auto& [value, want] : flags) EXPECT_EQ(cleaned("preview_advance_after_edit", value), want) << value;
  EXPECT_EQ(zoom_factor("150%"), 1.5);
  EXPECT_EQ(zoom_factor("适应宽度"), std::nullopt);
}

TEST_F(Settings, save_merges_and_keeps_the_audio_section_and_unknown_keys) {
  write_settings(R"({"audio": {"grid": 0.25, "engine": "light"}, "mine": [1, 2], "theme": "black"})");
  Json prefs = clean_app_prefs(Json{{"theme", "white"}, {"page", "A4"}});
  // Setting audio here has no effect, because the saved file keeps its own audio section.
  prefs["audio"] = {{"grid", 0.5}};  // not this writer's key
  save_app_settings(prefs);
  const Json stored = load_app_settings();
  EXPECT_EQ(stored["audio"], (Json{{"grid", 0.25}, {"engine", "light"}}));
  EXPECT_EQ(stored["mine"], Json::array({1, 2}));
  EXPECT_EQ(stored["theme"], "white");
  EXPECT_EQ(stored["page"], "A4");
  // The two unknown keys from the file are kept beside the fifteen preference keys.
  EXPECT_EQ(stored.size(), 2u + 15u);
  // The file keeps its key order: replaced keys stay where they were.
  auto it = stored.begin();
  EXPECT_EQ(it.key(), "audio");
  EXPECT_EQ((++it).key(), "mine");
  EXPECT_EQ((++it).key(), "theme");
  // No temporary file is left behind after the save.
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
  // What was saved cleans to itself.
  EXPECT_EQ(clean_app_prefs(stored), clean_app_prefs(prefs));
}

TEST_F(Settings, unreadable_settings_read_as_empty) {
  // Malformed JSON and a top-level array both load as an empty object, and a later save over them
  // still works.
  write_settings("{\"theme\": ");
  EXPECT_EQ(load_app_settings(), Json::object());
  write_settings("[1]");
  EXPECT_EQ(load_app_settings(), Json::object());
  save_app_settings(Json{{"zoom", "50%"}});
  EXPECT_EQ(load_app_settings()["zoom"], "50%");
}

TEST_F(Settings, failed_save_is_logged_not_thrown) {
  // The user directory is placed under a regular file, so it cannot be created and the save must
  // fail.
  std::ofstream(dir_ / "blocker") << "x";
  ::setenv("NUMBRA_USER_DIR", (dir_ / "blocker" / "user").c_str(), 1);
  auto sink = std::make_shared<Collect>();
  add_log_handler(sink);
  EXPECT_NO_THROW(save_app_settings(clean_app_prefs(Json::object())));
  remove_log_handler(sink);
  ASSERT_EQ(sink->lines.size(), 1u);
  // Exactly one log line reports the settings path that could not be written.
  EXPECT_EQ(sink->lines[0], "设置存不下来：" + (dir_ / "blocker" / "user" / "settings.json").string());
}
