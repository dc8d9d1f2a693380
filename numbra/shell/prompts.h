#pragma once
// Message boxes and file dialogs behind one interface without toolkit types: each window
// answers it with its own boxes, a test with scripted answers.
#include <optional>
#include <string>
#include <vector>

namespace numbra::shell {

enum class PromptKind { information, warning, critical, question };
enum class PromptButton { ok, yes, no, cancel };

struct MessagePrompt {
  PromptKind kind = PromptKind::information;
  std::string title;
  std::string text;
  std::vector<PromptButton> buttons = {PromptButton::ok};
  std::optional<PromptButton> default_button;
  // What Escape and closing the box answer when that is none of the buttons shown (a
  // question that may be put off answers cancel, never its explicit No).
  std::optional<PromptButton> escape_answer;
};

struct FilePrompt {
  std::string title;
  std::string directory;  // start folder, or a proposed file for a save dialog
  std::string filter;     // "文本文件 (*.txt);;所有文件 (*.*)"
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // The button chosen; closing the box counts as its escape button (cancel, no or ok), or
  // as the prompt's escape_answer when it has one.
  virtual PromptButton message(const MessagePrompt& prompt) = 0;
  // The chosen path, or absent when the dialog was cancelled.
  virtual std::optional<std::string> open_file(const FilePrompt& prompt) = 0;
  virtual std::optional<std::string> save_file(const FilePrompt& prompt) = 0;
  // Shows a local folder in the system's file manager; false when the system took none.
  virtual bool open_folder(const std::string& path) = 0;
};

}  // namespace numbra::shell
