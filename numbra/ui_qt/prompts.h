#pragma once
// The Qt window's message boxes and file dialogs, behind the shell's prompter interface, so
// that a test answers them instead of a user.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "numbra/shell/prompts.h"

namespace numbra::ui_qt {

using shell::FilePrompt;
using shell::MessagePrompt;
using shell::PromptButton;
using shell::Prompter;
using shell::PromptKind;

// The prompter in use: the toolkit's modal boxes unless one was installed.
Prompter& prompter();
// Installs a prompter (absent: back to the toolkit's); returns the one it replaces.
std::shared_ptr<Prompter> set_prompter(std::shared_ptr<Prompter> replacement);

// Short forms for the common boxes.
void show_warning(const std::string& title, const std::string& text);
void show_critical(const std::string& title, const std::string& text);

}  // namespace numbra::ui_qt
