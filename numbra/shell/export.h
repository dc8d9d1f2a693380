#pragma once
// Image export of the score being edited: both colour schemes as PNG into the image folder,
// named after the title. The score is parsed strictly here, unlike the preview.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "numbra/score/parser.h"
#include "numbra/shell/header.h"
#include "numbra/shell/refresh.h"

namespace numbra::shell {

struct ExportPrep {
  std::optional<Refusal> refusal;     // critical box: "谱面有误" or "导出失败"
  ParsedScore parsed;
  std::vector<std::string> warnings;  // lyric warnings, logged as "歌词提示：%s"
  std::string prefix;                 // image folder / safe title
  std::vector<std::string> existing;  // base names an export would overwrite
};

// Parses, makes the image folder and names the output; nothing is written yet.
ExportPrep prepare_export(const PreparedScore& score, const std::filesystem::path& image_dir);

// The "文件已存在" question: the first twelve names, "…" for more, and the buttons' meaning
// in each window's words.
enum class ExportWording { Qt, Tk };
std::string existing_files_question(const std::vector<std::string>& names, ExportWording wording);

struct ExportResult {
  std::vector<std::string> written;  // paths in writing order
  std::optional<Refusal> refusal;    // "导出失败"; files written before the error stay
};

// Renders both schemes and writes them, to a fresh "_1", "_2", ... prefix when asked.
ExportResult write_export(const ExportPrep& prep, const PreparedScore& score,
                          const RenderSettings& settings, bool new_name);

// "已导出：a_white.png、a_black.png" (Qt) or the full paths, or "… 等 n 个文件" (Tk).
std::string export_status(const std::vector<std::string>& written, ExportWording wording);
// The closing question; the shape word follows the page mode.
std::string export_done_question(const std::vector<std::string>& written,
                                 const std::string& page_mode, ExportWording wording);

}  // namespace numbra::shell
