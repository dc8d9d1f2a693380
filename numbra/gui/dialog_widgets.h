#pragma once
// The Tk side both audio dialogs share: a numbered toplevel with its own Tcl namespace and
// variable array, and the small calls that fill its widgets.
#include <string>

#include "numbra/gui/tk_bridge.h"

namespace numbra::gui {

class DialogWidgets {
 public:
  const std::string& window() const { return w_; }
  void raise();

 protected:
  // Names the window ".<window_stem>N", its commands "numbra::<tag>N_" and its variables
  // "::numbra_<tag>N", N counting every dialog of the process.
  DialogWidgets(Tk& tk, const char* window_stem, const char* tag);

  std::string var(const std::string& key) const;
  void set_var(const std::string& key, const std::string& value);
  void enable(const std::string& widget, bool on);
  void set_label(const std::string& widget, const std::string& text, const char* colour_token = nullptr);
  void set_bar(double fraction);
  // The toplevel still exists (a toolkit error counts as gone).
  bool window_exists();

  Tk& tk_;
  std::string w_, ns_, v_;
};

}  // namespace numbra::gui
