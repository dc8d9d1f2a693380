/*
 * Exercises image export from start to finish: prepare_export checks a PreparedScore and lists the
 * names already in the target folder, write_export renders and writes the images from that
 * ExportPrep, and export_status, export_done_question and existing_files_question build the
 * messages each window shows. write_export takes the ExportPrep that prepare_export returned, so
 * preparation must run first. When existing names are listed and write_export gets true, it writes
 * numbered names instead of the listed ones. Qt and Tk wordings are compared side by side because
 * they differ in separators, paths and layout.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "numbra/shell/export.h"
#include "tests/fixtures/test_support.h"

using namespace numbra;
using namespace numbra::shell;

namespace {

// Reduces full paths to bare file names, so the assertions do not depend on where the temporary
// folder lives.
std::vector<std::string> names_of(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(std::filesystem::path(p).filename().string());
  return out;
}

// Every score here has key C, 4/4 and BPM 96; only the title and the body vary between tests.
PreparedScore score_of(std::string title, std::string body) {
  return PreparedScore{std::move(title), "C", "4/4", 96, std::move(body)};
}

// Expected paged file name, with the page number padded to two digits: stem "a_" with page 3 gives
// "a_03.png", and page 12 gives "a_12.png".
std::string fmt_page(const std::string& stem, std::size_t page) {
  return stem + (page < 10 ? "0" : "") + std::to_string(page) + ".png";
}

}  // namespace

TEST(export_images, long_mode_writes_one_image_per_scheme_and_asks_before_overwriting) {
  test_support::TempDir tmp;
  const auto image_dir = tmp.path() / "image";
  // The title holds a slash, which the written names show as an underscore; the body starts with a
  // comment line, followed by an indented score line.
  const PreparedScore score = score_of("小/星星", "# 注释\n  1 2 3 4 | 5 6 7 1\n");
  const RenderSettings settings{};

  // Nothing has been written under image_dir yet, so no name can clash.
  ExportPrep first = prepare_export(score, image_dir);
  ASSERT_FALSE(first.refusal) << first.refusal->text;
  EXPECT_TRUE(first.existing.empty());
  // With default RenderSettings the export writes one long image per colour scheme, white first
  // and then black.
  ExportResult written = write_export(first, score, settings, false);
  ASSERT_FALSE(written.refusal) << written.refusal->text;
  EXPECT_EQ(names_of(written.written), (std::vector<std::string>{"小_星星_white.png", "小_星星_black.png"}));
  for (const auto& p : written.written) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  // Qt lists bare file names joined by "、", while Tk lists the full paths joined by "；".
  EXPECT_EQ(export_status(written.written, ExportWording::Qt), "已导出：小_星星_white.png、小_星星_black.png");
  EXPECT_EQ(export_status(written.written, ExportWording::Tk),
            "已导出：" + written.written[0] + "；" + written.written[1]);
  // Both questions repeat the image count and the page mode's description; the Qt question also
  // names the folder the images went to.
  EXPECT_EQ(export_done_question(written.written, "long", ExportWording::Tk),
            "已生成 2 张图（白/黑底 × 长图（每主题一张，整首谱都在一张图里））。是否打开 image 文件夹？");
  EXPECT_EQ(export_done_question(written.written, "long", ExportWording::Qt),
            "图片已经保存到：" + image_dir.string() +
                "\n\n共 2 张图（白/黑底 × 长图（每主题一张，整首谱都在一张图里））。是否打开该文件夹？");

  // The second time the names exist: a new name goes to "_1", then "_2"; the first stay.
  for (const char* suffix : {"_1", "_2"}) {
    // Each pass still finds the two original names, because the renamed files do not take them; on
    // the second pass _1 is taken as well, so the number climbs to _2.
    ExportPrep again = prepare_export(score, image_dir);
    EXPECT_EQ(again.existing, (std::vector<std::string>{"小_星星_white.png", "小_星星_black.png"}));
    ExportResult renamed = write_export(again, score, settings, true);
    ASSERT_FALSE(renamed.refusal);
    EXPECT_EQ(names_of(renamed.written)[0], std::string("小_星星") + suffix + "_white.png");
  }
  // The first export's file survives both renamed exports.
  EXPECT_TRUE(std::filesystem::exists(written.written[0]));
}

TEST(export_images, paged_mode_numbers_the_pages_scheme_by_scheme) {
  test_support::TempDir tmp;
  std::string body;
  // Forty lines of four measures each are long enough to need several 16:9 pages per scheme, which
  // the size check below relies on.
  for (int i = 0; i < 40; ++i) body += "1 2 3 4 | 5 6 7 1 | 1' 7 6 5 | 4 3 2 1 |\n";
  const PreparedScore score = score_of("长谱", body);
  RenderSettings settings;
  settings.page = "16:9";
  settings.page_mode = "paged";
  ExportPrep prep = prepare_export(score, tmp.path());
  ExportResult r = write_export(prep, score, settings, false);
  ASSERT_FALSE(r.refusal) << r.refusal->text;
  const auto names = names_of(r.written);
  ASSERT_GE(names.size(), 4u);
  // Both schemes yield the same page count, so the list splits evenly: all white pages come first,
  // then all black ones, each set numbered from 01.
  ASSERT_EQ(names.size() % 2, 0u);
  const std::size_t per_scheme = names.size() / 2;
  EXPECT_EQ(names.front(), "长谱_white_01.png");
  EXPECT_EQ(names[per_scheme], "长谱_black_01.png");
  // The last black page is numbered with the per-scheme count; for example, 3 pages per scheme end
  // with 长谱_black_03.png.
  EXPECT_EQ(names.back(), fmt_page("长谱_black_", per_scheme));
  EXPECT_NE(export_done_question(r.written, "paged", ExportWording::Tk).find("× 分页）"), std::string::npos);
  // With many files, the Tk status names only the first file and the total count.
  EXPECT_EQ(export_status(r.written, ExportWording::Tk),
            "已导出：长谱_white_01.png 等 " + std::to_string(names.size()) + " 个文件");
}

TEST(export_images, strict_parse_and_unusable_titles_are_refused) {
  test_support::TempDir tmp;
  // The preview would show the score line; the export refuses the lyric line before it.
  ExportPrep lyric_first = prepare_export(score_of("歌", "一闪一闪\n1 2 3 4\n"), tmp.path());
  ASSERT_TRUE(lyric_first.refusal);
  EXPECT_EQ(lyric_first.refusal->title, "谱面有误");
  // The refusal text locates the faulty line by its line number.
  EXPECT_NE(lyric_first.refusal->text.find("第 1 行"), std::string::npos) << lyric_first.refusal->text;

  // A title made only of dots and blanks gives no usable file name, and it is refused under a
  // different title from a parse error.
  ExportPrep dots = prepare_export(score_of(" . . ", "1 2 3 4\n"), tmp.path());
  ASSERT_TRUE(dots.refusal);
  EXPECT_EQ(dots.refusal->title, "导出失败");

  // A lyric line after the score line does not refuse the export; it only adds one warning.
  ExportPrep warned = prepare_export(score_of("歌", "1 2\n一 二 三 四\n"), tmp.path());
  EXPECT_FALSE(warned.refusal);
  EXPECT_EQ(warned.warnings.size(), 1u);
}

TEST(export_images, overwrite_question_lists_twelve_names) {
  std::vector<std::string> names;
  for (int i = 1; i <= 13; ++i) names.push_back("a_white_" + std::to_string(i) + ".png");
  // Thirteen names go in, but only the first twelve appear, followed by an ellipsis line and then
  // the meaning of each of the three buttons.
  const std::string q = existing_files_question(names, ExportWording::Qt);
  EXPECT_EQ(q.rfind("image 文件夹中已存在同名图片：\na_white_1.png\n", 0), 0u);
  EXPECT_NE(q.find("a_white_12.png\n…\n\n是：覆盖 · 否：另存为 曲名_N · 取消：不导出"), std::string::npos);
  EXPECT_EQ(q.find("a_white_13.png"), std::string::npos);
  // The Tk wording puts each button's meaning on its own line and shows no ellipsis for a single
  // name.
  EXPECT_EQ(existing_files_question({"a_white.png"}, ExportWording::Tk),
            "image 文件夹中已存在同名图片：\na_white.png\n\n是：覆盖原文件\n否：另存为 曲名_1、曲名_2 …\n取消：不导出");
}
