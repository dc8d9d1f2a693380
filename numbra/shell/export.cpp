/*
 * Turns a checked score into PNG files in two colour schemes. prepare_export parses the body
 * strictly, collects lyric warnings, creates the image folder and lists outputs an export would
 * overwrite, without writing anything. write_export then renders from that prepared parse,
 * optionally under the next free prefix. A failure at either step comes back as a Refusal rather
 * than an exception, and the remaining functions only compose dialog and status texts.
 */
#include "numbra/shell/export.h"

#include <system_error>

#include <fmt/format.h>

#include "numbra/app/preview.h"
#include "numbra/engrave/exporter.h"
#include "numbra/score/scorefile.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace numbra::shell {

namespace fs = std::filesystem;

namespace {

// The same scheme list feeds the overwrite check and the free-prefix search, so both look at the
// same set of files.
const std::vector<std::string> SCHEMES = {"white", "black"};

ExportOptions png_both() { return ExportOptions{.theme = "both", .fmt = "png"}; }

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

ExportPrep prepare_export(const PreparedScore& score, const fs::path& image_dir) {
  ExportPrep prep;
  std::vector<ScoreEntry> entries;
  for (const auto& line : app::score_body_to_lines(score.body)) {
    entries.push_back(ScoreEntry{line.lineno, line.text, std::nullopt});
  }
  try {
    prep.parsed = parse_score(entries, [&](const std::string& w) { prep.warnings.push_back(w); });
  } catch (const ValueError& e) {
    prep.refusal = Refusal{"谱面有误", e.what()};
    return prep;
  }
  try {
    // safe_filename can throw for a title that makes no file name; the catch below turns that into
    // an export refusal.
    const fs::path prefix = image_dir / safe_filename(score.title);
    std::error_code ec;
    fs::create_directories(image_dir, ec);
    // create_directories reports through the error code, so it is rethrown here to share the
    // refusal path.
    if (ec) throw OSError(fmt::format("{}：{}", system_error_text(ec.value()), image_dir.string()));
    prep.prefix = prefix.string();
    prep.existing = existing_outputs(prep.prefix, SCHEMES, "png");
  } catch (const std::exception& e) {
    prep.refusal = Refusal{"导出失败", e.what()};
  }
  return prep;
}

std::string existing_files_question(const std::vector<std::string>& names, ExportWording wording) {
  std::string text = "image 文件夹中已存在同名图片：\n";
  // At most twelve names are listed; fifteen existing files show twelve lines and then an
  // ellipsis.
  for (std::size_t i = 0; i < names.size() && i < 12; ++i) text += names[i] + "\n";
  if (names.size() > 12) text += "…\n";
  text += "\n";
  text += wording == ExportWording::Qt ? "是：覆盖 · 否：另存为 曲名_N · 取消：不导出"
                                       : "是：覆盖原文件\n否：另存为 曲名_1、曲名_2 …\n取消：不导出";
  return text;
}

ExportResult write_export(const ExportPrep& prep, const PreparedScore& score,
                          const RenderSettings& settings, bool new_name) {
  ExportResult result;
  try {
    // With a new name, the free "_N" prefix is searched at write time instead of reusing the
    // prefix checked in prepare_export.
    const std::string prefix =
        new_name ? next_available_prefix(prep.prefix, SCHEMES, "png") : prep.prefix;
    RenderOptions render;
    render.song_title = score.title;
    render.key = score.key;
    render.page = Page{settings.page};
    render.time_signature = score.time_signature;
    render.bpm = score.bpm;
    render.harmonica_mode = settings.harmonica();
    render.harmonica_kind = settings.harmonica_kind;
    render.density = settings.density;
    render.annotation_mode = settings.annotation_mode;
    render.page_mode = settings.page_mode;
    const ExportOptions options = png_both();
    // Drawn and written page by page, as the command line does: a long score never
    // exists as whole canvases.
    result.written = export_score(prep.parsed, prefix, options, render);
  } catch (const std::exception& e) {
    result.refusal = Refusal{"导出失败", e.what()};
  }
  return result;
}

std::string export_status(const std::vector<std::string>& written, ExportWording wording) {
  if (wording == ExportWording::Qt) {
    std::vector<std::string> names;
    for (const auto& p : written) names.push_back(base_name(p));
    return "已导出：" + text::join(names, "、");
  }
  // Up to four files are listed as full paths; with six files only the first file's base name and
  // the count 6 are shown.
  if (written.size() <= 4) return "已导出：" + text::join(written, "；");
  return fmt::format("已导出：{} 等 {} 个文件", base_name(written.front()), written.size());
}

std::string export_done_question(const std::vector<std::string>& written,
                                 const std::string& page_mode, ExportWording wording) {
  const std::string shape =
      page_mode == "long" ? "长图（每主题一张，整首谱都在一张图里）" : "分页";
  if (wording == ExportWording::Tk) {
    return fmt::format("已生成 {} 张图（白/黑底 × {}）。是否打开 image 文件夹？", written.size(), shape);
  }
  std::string folder;
  if (!written.empty()) {
    std::error_code ec;
    // The folder is the absolute parent of the first written file; if that fails, the error code
    // leaves the text empty instead of throwing.
    folder = fs::absolute(fs::path(written.front()).parent_path(), ec).string();
  }
  return fmt::format("图片已经保存到：{}\n\n共 {} 张图（白/黑底 × {}）。是否打开该文件夹？", folder,
                     written.size(), shape);
}

}  // namespace numbra::shell
