/*
 * Reads score text files into UTF-8, writes them back as a title line and header block followed by
 * the body, finds a score file from a name the user typed, and turns titles into file names.
 * read_text_file picks the encoding by trying UTF-16 after a byte-order mark, then strict UTF-8,
 * then GB18030, with convert_to_utf8 doing the iconv work. The three write_score_text overloads
 * all end in the body-text overload, which checks the title, builds the whole text in memory and
 * then creates the folder and writes the file. resolve_score_path returns the first regular file
 * in an ordered candidate list, so that order decides which file wins.
 */
#include "numbra/score/scorefile.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "numbra/config/config.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/text.h"

namespace fs = std::filesystem;

namespace numbra {
namespace {

// Strict conversion to UTF-8; absent when a byte sequence does not decode.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const char* from) {
  // iconv_open returns (iconv_t)-1 for an encoding pair it does not support, and the caller then
  // treats the text as not decodable.
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Twice the input plus 16 bytes is only a first guess. If the output does not fit, the E2BIG
  // branch below grows the buffer.
  out.resize(bytes.size() * 2 + 16);
  // POSIX iconv takes a non-const char** for its input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t done = 0;
  bool ok = true;
  while (in_left > 0) {
    // dst is recomputed from done on every pass because a resize may move the buffer.
    char* dst = out.data() + done;
    std::size_t out_left = out.size() - done;
    const std::size_t r = ::iconv(cd, &in, &in_left, &dst, &out_left);
    // done is recomputed from the space left, so after a resize the next call writes straight
    // after the bytes already converted.
    done = out.size() - out_left;
    if (r != static_cast<std::size_t>(-1)) continue;
    // On E2BIG iconv has already advanced in and in_left past what it converted, so doubling the
    // buffer and looping carries on where it stopped.
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    ok = false;  // EILSEQ or a cut-off sequence at the end (EINVAL)
    break;
  }
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  // This cuts off the unused tail of the oversized buffer.
  out.resize(done);
  return out;
}

std::string read_file_or_throw(const fs::path& path) {
  // The file is read in binary mode, so line ends stay as they are and any byte-order mark reaches
  // the detection below.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(fmt::format("{}：{}", system_error_text(errno), path.string()));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal; only bad() marks a read that failed partway.
  if (in.bad()) throw OSError(fmt::format("{}：{}", system_error_text(errno), path.string()));
  return data;
}

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  // The path is made absolute and then lexically normalised, so "a/../b.txt" and "b.txt" become
  // the same entry in the tried set. If absolute() fails, the path is used as given.
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  return a.lexically_normal();
}

// The test ignores case, so "Song.TXT" counts as ending in ".txt".
bool ends_with_txt(std::string_view s) { return text::ends_with(text::lower_ascii(s), ".txt"); }

}  // namespace

namespace detail {

// Only '\n' is removed, so carriage returns and spaces at the ends stay. For example, "\n\nab\n"
// becomes "ab".
std::string strip_newlines(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && s[a] == '\n') ++a;
  while (b > a && s[b - 1] == '\n') --b;
  return std::string(s.substr(a, b - a));
}

}  // namespace detail

const fs::path& script_dir() {
  // The folder is computed once, on the first call, and reused after that.
  static const fs::path dir = app_dir();
  return dir;
}
const fs::path& default_score_dir() {
  static const fs::path dir = script_dir() / "score";
  return dir;
}
const fs::path& default_image_dir() {
  static const fs::path dir = script_dir() / "image";
  return dir;
}

bool is_comment(std::string_view line) {
  // The line is converted to UTF-32 so that a multibyte character after "#" is tested as one
  // character. "#" and "# x" are comments; "#1 2" is not.
  const std::u32string s = text::to_u32(text::lstrip(line));
  if (s.empty() || s[0] != U'#') return false;
  return s.size() == 1 || text::is_space(s[1]);
}

std::string read_text_file(const fs::path& path) {
  const std::string bytes = read_file_or_throw(path);
  const std::string_view view = bytes;
  if (view.size() >= 2) {
    const std::string_view mark = view.substr(0, 2);
    // FF FE is the little-endian mark and FE FF the big-endian one. Without either mark, UTF-16 is
    // never tried.
    const char* order = mark == "\xFF\xFE" ? "UTF-16LE" : mark == "\xFE\xFF" ? "UTF-16BE" : nullptr;
    if (order)
      if (auto decoded = convert_to_utf8(view.substr(2), order)) return *decoded;
  }
  // If decoding after a mark fails, the code falls through and tries UTF-8 and GB18030 on all the
  // bytes, mark included.
  std::string_view utf8 = view;
  // The UTF-8 mark is dropped only from the UTF-8 result. The GB18030 attempt below still gets the
  // full bytes.
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") utf8.remove_prefix(3);
  if (text::is_valid_utf8(utf8)) return std::string(utf8);
  if (auto decoded = convert_to_utf8(view, "GB18030")) return *decoded;
  throw ValueError("谱文件编码无法识别（已尝试 utf-8-sig / gb18030）：" + path.string());
}

// For example, "\n# note\n1 2" gives true, while "\n# note\n" gives false.
bool has_score_lines(std::string_view body) {
  for (const std::string& line : text::split(body, "\n")) {
    const std::string s = text::strip(line);
    if (!s.empty() && !is_comment(s)) return true;
  }
  return false;
}

void check_score_title(std::string_view title) {
  if (text::strip(title).empty()) throw ValueError("曲名不能为空");
  // These checks match how the reader finds the title: it skips blank lines and comment lines, and
  // a line break would split the title in two.
  if (is_comment(title))
    throw ValueError("曲名 " + text::repr(title) + " 会被当成注释行（# 后面跟空白），读谱时找不到；请去掉开头的 #");
  if (title.find_first_of("\r\n") != std::string_view::npos)
    throw ValueError("曲名不能换行：" + text::repr(title));
}

