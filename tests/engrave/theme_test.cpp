/*
 * Checks the two colour schemes and how get_font and get_music_font choose a font file. The
 * FakeFontFolder tests point the lookup at a fresh temporary folder holding copies of the DejaVu
 * files under other names, so the name in a returned font's source() shows which candidate won.
 * The sources are set again whenever a file is added after a lookup. The theme_system_fonts tests
 * reset the sources to their defaults and need DejaVu and Noto CJK installed.
 */
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <filesystem>
#include <fstream>
#include <thread>

#include "numbra/engrave/theme.h"

using namespace numbra;
namespace fs = std::filesystem;

namespace {

// These installed files are only copied, never loaded by name here, so every test that calls put
// needs them present.
const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
const char* kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// A stand-in for the Windows font folder holding copies of real font files under the
// Windows names; the installed fonts are left out unless a test asks for them.
class FakeFontFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name give concurrent runs and each test a folder of their own;
    // removing it first clears whatever an earlier aborted run left.
    dir_ = fs::temp_directory_path() /
           ("numbra_fonts_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_font_sources(FontSources{dir_.string(), false});
  }
  void TearDown() override {
    // Default sources again, so later tests, such as the theme_system_fonts ones, see the
    // installed fonts rather than a deleted folder.
    set_font_sources(FontSources{});
    fs::remove_all(dir_);
  }
  std::string put(const char* windows_name, const char* real_file) {
    // copy_file with default options throws when the target already exists, so each name can be
    // put only once per folder.
    fs::copy_file(real_file, dir_ / windows_name);
    return (dir_ / windows_name).string();
  }
  std::string put_garbage(const char* windows_name) {
    // Plain text under a font name, for checking that a file which fails to load is skipped.
    std::ofstream(dir_ / windows_name) << "this is no font";
    return (dir_ / windows_name).string();
  }
  fs::path dir_;
};

// Opens its own FreeType library per call and returns the face's family name, or an empty string
// when the file or face index cannot be opened.
std::string face_family(const std::string& path, int face) {
  FT_Library lib;
  FT_Init_FreeType(&lib);
  FT_Face f;
  std::string family;
  if (FT_New_Face(lib, path.c_str(), face, &f) == 0) {
    family = f->family_name ? f->family_name : "";
    FT_Done_Face(f);
  }
  FT_Done_FreeType(lib);
  return family;
}

bool face_has(const std::string& path, int face, std::u32string_view chars) {
  FT_Library lib;
  FT_Init_FreeType(&lib);
  FT_Face f;
  bool ok = FT_New_Face(lib, path.c_str(), face, &f) == 0;
  if (ok) {
    // A zero glyph index means the face lacks that character; an empty chars list yields true
    // whenever the face opens.
    for (char32_t c : chars) ok = ok && FT_Get_Char_Index(f, c) != 0;
    FT_Done_Face(f);
  }
  FT_Done_FreeType(lib);
  return ok;
}

}  // namespace

TEST(theme, schemes_in_export_order) {
  ASSERT_EQ(THEMES.size(), 2u);
  EXPECT_EQ(THEMES[0].first, "white");
  EXPECT_EQ(THEMES[0].second.bg, "#ffffff");
  EXPECT_EQ(THEMES[0].second.fg, "#000000");
  EXPECT_EQ(THEMES[0].second.muted, "#000000");
  EXPECT_EQ(THEMES[1].first, "black");
  EXPECT_EQ(THEMES[1].second.bg, "#000000");
  EXPECT_EQ(THEMES[1].second.fg, "#ffffff");
  EXPECT_EQ(THEMES[1].second.muted, "#ffffff");
  EXPECT_EQ(find_theme("black")->bg, "#000000");
  EXPECT_FALSE(find_theme("red"));
}

TEST_F(FakeFontFolder, no_font_files_gives_the_builtin_font_everywhere) {
  for (double size : {17.0, 24.0, 40.0, 56.0}) {
    for (const char* prefer : {"sans", "serif", "mono"}) {
      auto f = get_font(size, prefer);
      EXPECT_EQ(f, imaging::builtin_font(size)) << size << prefer;
      EXPECT_EQ(f->size(), size);
    }
    EXPECT_EQ(get_music_font(size), imaging::builtin_font(size));
  }
}

TEST_F(FakeFontFolder, a_single_collection_serves_both_preferences) {
  std::string simsun = put("simsun.ttc", kSerif);
  EXPECT_EQ(get_font(40)->source(), simsun);
  EXPECT_EQ(get_font(40, "serif")->source(), simsun);
  EXPECT_EQ(get_font(40)->size(), 40.0);
}

