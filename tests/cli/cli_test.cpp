/*
 * Calls the command-line library directly instead of through the built program. The tests cover
 * how page text turns into a size or stays as text, which annotation mode wins, option parsing
 * with prefixes and repeated options, output prefixes resolved under a temporary HOME, the error
 * text when a folder cannot be made, and rendering a draft into a string stream.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "numbra/cli/cli.h"
#include "numbra/support/errors.h"

using namespace numbra;
using namespace numbra::cli;

TEST(cli_page_arg, sizes_need_digits_on_both_sides_of_one_separator) {
  struct Case {
    const char* raw;
    // A page is either a parsed PageSize or the text kept as given; empty text becomes "auto".
    Page page;
  } cases[] = {
      {"1080x1920", PageSize{1080, 1920}},
      {" 1080X1920 ", PageSize{1080, 1920}},
      {"1080×1920", PageSize{1080, 1920}},
      {"１０８０x１９２０", PageSize{1080, 1920}},
      {"1080 x 1920", std::string("1080 x 1920")},
      {"x1920", std::string("x1920")},
      {"1080x", std::string("1080x")},
      {"1080x19x20", std::string("1080x19x20")},
      {"", std::string("auto")},
      {"A4", std::string("A4")},
      {"a4", std::string("a4")},
      {"16:9", std::string("16:9")},
  };
  // Surrounding spaces are trimmed and full-width digits count, but any space around the
  // separator, a missing number or a second separator keeps the raw text.
  for (const Case& c : cases) EXPECT_EQ(parse_page_arg(c.raw), c.page) << c.raw;
  // A number too large to hold raises ValueError.
  EXPECT_THROW(parse_page_arg("99999999999x2"), ValueError);
}

TEST(cli_annotation_mode, explicit_mode_wins_over_harmonica_flags) {
  struct Case {
    std::optional<std::string> mode;
    bool harmonica;
    std::optional<std::string> kind;
    // An explicit mode wins, even "off" over --harmonica; an empty mode counts as unset; a
    // harmonica kind alone turns harmonica on.
    const char* expected;
  } cases[] = {
      {std::nullopt, false, std::nullopt, "off"},
      {std::nullopt, true, std::nullopt, "harmonica"},
      {std::nullopt, false, "tremolo", "harmonica"},
      {"off", true, std::nullopt, "off"},
      {"delta", false, "tremolo", "delta"},
      {"", true, std::nullopt, "harmonica"},
  };
  for (const Case& c : cases) {
    const Options o{.annotation_mode = c.mode, .harmonica = c.harmonica, .harmonica_kind = c.kind};
    EXPECT_EQ(resolve_annotation_mode_from_args(o), c.expected);
  }
}

TEST(cli_options, parse_args_fills_the_record_and_expands_prefixes) {
  // "--the=black" and "--qual" are prefixes, and the later "--theme white" replaces the earlier
  // value.
  const ParseOutcome p = parse_args({"song", "--the=black", "--qual", "70", "--harmonica", "--time", "3/4", "--out", "x",
                                     "--bpm", "120", "--theme", "white"});
  ASSERT_TRUE(p.options);
  const Options& o = *p.options;
  EXPECT_EQ(o.score, "song");
  EXPECT_EQ(o.theme, "white");  // the last one counts
  EXPECT_EQ(o.quality, 70);
  EXPECT_TRUE(o.harmonica);
  EXPECT_EQ(o.time_signature, "3/4");
  EXPECT_EQ(o.out, "x");
  EXPECT_EQ(o.bpm, 120);
  // Options that are not given keep their defaults: auto page, long mode, and no key or annotation
  // mode.
  EXPECT_EQ(o.page, "auto");
  EXPECT_EQ(o.page_mode, "long");
  EXPECT_FALSE(o.key);
  EXPECT_FALSE(o.annotation_mode);
}

namespace {

// Points HOME at a scratch folder so "~" expands there, and restores the old value on destruction.
struct TempHome {
  std::filesystem::path dir;
  std::string old_home;
  TempHome() {
    dir = std::filesystem::temp_directory_path() / ("numbra-cli-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (const char* h = std::getenv("HOME")) old_home = h;
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~TempHome() {
    ::setenv("HOME", old_home.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
};

}  // namespace

TEST(cli_output_prefix, home_folder_and_trailing_separators_name_folders) {
  TempHome home;
  // The slash in the title becomes an underscore, and the trailing slash makes "imgs" a folder
  // that is created.
  EXPECT_EQ(resolve_output_prefix("a/b", std::string("~/imgs/")), (home.dir / "imgs" / "a_b").string());
  EXPECT_TRUE(std::filesystem::is_directory(home.dir / "imgs"));
  // Without a trailing slash, an existing folder is still taken as a folder.
  EXPECT_EQ(resolve_output_prefix("t", std::string("~/imgs")), (home.dir / "imgs" / "t").string());  // existing folder
  // The extension is dropped regardless of letter case, and the missing parent folder is made.
  EXPECT_EQ(resolve_output_prefix("t", std::string("~/deep/name.Webp")), (home.dir / "deep" / "name").string());
  EXPECT_TRUE(std::filesystem::is_directory(home.dir / "deep"));
  // A title that trims to "." cannot serve as a file name.
  EXPECT_THROW(resolve_output_prefix(" . ", std::string("~/imgs/")), ValueError);
}

// A folder that cannot be made is reported in the user's language, whatever the reason.
TEST(cli_output_folders, a_folder_that_cannot_be_made_is_reported_in_chinese) {
  TempHome home;
  // A plain file where both calls below need a folder.
  std::ofstream(home.dir / "plain") << "x";  // a file where a folder is needed
  // Returns the OSError's message, or "no error" when the call succeeds.
  const auto message_of = [](const auto& call) {
    try {
      call();
    } catch (const OSError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string messages[] = {
      message_of([&] { resolve_output_prefix("t", (home.dir / "plain" / "imgs" / "t.png").string()); }),
      message_of([&] { save_interactive_score("t", {{1, "1 2 3 4"}}, "", "", std::nullopt, home.dir / "plain" / "s"); }),
  };
  for (const std::string& m : messages) {
    // Both messages give the Chinese reason and name the file that blocked the path.
    EXPECT_THAT(m, ::testing::HasSubstr("路径中有一段不是文件夹")) << m;
    EXPECT_THAT(m, ::testing::HasSubstr((home.dir / "plain").string())) << m;
  }
}

TEST(cli_draft_render, images_take_the_draft_name_without_its_text_suffix) {
  TempHome home;
  Options o;
  // The ".NBR" suffix is dropped from the image names.
  o.out = (home.dir / "take1.NBR").string();
  o.theme = "white";
  // A draft as --from-audio writes it: the header, its comment lines, then the score.
  const std::string draft = "草稿\n曲调:G\n拍号:3/4\nBPM:90\n\n# 由音频生成 · take1.wav\n# 1\n# 2\n# 3\n"
                            "1 2 3 | 4 5 6\na b c d e f g\n";
  std::ostringstream printed;
  // The draft is rendered with the writer built from these options, and the notices and saved
  // lines go to the stream.
  const int code = numbra::audio::render_draft(draft, "草稿", o.out, draft_image_writer(o), printed);
  const std::string out = printed.str();
  EXPECT_EQ(code, 0);
  // The lyric notice comes first, and the saved line carries no size or page details.
  EXPECT_EQ(out, "提示：第 6 行：歌词比音符多 1 个字（g），这部分没有对应音符\nSaved: " +
                     (home.dir / "take1_white.png").string() + "\n");

  // Page "a4" passes the option parser but makes the writer fail, so the function returns 1.
  o.page = "a4";
  std::ostringstream failed;
  EXPECT_EQ(numbra::audio::render_draft("草稿\n\n1 2 3\n", "草稿", o.out, draft_image_writer(o), failed), 1);
  EXPECT_THAT(failed.str(), ::testing::StartsWith("错误：出图失败："));
}