void write_score_text(const fs::path& path, std::string_view title, std::string_view body,
                      const ScoreHeader& header) {
  check_score_title(title);
  std::string out(title);
  out += "\n";
  if (!header.key.empty()) out += "曲调:" + header.key + "\n";
  if (!header.time_signature.empty()) out += "拍号:" + header.time_signature + "\n";
  // The test is on whether the optional holds a value, so a BPM of 0 is still written.
  if (header.bpm) out += "BPM:" + std::to_string(*header.bpm) + "\n";
  out += "\n";
  // A non-empty body ends with exactly one "\n". An empty body leaves the file ending with the
  // header and the empty line.
  const std::string text_body = detail::strip_newlines(body);
  if (!text_body.empty()) out += text_body + "\n";

  // A bare file name has no parent path, so no folder is created for it.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw OSError(fmt::format("{}：{}", system_error_text(ec.value()), path.parent_path().string()));
  }
  // A WriteError is turned into an OSError with the same "reason：path" shape as the other errors
  // in this file.
  try {
    files::write_bytes(path, out);
  } catch (const files::WriteError& e) {
    throw OSError(fmt::format("{}：{}", e.reason(), path.string()));
  }
}

void write_score_text(const fs::path& path, std::string_view title,
                      const std::vector<NumberedLine>& lines, const ScoreHeader& header) {
  std::vector<std::string> texts;
  texts.reserve(lines.size());
  // The line numbers are dropped; only the texts are joined.
  for (const auto& [number, line] : lines) texts.push_back(line);
  write_score_text(path, title, texts, header);
}

void write_score_text(const fs::path& path, std::string_view title,
                      const std::vector<std::string>& lines, const ScoreHeader& header) {
  // The joined temporary lives until the end of the full expression, so the view stays valid for
  // the whole call.
  write_score_text(path, title, std::string_view(text::join(lines, "\n")), header);
}

std::string not_a_score_file(std::string_view path, std::string_view kind) {
  return fmt::format("谱文件不是普通文件（是{}）：{}", kind, path);
}

// For example, "x/tune.v2" with folder F is tried as x/tune.v2, x/tune.v2.txt, F/tune.v2,
// F/tune.v2.txt and then F/tune.txt.
std::string resolve_score_path(std::string_view arg, const std::optional<fs::path>& score_folder) {
  const std::string s = text::strip(arg);
  if (s.empty()) throw ValueError("未指定谱文件");
  const fs::path folder = score_folder ? *score_folder : default_score_dir();

  std::vector<fs::path> candidates{fs::path(s)};
  if (!ends_with_txt(s)) candidates.emplace_back(s + ".txt");
  // Only '/' splits off the base name; a backslash stays part of it.
  const auto slash = s.rfind('/');
  const std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
  candidates.push_back(folder / base);
  if (!ends_with_txt(base)) {
    candidates.push_back(folder / (base + ".txt"));
    candidates.push_back(folder / (fs::path(base).stem().string() + ".txt"));
  }
  std::set<fs::path> tried;
  for (const fs::path& c : candidates) {
    const fs::path abs = absolute_normal(c);
    // Two candidates that resolve to the same absolute path are checked once. For example, "Moon"
    // gives F/Moon.txt both as base + ".txt" and as stem + ".txt".
    if (!tried.insert(abs).second) continue;
    std::error_code ec;
    // is_regular_file follows symbolic links. An error reported through ec counts as not found.
    if (fs::is_regular_file(abs, ec)) return abs.string();
  }
  // A folder or a pipe of that name is there: "does not exist" would send the user looking
  // for the wrong thing.
  for (const fs::path& c : candidates)
    if (auto kind = files::non_file_kind(absolute_normal(c)))
      throw OSError(not_a_score_file(absolute_normal(c).string(), *kind));
  throw FileNotFoundError("谱文件不存在：" + s + "（已在当前目录与 " + folder.string() + " 查找）");
}

std::string safe_filename(std::string_view title) {
  const std::string s = text::strip(title);
  std::string replaced;
  bool in_run = false;
  for (const char c : s) {
    // A NUL would cut the path short at the system call, so it counts as forbidden too.
    if (c == '\0' || FILENAME_FORBIDDEN.find(c) != std::string_view::npos) {
      // A run of forbidden characters becomes a single "_", so "a:/b" becomes "a_b".
      if (!in_run) replaced.push_back('_');
      in_run = true;
    } else {
      replaced.push_back(c);
      in_run = false;
    }
  }
  // Trimming happens after replacement, so an "_" at either end is kept.
  std::size_t a = 0, b = replaced.size();
  while (a < b && (replaced[a] == ' ' || replaced[a] == '.')) ++a;
  while (b > a && (replaced[b - 1] == ' ' || replaced[b - 1] == '.')) --b;
  // A title such as "..." or "  " leaves nothing, so it is refused.
  if (a == b) throw ValueError("曲名无法用作文件名：'" + std::string(title) + "'");
  return replaced.substr(a, b - a);
}

std::string page_output_path(std::string_view prefix, std::string_view theme, int page, int page_count,
                             std::string_view suffix) {
  std::string out = fmt::format("{}_{}", prefix, theme);
  // For example, prefix "out/Song", theme "dark" and page 3 of 5 give "out/Song_dark_03.png"; with
  // a single page the result is "out/Song_dark.png". A page of 100 or more keeps all its digits.
  if (page_count > 1) out += fmt::format("_{:02d}", page);
  out += suffix;
  return out;
}

}  // namespace numbra
