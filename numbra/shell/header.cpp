/*
 * Reads and checks the four sidebar header fields in two ways. The read_* functions serve the
 * preview: each field is trimmed and normalised on its own, and a refusal is kept as a message
 * beside a fallback value that the options choose. prepare_score_for_save serves saving and
 * exporting: it stops at the first bad field and returns a Refusal for a warning box. The save
 * helpers then propose a path and write the checked score unless another tab holds that file.
 */
#include "numbra/shell/header.h"

#include <system_error>

#include <fmt/format.h>

#include "numbra/app/preview.h"
#include "numbra/score/parser.h"
#include "numbra/engrave/renderer.h"
#include "numbra/score/scorefile.h"
#include "numbra/support/errors.h"
#include "numbra/support/text.h"

namespace numbra::shell {

namespace fs = std::filesystem;

namespace {

const char* const INCOMPLETE_KEY_TEXT = "请输入完整曲调，例如 C、#F、bB";

}  // namespace

FieldReading<std::string> read_key_field(std::string_view text, const HeaderReadOptions& options) {
  const std::string typed = text::strip(text);
  // An empty field is no error: the value stays empty and no message is set.
  if (typed.empty()) return {};
  try {
    return {normalize_key(typed), std::nullopt};
  } catch (const ValueError& e) {
    // In the Tk style a lone "#" or "b" counts as a key still being typed, so it gives neither a
    // value nor a message.
    if (options.incomplete_key_is_silent && (typed == "#" || typed == "b")) return {};
    // The refused text is kept as the value only when the options ask for it; the message is the
    // normaliser's.
    return {options.keep_refused_as_typed ? typed : std::string(), std::string(e.what())};
  }
}

FieldReading<std::string> read_time_signature_field(std::string_view text,
                                                    const HeaderReadOptions& options) {
  const std::string typed = text::strip(text);
  if (typed.empty()) return {};
  try {
    return {normalize_time_signature(typed), std::nullopt};
  } catch (const ValueError& e) {
    return {options.keep_refused_as_typed ? typed : std::string(), std::string(e.what())};
  }
}

FieldReading<std::optional<int>> read_bpm_field(std::string_view text) {
  const std::string typed = text::strip(text);
  if (typed.empty()) return {};
  try {
    return {normalize_bpm(typed), std::nullopt};
  } catch (const ValueError& e) {
    return {std::nullopt, std::string(e.what())};
  }
}

std::vector<std::string> HeaderValues::errors() const {
  std::vector<std::string> out;
  for (const auto* e : {&key_error, &time_signature_error, &bpm_error}) {
    if (*e) out.push_back(**e);
  }
  return out;
}

HeaderValues read_header(const HeaderFields& fields, const HeaderReadOptions& options) {
  HeaderValues v;
  v.title = text::strip(fields.title);
  // The preview falls back to the default title, whereas saving refuses an empty title.
  if (v.title.empty()) v.title = std::string(DEFAULT_SONG_TITLE);
  auto key = read_key_field(fields.key, options);
  v.key = std::move(key.value);
  v.key_error = std::move(key.error);
  auto ts = read_time_signature_field(fields.time_signature, options);
  v.time_signature = std::move(ts.value);
  v.time_signature_error = std::move(ts.error);
  auto bpm = read_bpm_field(fields.bpm);
  v.bpm = bpm.value;
  v.bpm_error = std::move(bpm.error);
  return v;
}

SaveCheck prepare_score_for_save(const HeaderFields& fields, std::string_view body,
                                 std::string_view action) {
  auto refuse = [](std::string title, std::string text) {
    return SaveCheck{std::nullopt, Refusal{std::move(title), std::move(text)}};
  };
  PreparedScore score;
  score.title = text::strip(fields.title);
  if (score.title.empty()) return refuse(fmt::format("无法{}", action), "请先填写曲名");

  const std::string key = text::strip(fields.key);
  if (!key.empty()) {
    try {
      score.key = normalize_key(key);
    } catch (const ValueError& e) {
      // Only a lone "#" gets the fixed example text; any other bad key, "b" included, shows the
      // normaliser's message.
      return refuse("曲调有误", key == "#" ? INCOMPLETE_KEY_TEXT : e.what());
    }
  }
  const std::string ts = text::strip(fields.time_signature);
  if (!ts.empty()) {
    try {
      score.time_signature = normalize_time_signature(ts);
    } catch (const ValueError& e) {
      return refuse("拍号有误", e.what());
    }
  }
  const std::string bpm = text::strip(fields.bpm);
  if (!bpm.empty()) {
    try {
      score.bpm = normalize_bpm(bpm);
    } catch (const ValueError& e) {
      return refuse("BPM 有误", e.what());
    }
  }
  // The check uses the split lines rather than the raw text, and the raw body is then stored
  // unchanged.
  if (app::score_body_to_lines(body).empty()) {
    return refuse(fmt::format("无法{}", action), "谱面不能为空");
  }
  score.body = std::string(body);
  return SaveCheck{std::move(score), std::nullopt};
}

HeaderFields saved_field_texts(const PreparedScore& score) {
  return HeaderFields{score.title, score.key, score.time_signature,
                      score.bpm ? std::to_string(*score.bpm) : std::string()};
}

std::optional<fs::path> proposed_save_path(std::string_view title,
                                           const std::optional<std::string>& current_file,
                                           const fs::path& score_dir) {
  // A document tied to a file always proposes that file, whatever the title.
  if (current_file && !current_file->empty()) return fs::path(*current_file);
  try {
    return score_dir / (safe_filename(title) + ".txt");
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

SaveOutcome write_score_for_active(const app::DocumentStore& store, const fs::path& path,
                                   const PreparedScore& score) {
  SaveOutcome out;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // A path that cannot be made absolute is compared and reported as given.
  if (ec) abs = path;
  out.path = abs.string();
  const auto& docs = store.docs();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // The active document is skipped, so saving over its own file is allowed; the first other tab
    // holding the path stops the save before anything is written.
    if (static_cast<int>(i) == store.active_index()) continue;
    if (app::paths_equal(docs[i]->source_file, out.path)) {
      out.kind = SaveOutcome::OpenElsewhere;
      out.other_tab = docs[i]->display_name();
      return out;
    }
  }
  try {
    write_score_text(abs, score.title, score.body,
                     ScoreHeader{score.key, score.time_signature, score.bpm});
  } catch (const std::exception& e) {
    out.kind = SaveOutcome::Failed;
    out.message = e.what();
    return out;
  }
  out.kind = SaveOutcome::Written;
  return out;
}

}  // namespace numbra::shell
