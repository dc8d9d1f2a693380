#include "numbra/shell/commands.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

namespace numbra::shell {

namespace {

using enum KeyContext;

// Same label and shortcut in both windows.
constexpr Command both(std::string_view id, std::string_view label, std::string_view shortcut,
                       std::string_view enabled = {}) {
  return {id, window, {label, shortcut}, {label, shortcut}, enabled};
}
constexpr Command both(std::string_view id, std::string_view label, std::string_view shortcut, KeyContext context) {
  return {id, context, {label, shortcut}, {label, shortcut}, {}};
}

constexpr auto COMMANDS = std::to_array<Command>({
    both("new_score", "新建", "Ctrl+N"),
    both("open_score", "打开谱文件…", "Ctrl+O"),
    both("save_score", "保存谱文件", "Ctrl+S"),
    both("save_score_as", "另存为…", "Ctrl+Shift+S"),
    both("close_score", "关闭曲谱", "Ctrl+W"),
    {"export_images", window, {"导出图片", "Ctrl+E"}, {"导出图片", ""}, {}},
    {"open_score_dir", window, {}, {"打开 score 文件夹", ""}, {}},
    {"open_image_dir", window, {}, {"打开 image 文件夹", ""}, {}},
    {"quit", window, {"退出", "Ctrl+Q"}, {"退出", ""}, {}},
    {"next_tab", window, {}, {"", "Ctrl+Tab"}, {}},
    {"previous_tab", window, {}, {"", "Ctrl+Shift+Tab"}, {}},
    both("refresh_preview", "刷新预览", "F5"),
    {"swap_panes", window, {"交换编辑与预览位置", ""}, {}, {}},
    {"toggle_sidebar", window, {}, {"显示/隐藏侧栏", ""}, {}},
    both("zoom_fit_width", "适应宽度", "Ctrl+9"),
    both("zoom_fit", "适应窗口", "Ctrl+0"),
    {"zoom_in", window, {"放大", "Ctrl+="}, {"放大预览", "Ctrl++"}, {}},
    {"zoom_out", window, {"缩小", "Ctrl+-"}, {"缩小预览", "Ctrl+-"}, {}},
    both("analyze_audio", "分析音频文件…", "Ctrl+U", "audio_ready"),
    both("clear_audio_cache", "清除音频缓存…", "", "audio_ready"),
    both("open_settings", "设置…", "Ctrl+,"),
    {"score_play", window, {"演奏谱面", "Ctrl+P"}, {}, "score_playable"},
    {"score_stop", window, {"停止演奏", ""}, {}, {}},
    // The focused preview's keys; the Tk canvas binds the pitch keys in its script.
    {"select_previous", preview, {"", "Left"}, {}, "note_selected"},
    {"select_next", preview, {"", "Right"}, {}, "note_selected"},
    {"select_previous_measure", preview, {"", "Shift+Left"}, {}, "note_selected"},
    {"select_next_measure", preview, {"", "Shift+Right"}, {}, "note_selected"},
    {"set_degree", preview, {"", "0-7"}, {}, "note_selected"},
    {"set_degree_advance", preview, {"", "Ctrl+0-7"}, {}, "note_selected"},
    // The note context menu's items: their labels show the keys.
    both("pitch_up", "升音 ↑", "Up", preview),
    both("pitch_down", "降音 ↓", "Down", preview),
    both("octave_up", "升八度 ⇧↑", "Shift+Up", preview),
    both("octave_down", "降八度 ⇧↓", "Shift+Down", preview),
    both("toggle_sharp", "加/去升降号 #", "#", preview),
    {"space_play", preview, {"", "Space"}, {}, {}},
    {"duration_longer", preview, {"加长时值（- / 附点）", "]"}, {}, "note_selected"},
    {"duration_shorter", preview, {"缩短时值（_）", "["}, {}, "note_selected"},
    {"delete_note", preview, {"", "Delete"}, {}, "note_selected"},
    {"measure_newline", preview, {"", "Return"}, {}, "note_selected"},
    {"measure_insert", preview, {"在此小节后插入空小节", ""}, {}, {}},
});

// The Space key plays the measure, or with the preview as main pane steps and inserts.
constexpr auto KEY_HELP = std::to_array<KeyHelpItem>({
    {"1–7", "改音", "set_degree"},
    {"0", "休止", "set_degree"},
    {"←→", "切音", "select_previous select_next"},
    {"Shift+←→", "跳小节", "select_previous_measure select_next_measure"},
    {"↑↓", "升降", "pitch_up pitch_down"},
    {"#", "升号", "toggle_sharp"},
    {"[ ]", "时值", "duration_shorter duration_longer"},
    {"Delete/退格", "删音", "delete_note"},
    {"Enter", "换行小节", "measure_newline"},
    {"空格", "播小节", "space_play"},
    {"", "双击试听", ""},
    {"", "右键更多", ""},
});
constexpr std::size_t SPACE_ITEM = 9;

std::array<KeyHelpItem, KEY_HELP.size()> main_key_help() {
  auto items = KEY_HELP;
  items[SPACE_ITEM].text = "下一音/新音（演奏中暂停）";
  return items;
}

std::string join_help(std::span<const KeyHelpItem> items) {
  std::string out;
  for (const KeyHelpItem& item : items) {
    if (!out.empty()) out += " · ";
    out += item.keys.empty() ? std::string(item.text) : fmt::format("{} {}", item.keys, item.text);
  }
  return out;
}

}  // namespace

std::span<const KeyHelpItem> preview_key_help_items(bool preview_main) {
  static const auto MAIN = main_key_help();
  if (preview_main) return MAIN;
  return KEY_HELP;
}

const char* preview_key_help(bool preview_main) {
  static const std::string TEXT = join_help(preview_key_help_items(false));
  static const std::string TEXT_MAIN = join_help(preview_key_help_items(true));
  return preview_main ? TEXT_MAIN.c_str() : TEXT.c_str();
}

std::span<const Command> commands() { return COMMANDS; }

const Command& command(std::string_view id) {
  for (const Command& c : COMMANDS)
    if (c.id == id) return c;
  throw std::out_of_range(fmt::format("no command {}", id));
}

std::string_view command_label(std::string_view id, Window w) { return command(id).form(w).label; }

std::string_view command_shortcut(std::string_view id, Window w) { return command(id).form(w).shortcut; }

std::string score_play_tooltip(bool pause) {
  return fmt::format("{}（{}）", pause ? "暂停演奏" : command_label("score_play", Window::qt),
                     command_shortcut("score_play", Window::qt));
}

std::string paused_score_status(bool preview_main) {
  const std::string_view play = command_shortcut("score_play", Window::qt);
  return preview_main ? fmt::format("已暂停演奏（空格可继续插音；{} 继续演奏）", play)
                      : fmt::format("已暂停演奏（空格继续 / {} 亦可）", play);
}

}  // namespace numbra::shell
