#pragma once
// Score text files: reading with encoding detection and the header walk, writing, finding
// a score by name, and turning a title into file names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/score/model.h"

namespace numbra {

// (file line number, line without surrounding blanks)
using NumberedLine = std::pair<int, std::string>;

// The program folder and its "score" and "image" subfolders, fixed at first use.
const std::filesystem::path& script_dir();
const std::filesystem::path& default_score_dir();
const std::filesystem::path& default_image_dir();

// Suffixes of a score text file, cut from an output name given after one (any case).
inline constexpr std::string_view SCORE_TEXT_SUFFIXES[] = {".txt", ".score", ".nbr"};
// Characters a file name must not contain.
inline constexpr std::string_view FILENAME_FORBIDDEN = "\\/:*?\"<>|";

// A whole-line comment: after leading blanks, "#" alone or "#" and a white-space character
// ("#1 2" is a score line: there "#" is the sharp sign).
bool is_comment(std::string_view line);

// Decoded text: UTF-16 only after its byte-order mark, then strict UTF-8 (a leading mark
// removed), then strict GB18030. Throws ValueError when none fits, OSError when the file
// cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// True when some line, stripped, is neither empty nor a comment.
bool has_score_lines(std::string_view body);

// Title, verbatim body and header values. Throws FileNotFoundError, ValueError, OSError.
RawScore load_score_raw(const std::filesystem::path& path);

struct LoadedScore {
  std::string title;
  std::vector<NumberedLine> lines;  // every body line that is neither blank nor a comment
  std::string key;
  std::string time_signature;
  std::optional<int> bpm;
};
LoadedScore load_score(const std::filesystem::path& path);

struct ScoreHeader {
  std::string key;             // written unchanged; callers pass normalised values
  std::string time_signature;
  std::optional<int> bpm;
};

// Refuses a title that the reader could not find again: empty, a comment line, or one with
// a line break. Throws ValueError.
void check_score_title(std::string_view title);

// Writes the title line, the header lines that have values, an empty line and the body.
// Creates the parent folder; replaces an existing file. Throws ValueError for a title the
// reader would skip, OSError when the file cannot be written.
void write_score_text(const std::filesystem::path& path, std::string_view title,
                      std::string_view body, const ScoreHeader& header = {});
void write_score_text(const std::filesystem::path& path, std::string_view title,
                      const std::vector<NumberedLine>& lines, const ScoreHeader& header = {});
void write_score_text(const std::filesystem::path& path, std::string_view title,
                      const std::vector<std::string>& lines, const ScoreHeader& header = {});

// The argument as given, with ".txt", then inside the score folder (default_score_dir()
// unless another is given) by base name, base name + ".txt" and stem + ".txt". Absolute.
std::string resolve_score_path(std::string_view arg,
                               const std::optional<std::filesystem::path>& score_folder = std::nullopt);

// A title as a file name: forbidden characters become "_", blanks and dots trimmed.
std::string safe_filename(std::string_view title);

// prefix + "_" + theme [+ "_" + two-digit page] + suffix; the page part only when
// page_count > 1.
std::string page_output_path(std::string_view prefix, std::string_view theme, int page = 1,
                             int page_count = 1, std::string_view suffix = ".png");

namespace detail {
// The text without its leading and trailing line breaks.
std::string strip_newlines(std::string_view s);
}  // namespace detail

}  // namespace numbra
