/*
 * A document counts as dirty by comparing a fresh snapshot of its six edited fields with the one
 * stored by mark_clean. is_blank_placeholder builds on that to recognise an untouched new tab.
 * paths_equal compares file names after normalising both sides.
 */
#include "numbra/app/documents.h"

#include <filesystem>
#include <system_error>

#include "numbra/support/text.h"

namespace numbra::app {

namespace fs = std::filesystem;

EditorSnapshot ScoreDocument::snapshot() const {
  return EditorSnapshot{title, key, time_signature, bpm, body, source_file};
}

bool ScoreDocument::is_dirty() const {
  // With no clean snapshot the document is dirty whatever its fields hold, which is why
  // new_blank_document marks its result clean.
  return !clean_snapshot || *clean_snapshot != snapshot();
}

void ScoreDocument::mark_clean() { clean_snapshot = snapshot(); }

std::string ScoreDocument::display_name() const {
  if (source_file && !source_file->empty()) {
    // A path ending in a separator has an empty filename(), so the title is used instead.
    std::string base = fs::path(*source_file).filename().string();
    if (!base.empty()) return base;
  }
  std::string t = text::strip(title);
  if (!t.empty()) return t;
  return "未命名曲谱";
}

DocumentPtr new_blank_document() {
  auto doc = std::make_shared<ScoreDocument>();
  doc->mark_clean();
  return doc;
}

namespace {

// Absolute, with "." and ".." resolved, doubled and trailing separators dropped, and case
// folded the way the platform compares file names.
std::string comparable_path(const std::string& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(p), ec);
  // When the path cannot be made absolute, it is normalised as given.
  if (ec) abs = fs::path(p);
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
#ifdef _WIN32
  // Only on Windows are separators unified and ASCII letters lowercased, so "C:/A/b.txt" and
  // "c:\a\B.TXT" compare equal there.
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  s = text::lower_ascii(s);
#endif
  return s;
}

std::string unify_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A CR is dropped only when an LF follows it, so a lone CR stays.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

bool paths_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  // Two absent paths are not equal, so find_by_path never matches one unsaved document to another.
  if (!a || !b || a->empty() || b->empty()) return false;
  return comparable_path(*a) == comparable_path(*b);
}

bool is_blank_placeholder(const ScoreDocument& doc) {
  if (doc.source_file) return false;
  if (doc.is_dirty()) return false;
  // Both sides have their line ends unified and are stripped, so the default body with CRLF ends
  // or without its final newline still counts as the default.
  if (text::strip(unify_line_ends(doc.body)) != text::strip(unify_line_ends(DEFAULT_SCORE_BODY)))
    return false;
  const std::string t = text::strip(doc.title);
  if (!t.empty() && t != "未命名") return false;
  return text::strip(doc.key).empty() && text::strip(doc.time_signature).empty() &&
         text::strip(doc.bpm).empty();
}

}  // namespace numbra::app
