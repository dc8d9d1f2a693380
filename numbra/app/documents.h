#pragma once
// One open score (one tab) and the rules that decide whether it has unsaved changes.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace numbra::app {

inline constexpr std::string_view DEFAULT_SCORE_BODY = "1 2 3 4 | 5 6 7 1\n";
inline constexpr int MAX_OPEN_SCORES = 5;

// Segment-play context of a drafted document; defined with segment playback.
struct PlayContext;

// The six fields that decide whether a document has unsaved changes, as typed.
struct EditorSnapshot {
  std::string title;
  std::string key;
  std::string time_signature;
  std::string bpm;
  std::string body;
  std::optional<std::string> source_file;

  bool operator==(const EditorSnapshot&) const = default;
};

// Selection key of a note: (source line, ordinal of the note in its line).
using SelectionKey = std::pair<int, int>;

struct ScoreDocument {
  std::string title = "未命名";
  std::string key;
  std::string time_signature;
  std::string bpm;
  std::string body = std::string(DEFAULT_SCORE_BODY);
  std::optional<std::string> source_file;
  // Absent: never marked clean, so the document counts as dirty.
  std::optional<EditorSnapshot> clean_snapshot;
  std::optional<SelectionKey> sel;
  // Never written to the autosave draft.
  std::shared_ptr<PlayContext> play_ctx;

  EditorSnapshot snapshot() const;
  bool is_dirty() const;
  void mark_clean();
  // Base name of the file, else the trimmed title, else "未命名曲谱".
  std::string display_name() const;
};

using DocumentPtr = std::shared_ptr<ScoreDocument>;

// A new default document marked clean (a fresh blank tab).
DocumentPtr new_blank_document();

// True when both paths are non-empty and name the same file after making them absolute,
// resolving "." and ".." and folding case as the platform does.
bool paths_equal(const std::optional<std::string>& a, const std::optional<std::string>& b);

// A clean, never-saved document still holding the default body, title and empty header.
bool is_blank_placeholder(const ScoreDocument& doc);

}  // namespace numbra::app
