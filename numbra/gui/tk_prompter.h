#pragma once
// The shell's prompts as Tk's message boxes and file dialogs over one window: the main
// window's ".", or an audio dialog, so its boxes stand over it.
#include <optional>
#include <string>

#include "numbra/gui/tk_bridge.h"
#include "numbra/shell/prompts.h"

namespace numbra::gui {

class TkPrompter final : public shell::Prompter {
 public:
  explicit TkPrompter(Tk& tk, std::string parent = ".") : tk_(tk), parent_(std::move(parent)) {}

  shell::PromptButton message(const shell::MessagePrompt& p) override;
  std::optional<std::string> open_file(const shell::FilePrompt& p) override;
  std::optional<std::string> save_file(const shell::FilePrompt& p) override;
  bool open_folder(const std::string& path) override;

 private:
  Tk& tk_;
  std::string parent_;
};

}  // namespace numbra::gui
