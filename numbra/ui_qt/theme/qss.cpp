/*
 * Builds the application's Qt style sheet. TEMPLATE holds every rule with placeholders such as
 * {bg} or {accent}, and build_qss copies it character by character, putting in each placeholder's
 * place the named colour from the theme's tokens or one of two font stacks that font_stack
 * assembles from the families the caller reports installed. Selectors match widgets by class and
 * object name, so a widget picks up its rules through the name it sets: the segment play bar sets
 * PlayBar, PlaySlider and HintLabel, which the rules of those names style. Literal colours, such
 * as the harmonica's hex values, pass through unchanged.
 */
#include "numbra/ui_qt/theme/qss.h"

#include <string>

#include "numbra/support/text.h"
#include "numbra/app/ui_tokens.h"

namespace numbra::ui_qt {

namespace {

// Order of preference: the earlier family comes first in the stack when installed.
constexpr std::string_view UI_FONT_FAMILIES[] = {"Microsoft YaHei UI", "Segoe UI"};

// Each family that passes `installed` is quoted and followed by a comma, and the generic family
// ends the stack unquoted, so the stack is never empty. An empty `installed` keeps every family.
// With only Segoe UI installed and sans-serif as generic, the result is "Segoe UI" in quotes, a
// comma, then sans-serif; with neither installed it is sans-serif alone.
template <typename Families>
std::string font_stack(const Families& families, std::string_view generic, const FamilyInstalled& installed) {
  std::string out;
  // The quotes keep family names that contain spaces whole.
  for (std::string_view family : families)
    if (!installed || installed(family)) out += "\"" + std::string(family) + "\", ";
  // The generic family follows the last ", " the loop wrote.
  return out + std::string(generic);
}

// Rules in the order they must appear: a later rule of equal weight wins, so the combo
// box's right padding comes after the shared line-edit rule.
constexpr std::string_view TEMPLATE = R"QSS(
QWidget { background-color: {bg}; color: {ink}; font-family: {ui_font}; font-size: 10pt; }
QToolTip { background-color: {panel}; color: {ink}; border: 1px solid {line}; border-radius: 3px; padding: 4px 6px; }
QMainWindow, QMainWindow > QWidget { background-color: {bg}; }
QMenuBar { background-color: {panel}; color: {ink}; border-bottom: 1px solid {line}; padding: 2px 4px; }
QMenuBar::item { background: transparent; padding: 4px 10px; border-radius: 3px; }
QMenuBar::item:selected { background-color: {accent_bg}; color: {accent}; }
QMenuBar::item:disabled { color: {muted2}; }
QMenu { background-color: {panel}; color: {ink}; border: 1px solid {line}; padding: 4px; }
QMenu::item { background: transparent; padding: 6px 22px 6px 22px; border-radius: 3px; }
QMenu::item:selected { background-color: {accent_bg}; color: {accent}; }
QMenu::item:disabled { color: {muted2}; }
QMenu::separator { height: 1px; background-color: {line}; margin: 4px 6px; }
QStatusBar { background-color: {panel}; color: {muted}; border-top: 1px solid {line}; }
QStatusBar::item { border: none; }
QStatusBar QLabel { background: transparent; color: {muted}; padding: 0px 6px; }
QLabel { background: transparent; }

QLabel#BrandLabel { color: {ink}; font-size: 14pt; font-weight: 600; }
QLabel#FileTitle { color: {ink}; font-size: 11pt; }
QLabel#HintLabel { color: {muted2}; font-size: 9pt; }
QLabel#ChipOk { color: {success}; background-color: {line_soft}; border: 1px solid {line}; border-radius: 4px; padding: 2px 8px; }
QLabel#ChipWarn { color: {warning}; background-color: {line_soft}; border: 1px solid {warning}; border-radius: 4px; padding: 2px 8px; }
QLabel#ChipInfo { color: {accent}; background-color: {accent_bg}; border: 1px solid {accent}; border-radius: 4px; padding: 2px 8px; }
QLabel#ChipMuted { color: {muted}; background-color: {line_soft}; border: 1px solid {line}; border-radius: 4px; padding: 2px 8px; }

QFrame#Header { background-color: {panel}; border-bottom: 1px solid {line}; }
QFrame#Workspace { background-color: {bg}; }
QFrame#Sidebar { background-color: {sidebar}; border-right: 1px solid {line}; }
QScrollArea#SidebarScroll, QWidget#SidebarBody { background-color: {sidebar}; border: none; }
QFrame#EditorPane { background-color: {editor}; }
QFrame#PreviewPane { background-color: {preview}; }
QSplitter#WorkspaceSplit { background-color: {bg}; }
QSplitter#WorkspaceSplit::handle { background-color: {line_soft}; }
QSplitter#WorkspaceSplit::handle:hover { background-color: {accent}; }
QFrame#PaneHeader { background: transparent; border-radius: 4px; }
QFrame#PaneHeader:hover { background-color: {line_soft}; }
QFrame#PaneHeader[dragActive="true"] { background-color: {accent_bg}; }
QFrame#PaneDropHint { background: transparent; border: none; }
QLabel#PaneDropHintText { color: {accent}; background: transparent; font-size: 11pt; font-weight: 600; padding: 4px 10px; }

QGroupBox { background-color: {sidebar}; border: 1px solid {line}; border-radius: 4px; margin-top: 10px; padding: 10px 8px 8px 8px; font-weight: 600; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 8px; padding: 0px 4px; color: {ink}; }
QGroupBox:disabled { color: {muted2}; }
QLineEdit, QComboBox { background-color: {editor}; color: {ink}; border: 1px solid {line}; border-radius: 3px; padding: 4px 6px; selection-background-color: {accent_bg}; selection-color: {ink}; }
QLineEdit:hover, QComboBox:hover { border-color: {muted2}; }
QLineEdit:focus, QComboBox:focus { border-color: {accent}; }
QLineEdit:disabled, QComboBox:disabled { background-color: {line_soft}; color: {muted2}; border-color: {line_soft}; }
QComboBox { padding-right: 20px; }
QWidget#SidebarBody QLineEdit, QWidget#SidebarBody QComboBox { padding-top: 2px; padding-bottom: 2px; }
QComboBox QAbstractItemView { background-color: {panel}; color: {ink}; border: 1px solid {line}; selection-background-color: {accent_bg}; selection-color: {accent}; outline: none; }
QComboBox QAbstractItemView::item { padding: 3px 8px; min-height: 20px; }
QCheckBox { background: transparent; color: {ink}; spacing: 6px; }
QCheckBox:disabled { color: {muted2}; }
QCheckBox::indicator { width: 14px; height: 14px; }
QCheckBox::indicator:unchecked { background-color: {editor}; border: 1px solid {muted2}; border-radius: 3px; }
QCheckBox::indicator:unchecked:hover { border-color: {accent}; }
QCheckBox::indicator:checked { background-color: {accent}; border: 3px solid {accent_bg}; border-radius: 3px; }

QPlainTextEdit#ScoreEditor { background-color: {editor}; color: {ink}; border: 1px solid {line}; border-radius: 3px; padding: 8px; font-family: {mono_font}; font-size: 11pt; selection-background-color: {accent_bg}; selection-color: {ink}; }
QPlainTextEdit#ScoreEditor:focus { border-color: {accent}; }
QPlainTextEdit#ScoreEditor:disabled { background-color: {line_soft}; color: {muted2}; }
QTabWidget::pane { border: none; }
QTabBar { background: transparent; }
QToolButton#TabCloseButton { background: transparent; border: none; border-radius: 3px; padding: 1px; }
QToolButton#TabCloseButton:hover { background-color: {line}; }
QTabBar::tab { background-color: {line_soft}; color: {muted}; border: 1px solid {line}; border-bottom: none; padding: 6px 8px; margin-right: 2px; }
QTabBar::tab:selected { background-color: {editor}; color: {ink}; }
QTabBar::tab:hover { color: {accent}; }
QTabBar::tab:disabled { color: {muted2}; }

QFrame#InsertBar { background-color: {panel}; border: 1px solid {line}; border-radius: 4px; }
QFrame#InsertBar[floatMode="true"] { background-color: {panel}; border: 1px solid {accent}; border-radius: 6px; }
QLabel#InsertBarHandle { color: {muted}; background-color: {line_soft}; border: none; border-radius: 3px; font-size: 8pt; padding: 0px 6px; }
QFrame#InsertSep { background-color: {line}; border: none; margin: 2px 4px; }

QFrame#DeltaHarmonicaPad { background-color: {panel}; border: 1px solid {line}; border-radius: 6px; }
QFrame#DeltaHarmonicaPad[floatMode="true"] { border: 1px solid {accent}; }
QLabel#DeltaPadHandle { color: {muted}; background-color: {line_soft}; border: none; border-radius: 3px; font-size: 8pt; padding: 0px 6px; }
QFrame#DeltaPadStatusCard, QFrame#DeltaPadModCard { background-color: {bg}; border: 1px solid {line}; border-radius: 6px; }
QLabel#DeltaPadStatusTip, QLabel#DeltaPadModHint, QLabel#DeltaPadHint { color: {muted}; font-size: 8pt; }
QLabel#DeltaPadMode, QLabel#DeltaPadNote, QLabel#DeltaPadModTitle { color: {ink}; font-size: 11pt; font-weight: 600; }
QLabel#DeltaPadMode[mode="natural"] { color: {accent}; }
QLabel#DeltaPadMode[mode="flat"] { color: #6ea8c9; }
QLabel#DeltaPadMode[mode="sharp"] { color: #d0896a; }
QLabel#DeltaPadModKbd { color: {muted}; font-size: 8pt; }
QFrame#DeltaHarmonicaBody { background-color: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 #d8d1c4, stop: 1 #9d9486); border-radius: 14px; border: 1px solid #8a8276; }
QFrame#DeltaHole { background-color: #1a120c; color: #f7f1e6; border-radius: 12px; border: 1px solid transparent; max-width: 72px; }
QFrame#DeltaHole QLabel { background: transparent; border: none; }
QFrame#DeltaHole[active="true"] { border: 2px solid {accent}; }
QFrame#DeltaHole[active="true"][accidental="flat"] { border: 2px solid #6ea8c9; }
QFrame#DeltaHole[active="true"][accidental="sharp"] { border: 2px solid #d0896a; }
QFrame#DeltaHole QLabel#DeltaHoleKbd { color: #f7f1e6; background-color: rgba(255, 255, 255, 40); border-radius: 4px; padding: 1px 5px; font-size: 8pt; }
QLabel#DeltaHoleSolfege { color: #f7f1e6; font-size: 14pt; font-weight: 700; }
QLabel#DeltaHolePitch { color: #d7c7aa; font-size: 8pt; }

QToolButton#InsertButton { background: transparent; color: {muted}; border: 1px solid transparent; border-radius: 3px; padding: 1px 5px; font-family: {mono_font}; font-size: 9pt; }
QToolButton#InsertButton:hover { background-color: {line_soft}; border-color: {accent}; color: {ink}; }
QToolButton#InsertButton:pressed { background-color: {accent_bg}; color: {accent}; }
QToolButton#InsertButton:focus { border-color: {accent}; }
QToolButton#InsertButton:disabled { color: {muted2}; }
QToolButton#InsertButton::menu-indicator { image: none; width: 0px; }
QPushButton { background-color: {line_soft}; color: {ink}; border: 1px solid {line}; border-radius: 4px; padding: 6px 14px; }
QPushButton:hover { border-color: {accent}; }
QPushButton:focus { border-color: {accent}; color: {accent}; }
QPushButton:pressed { background-color: {accent_bg}; }
QPushButton:disabled { color: {muted2}; border-color: {line_soft}; }
QPushButton#PrimaryButton { background-color: {accent_bg}; color: {accent}; border: 1px solid {accent}; }
QPushButton#PrimaryButton:hover { background-color: {accent}; color: {ink_dark}; }
QPushButton#PrimaryButton:focus { border-color: {accent_active}; }
QPushButton#PrimaryButton:disabled { background-color: {line_soft}; color: {muted2}; border-color: {line}; }
QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
QDialogButtonBox QPushButton { min-width: 72px; }

QScrollBar:vertical { background: transparent; width: 10px; margin: 0px; }
QScrollBar::handle:vertical { background-color: {line}; border-radius: 4px; min-height: 24px; }
QScrollBar::handle:vertical:hover { background-color: {muted2}; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 0px; }
QScrollBar::handle:horizontal { background-color: {line}; border-radius: 4px; min-width: 24px; }
QScrollBar::handle:horizontal:hover { background-color: {muted2}; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page, QScrollBar::corner { background: transparent; }

QGraphicsView#PreviewView { background-color: {preview}; border: 1px solid transparent; }
QGraphicsView#PreviewView:focus { border-color: {accent}; }
QFrame#PlayBar { background-color: {panel}; border-top: 1px solid {line}; }
QFrame#PlayBar QPushButton { padding: 4px 8px; }
QSlider#PlaySlider::groove:horizontal, QSlider#ScorePlaySlider::groove:horizontal { height: 6px; background-color: {line}; border-radius: 3px; }
QSlider#PlaySlider::handle:horizontal, QSlider#ScorePlaySlider::handle:horizontal { background-color: {playhead}; width: 12px; margin: -4px 0px; border-radius: 6px; }
QSlider#PlaySlider::handle:horizontal:hover, QSlider#ScorePlaySlider::handle:horizontal:hover { background-color: {accent_active}; }
QSlider#PlaySlider::sub-page:horizontal, QSlider#ScorePlaySlider::sub-page:horizontal { background-color: {accent}; border-radius: 3px; }
QSlider#PlaySlider::sub-page:horizontal:disabled, QSlider#ScorePlaySlider::sub-page:horizontal:disabled { background-color: {line}; }
QSlider#PlaySlider::handle:horizontal:disabled, QSlider#ScorePlaySlider::handle:horizontal:disabled { background-color: {muted2}; }
QFrame#ScorePlayBar { background-color: {bg}; border-top: 1px solid {accent}; }
QFrame#ScorePlayBar QPushButton { padding: 4px 8px; }
QFrame#ScorePlayBar QToolButton[popupMode="2"] { padding: 3px 14px 3px 4px; }
QFrame#ScorePlayBar QToolButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: center right; right: 4px; }

QDialog { background-color: {bg}; }
QLabel#WarnLabel { color: {warning}; }
QLabel#ErrorLabel { color: {danger}; }
QProgressBar { background-color: {line_soft}; border: none; border-radius: 3px; height: 8px; text-align: center; color: {muted}; font-size: 8pt; }
QProgressBar::chunk { background-color: {accent}; border-radius: 3px; }
QPlainTextEdit#DraftPreview { background-color: {editor}; color: {ink}; border: 1px solid {line}; border-radius: 3px; padding: 6px; font-family: {mono_font}; font-size: 10pt; selection-background-color: {accent_bg}; selection-color: {ink}; }
QPlainTextEdit#DraftPreview:focus { border-color: {accent}; }
QWidget#Waveform { background-color: {line_soft}; border: 1px solid {line}; border-radius: 3px; }
)QSS";

}  // namespace

// theme_id goes to theme_tokens as given, as icon() does, so the sheet and the icons read the same
// token map for one id.
std::string build_qss(std::optional<std::string_view> theme_id, const FamilyInstalled& installed) {
  const TokenMap& tokens = theme_tokens(theme_id);
  std::string out;
  // The headroom is only a capacity hint, since token values and font stacks can be longer than
  // their placeholders; appending grows the string past it anyway.
  out.reserve(TEMPLATE.size() + 2048);
  // Both stacks are built once per call, not at each placeholder.
  const std::string ui_font = font_stack(UI_FONT_FAMILIES, "sans-serif", installed);
  const std::string mono_font = font_stack(MONO_FONT_FAMILIES, "monospace", installed);
  // "{name}" is a token (or one of the two font stacks); every other brace is the sheet's own.
  for (std::size_t i = 0; i < TEMPLATE.size();) {
    // Only an opening brace can start a placeholder; every other character is copied as it stands.
    if (TEMPLATE[i] == '{') {
      // The nearest closing brace decides the candidate. At a rule's own brace, as in the QWidget
      // rule, the nearest one closes {bg}, so the candidate is " background-color: {bg"; its space
      // and colon make it no name, that brace is copied alone, and the scan reaches {bg} next.
      const std::size_t close = TEMPLATE.find('}', i);
      const std::string_view name = TEMPLATE.substr(i + 1, close - i - 1);
      // A name uses only lowercase letters, the underscore and the digit 2, which covers tokens
      // such as muted2; any other character, such as a space, a capital or another digit, leaves
      // the brace literal, so a placeholder with another digit would land in the sheet untouched.
      const bool is_name = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_2") == std::string_view::npos;
      // Any other name must be a key of the theme's tokens, since it is read with at.
      if (is_name) {
        // The two font names are checked before the tokens, so a token of either name is never
        // read here.
        if (name == "ui_font")
          out += ui_font;
        else if (name == "mono_font")
          out += mono_font;
        else
          out += tokens.at(name);
        // Moving past the closing brace keeps the placeholder's own text out of the result.
        i = close + 1;
        continue;
      }
    }
    out += TEMPLATE[i++];
  }
  // The raw template opens and closes with a newline inside its delimiters; the built sheet is
  // returned through text::strip.
  return std::string(text::strip(out));
}

}  // namespace numbra::ui_qt
