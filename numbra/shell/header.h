#pragma once
// The score header fields of a window's sidebar (title, key, time signature, BPM): reading
// them for the preview, checking them before a save or an export, and writing a save.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numbra/app/document_store.h"

namespace numbra::shell {

// The four fields exactly as typed.
struct HeaderFields {
  std::string title;
  std::string key;
  std::string time_signature;
  std::string bpm;

  bool operator==(const HeaderFields&) const = default;
};

// How a refused field is drawn. The Qt window draws a refused key or time signature as
// typed; the Tk window draws none and treats a lone "#" or "b" key as still being typed.
struct HeaderReadOptions {
  bool keep_refused_as_typed = true;
  bool incomplete_key_is_silent = false;
};
inline constexpr HeaderReadOptions QT_HEADER_READ{.keep_refused_as_typed = true,
                                                  .incomplete_key_is_silent = false};
inline constexpr HeaderReadOptions TK_HEADER_READ{.keep_refused_as_typed = false,
                                                  .incomplete_key_is_silent = true};

// One field read: the value to use and the message of a refused text.
template <typename T>
struct FieldReading {
  T value{};
  std::optional<std::string> error;
};

FieldReading<std::string> read_key_field(std::string_view text, const HeaderReadOptions& options);
FieldReading<std::string> read_time_signature_field(std::string_view text,
                                                    const HeaderReadOptions& options);
// A refused BPM is dropped in both windows.
FieldReading<std::optional<int>> read_bpm_field(std::string_view text);

// The header as the preview uses it; the fields themselves are never rewritten.
struct HeaderValues {
  std::string title;  // trimmed, "简  谱" when empty
  std::string key;
  std::string time_signature;
  std::optional<int> bpm;
  std::optional<std::string> key_error;
  std::optional<std::string> time_signature_error;
  std::optional<std::string> bpm_error;

  // The messages present, in the order key, time signature, BPM.
  std::vector<std::string> errors() const;
};

HeaderValues read_header(const HeaderFields& fields, const HeaderReadOptions& options);

// What a save or an export writes: trimmed title, normalised header, body as typed.
struct PreparedScore {
  std::string title;
  std::string key;
  std::string time_signature;
  std::optional<int> bpm;
  std::string body;

  bool operator==(const PreparedScore&) const = default;
};

// A warning box: its title and text.
struct Refusal {
  std::string title;
  std::string text;

  bool operator==(const Refusal&) const = default;
};

struct SaveCheck {
  std::optional<PreparedScore> score;
  std::optional<Refusal> refusal;  // set exactly when score is not
};

// The checks before saving ("保存") or exporting ("导出"), first failure wins: title, key
// (a lone "#" asks for a complete key), time signature, BPM, at least one score line.
SaveCheck prepare_score_for_save(const HeaderFields& fields, std::string_view body,
                                 std::string_view action = "保存");

// The field texts after a save: the written values (BPM as text, empty for none).
HeaderFields saved_field_texts(const PreparedScore& score);

// The path a save dialog proposes: the document's own file, else "<safe title>.txt" in the
// score folder; absent when the title makes no file name.
std::optional<std::filesystem::path> proposed_save_path(
    std::string_view title, const std::optional<std::string>& current_file,
    const std::filesystem::path& score_dir);

struct SaveOutcome {
  enum Kind { Written, OpenElsewhere, Failed } kind = Failed;
  std::string path;                     // absolute
  std::optional<std::string> other_tab; // display name of the tab holding the file
  std::string message;                  // the write error for Failed
};

// Writes the active document's score to the path unless another tab holds that file. The
// store's active index names the document being saved; nothing in the store changes.
SaveOutcome write_score_for_active(const app::DocumentStore& store,
                                   const std::filesystem::path& path, const PreparedScore& score);

}  // namespace numbra::shell
