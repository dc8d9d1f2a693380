// The readers sit in a file of their own, so that programs which only use the naming and
// writing functions do not pull in the parser's header recognisers.
#include <system_error>

#include "numbra/score/parser.h"
#include "numbra/score/scorefile.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace fs = std::filesystem;

namespace numbra {
namespace {

bool is_blank(std::string_view line) { return text::strip(line).empty(); }

// Both "\r\n" and a lone "\r" become "\n". For example, "a\r\nb\rc" becomes "a\nb\nc".
std::string normalise_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// The title is the first line that is neither blank nor a comment. After it, header lines keep
// being read while a key, time-signature or BPM recogniser matches, and the first other line ends
// the header. A repeated header of the same kind replaces the earlier value.
RawScore load_score_raw(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("谱文件不存在：" + path.string());
  const std::string content = normalise_line_ends(read_text_file(path));
  const std::vector<std::string> lines = text::split(content, "\n");

  RawScore raw;
  std::optional<std::size_t> title_at;
  std::size_t last_header = 0;  // index of the title or of the last header line
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (is_blank(line) || is_comment(line)) continue;
    if (!title_at) {
      title_at = i;
      last_header = i;
      raw.title = text::strip(line);
      continue;
    }
    if (auto key = extract_key_from_line(line)) {
      raw.key = *key;
    } else if (auto ts = extract_time_signature_from_line(line)) {
      raw.time_signature = *ts;
    } else if (auto bpm = extract_bpm_from_line(line)) {
      raw.bpm = *bpm;
    } else {
      break;
    }
    last_header = i;
  }
  if (!title_at) throw ValueError("谱文件缺少曲名：" + path.string());

  std::string body;
  // The body starts right after the last header line. Blank lines and comment lines inside the
  // header run are dropped, but those after it stay in the body.
  for (std::size_t i = last_header + 1; i < lines.size(); ++i) {
    if (i > last_header + 1) body.push_back('\n');
    body += lines[i];
  }
  std::size_t leading = 0;
  while (leading < body.size() && body[leading] == '\n') ++leading;
  // body_start is the 1-based file line of the first body line. For example, with the title at
  // index 0, a header at 1, an empty line at 2 and notes at 3, leading is 1 and body_start is
  // 1+2+1=4. A line of spaces is not counted in leading, because strip_newlines keeps it.
  raw.body_start = static_cast<int>(last_header + 2 + leading);
  raw.body = detail::strip_newlines(body);
  if (!has_score_lines(raw.body)) throw ValueError("谱文件没有有效谱行：" + path.string());
  return raw;
}

LoadedScore load_score(const fs::path& path) {
  RawScore raw = load_score_raw(path);
  LoadedScore out{std::move(raw.title), {}, std::move(raw.key), std::move(raw.time_signature), raw.bpm};
  // raw.body was not moved when out was built, so it is still intact here.
  const std::vector<std::string> lines = text::split(raw.body, "\n");
  for (std::size_t k = 0; k < lines.size(); ++k) {
    std::string s = text::strip(lines[k]);
    if (s.empty() || is_comment(s)) continue;
    // Splitting keeps empty lines and raw.body begins at body_start, so k counts file lines and
    // the stored number is the line's real line in the file.
    out.lines.emplace_back(raw.body_start + static_cast<int>(k), std::move(s));
  }
  return out;
}

}  // namespace numbra