TEST_F(FakeFontFolder, preference_picks_the_list_tried_first) {
  std::string msyh = put("msyh.ttc", kSans);
  std::string simsun = put("simsun.ttc", kSerif);
  EXPECT_EQ(get_font(40, "serif")->source(), simsun);
  EXPECT_EQ(get_font(40)->source(), msyh);
  EXPECT_EQ(get_font(40, "sans")->source(), msyh);
  EXPECT_EQ(get_font(40, "mono")->source(), msyh);  // anything but "serif" means sans
}

TEST_F(FakeFontFolder, later_candidates_follow_in_list_order) {
  struct Case {
    std::vector<const char*> files;
    const char* sans;
    const char* serif;
  } cases[] = {
      {{"simhei.ttf", "arial.ttf"}, "simhei.ttf", "simhei.ttf"},
      {{"arial.ttf", "SIMYOU.TTF"}, "arial.ttf", "SIMYOU.TTF"},
      {{"simsunb.ttf", "SIMYOU.TTF", "arial.ttf"}, "arial.ttf", "simsunb.ttf"},
  };
  // Each case rebuilds the folder and copies the same sans file under every name, so only the file
  // name tells which candidate was taken; in the third case sans passes over simsunb and SIMYOU to
  // reach arial while serif takes simsunb.
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* f : c.files) put(f, kSans);
    set_font_sources(FontSources{dir_.string(), false});
    EXPECT_EQ(fs::path(get_font(30)->source()).filename(), c.sans);
    EXPECT_EQ(fs::path(get_font(30, "serif")->source()).filename(), c.serif);
  }
}

TEST_F(FakeFontFolder, a_file_that_fails_to_load_is_passed_over) {
  put_garbage("msyh.ttc");
  put_garbage("simhei.ttf");
  // Both broken files are passed over and, with nothing else present, the builtin font results;
  // once arial is added and the sources are set again, the lookup reaches it.
  EXPECT_EQ(get_font(24), imaging::builtin_font(24));
  std::string arial = put("arial.ttf", kSans);
  set_font_sources(FontSources{dir_.string(), false});
  EXPECT_EQ(get_font(24)->source(), arial);
}

TEST_F(FakeFontFolder, music_font_comes_from_its_list_then_from_the_sans_lookup) {
  std::string msyh = put("msyh.ttc", kSans);
  EXPECT_EQ(get_music_font(22)->source(), msyh);  // no music font: get_font(size, "sans")
  // Each added file ranks above the one before: times replaces the sans result, then seguisym
  // replaces times.
  std::string times = put("times.ttf", kSerif);
  set_font_sources(FontSources{dir_.string(), false});
  EXPECT_EQ(get_music_font(22)->source(), times);
  std::string seguisym = put("seguisym.ttf", kMono);
  set_font_sources(FontSources{dir_.string(), false});
  EXPECT_EQ(get_music_font(22)->source(), seguisym);
}

TEST_F(FakeFontFolder, fonts_are_loaded_once_and_shared_across_threads) {
  put("msyh.ttc", kSans);
  auto first = get_font(40);
  std::vector<std::thread> threads;
  std::vector<double> widths(8);
  // Eight threads each make 50 lookups across sizes 40 to 42 and measure an advance string that
  // includes musical symbols; each thread writes only its own widths slot, so no write is shared.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        auto f = get_font(40 + (k % 3));
        EXPECT_GT(f->ink_box("5").height(), 20);
        widths[i] = get_font(40)->advance("1234567 ♭♯♩");
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(get_font(40), first);
  for (double w : widths) EXPECT_DOUBLE_EQ(w, first->advance("1234567 ♭♯♩"));
}

TEST(theme_system_fonts, installed_cjk_faces_are_the_simplified_chinese_ones) {
  set_font_sources(FontSources{});
  auto sans = imaging::find_system_font("Noto Sans CJK SC");
  auto serif = imaging::find_system_font("Noto Serif CJK SC");
  ASSERT_TRUE(sans) << "fonts-noto-cjk is not installed";
  ASSERT_TRUE(serif);
  EXPECT_EQ(face_family(sans->path, sans->face), "Noto Sans CJK SC");
  EXPECT_EQ(face_family(serif->path, serif->face), "Noto Serif CJK SC");
  EXPECT_EQ(get_font(40)->source(), sans->path);
  EXPECT_EQ(get_font(56, "serif")->source(), serif->path);
  EXPECT_GT(get_font(40)->ink_box("谱").width(), 30);
  EXPECT_FALSE(imaging::find_system_font("No Such Family Anywhere"));
}

TEST(theme_system_fonts, music_font_has_flat_sharp_and_crotchet) {
  set_font_sources(FontSources{});
  auto music = imaging::find_system_font_with(U"\u266d\u266f\u2669", "DejaVu Sans");
  ASSERT_TRUE(music);
  EXPECT_TRUE(face_has(music->path, music->face, U"\u266d\u266f\u2669"));
  EXPECT_EQ(get_music_font(22)->source(), music->path);
  EXPECT_EQ(face_family(music->path, music->face), "DejaVu Sans");
}
