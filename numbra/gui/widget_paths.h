#pragma once

// Paths of the main window's widgets, built by tcl/ui.tcl and tcl/ui_edit.tcl; C++ code and
// tests name a widget through these, so a change to the tree is made in one place.
#include <string>

namespace numbra::gui::paths {

inline const std::string MENUBAR = ".menubar";
inline const std::string SETTINGS_WIN = ".settings";
inline const std::string NOTE_MENU = ".note_menu";
inline const std::string HEADER = ".hdr";
inline const std::string HEADER_SAVE = ".hdr.save";
inline const std::string HEADER_EXPORT = ".hdr.export";
inline const std::string HEADER_PREVIEW = ".hdr.preview";

// The work area's three columns.
inline const std::string WORKSPACE = ".ws";
inline const std::string SIDE_PANEL = ".ws.side";
inline const std::string EDITOR_PANE = ".ws.ed";
inline const std::string PREVIEW_PANE = ".ws.pv";

// Editor column: tabs, the insert toolbar, the text with its line numbers and scroll bars.
inline const std::string TAB_BAR = ".ws.ed.tabs";
inline const std::string INSERT_BAR = ".ws.ed.insert";
inline const std::string TEXT = ".ws.ed.area.text";
inline const std::string GUTTER = ".ws.ed.area.ln";
inline const std::string TEXT_XS = ".ws.ed.area.xs";
inline const std::string TEXT_YS = ".ws.ed.area.ys";

// Preview column: the framed canvas with its scroll bars and segment bar, zoom and pages.
inline const std::string PREVIEW_FRAME = ".ws.pv.frame";
inline const std::string CANVAS = ".ws.pv.frame.c";
inline const std::string CANVAS_XS = ".ws.pv.frame.xs";
inline const std::string CANVAS_YS = ".ws.pv.frame.ys";
inline const std::string PLAY_BAR = ".ws.pv.frame.play";
inline const std::string ZOOM_BOX = ".ws.pv.zoom.box";
inline const std::string ZOOM_FIT = ".ws.pv.zoom.fit";
inline const std::string PAGE_PREV = ".ws.pv.pages.prev";
inline const std::string PAGE_NEXT = ".ws.pv.pages.next";

// Side panel fields.
inline const std::string SIDE_THEME = ".ws.side.page.theme";
inline const std::string SIDE_PAGE = ".ws.side.page.pg";
inline const std::string SIDE_PAGE_MODE = ".ws.side.page.mode";
inline const std::string SIDE_DENSITY = ".ws.side.page.dens";
inline const std::string SIDE_ANNOTATION = ".ws.side.page.annot";
inline const std::string SIDE_HARMONICA = ".ws.side.page.kind";
inline const std::string SIDE_HARMONICA_LABEL = ".ws.side.page.l_kind";
inline const std::string SIDE_BPM = ".ws.side.info.bpm";
inline const std::string SIDE_DURATIONS = ".ws.side.note.durs";
inline const std::string SIDE_LYRIC = ".ws.side.note.v_lyric";

// Status bar.
inline const std::string STATUS = ".st";
inline const std::string STATUS_TEXT = ".st.text";
inline const std::string STATUS_HINT = ".st.hint";
inline const std::string CHIPS = ".st.chips";

}  // namespace numbra::gui::paths
