#pragma once
// The command line of make_numbra: options, dispatch (audio modes, desktop shell, render of
// a score file, interactive entry), the render road and the entry program's outcome rules.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbra/audio/front/from_audio_mode.h"
#include "numbra/engrave/layout.h"
#include "numbra/score/parser.h"
#include "numbra/score/scorefile.h"

namespace numbra::cli {

// The parsed options; absent means "not given". Field names follow the option table.
struct Options {
  std::optional<std::string> score;
  std::optional<std::string> out;
  std::string theme = "both";
  std::string format = "png";
  int quality = 90;
  int dpi = 0;
  std::string density = "standard";
  std::optional<std::string> key;
  std::optional<std::string> time_signature;
  std::optional<int> bpm;
  std::string page = "auto";
  std::string page_mode = "long";
  bool cli = false;
  bool gui = false;
  std::optional<std::string> ui;
  std::optional<std::string> annotation_mode;
  bool harmonica = false;
  std::optional<std::string> harmonica_kind;
  // Audio modes and their options.
  std::optional<std::string> audio_check;
  std::optional<std::string> play_check;
  std::optional<std::string> analyze;
  std::optional<std::string> from_audio;
  std::optional<std::string> json;
  std::optional<std::string> engine;
  std::optional<std::string> grid;
  std::optional<std::string> range_name;
  std::optional<std::string> start;
  std::optional<std::string> end;
  bool render = false;
  std::optional<std::string> title;
};

// Parses the arguments after the program name. Help, --version and usage errors are
// answered here (printed) and give an exit code instead of options: 0 for help and
// version, 2 for errors. Unambiguous prefixes of long options are accepted.
struct ParseOutcome {
  std::optional<Options> options;
  int exit_code = 0;
};
ParseOutcome parse_args(const std::vector<std::string>& args, std::string_view prog = "make_numbra");

// The whole help text (usage, description, positional section, options).
std::string help_text(std::string_view prog = "make_numbra");

// argv[0] is the started program. Returns 0, 1, or a shell's code (2 when it is missing).
int main(const std::vector<std::string>& argv);

// ---- shells ------------------------------------------------------------------------------

// "qt" or "tk": the explicit choice, else NUMBRA_UI, else Qt when its shell is installed.
std::string resolve_ui_backend(const std::optional<std::string>& explicit_choice);
// Whether the Qt shell library is installed, found without loading it.
bool qt_shell_installed();
// Starts the chosen shell and returns its exit code unchanged.
int launch_gui(const std::optional<std::string>& ui);

// ---- render road -------------------------------------------------------------------------

struct EnteredScore {
  std::string title;
  std::vector<NumberedLine> lines;  // (count of non-blank lines entered, text)
};
// Reads a title and score lines until "结束" / "END" / "end" or end of input.
EnteredScore prompt_score_interactive(std::istream& in, std::ostream& out);
// Saves into the score folder under the title's file name, or the first free "_2", "_3", ...
// name when that file exists; returns the path written.
std::string save_interactive_score(std::string_view song_title, const std::vector<NumberedLine>& scored,
                                   const std::string& key = "", const std::string& time_signature = "",
                                   std::optional<int> bpm = std::nullopt,
                                   const std::optional<std::filesystem::path>& folder = std::nullopt);

// A preset name (or text for the layout to judge) or a custom width x height.
Page parse_page_arg(std::string_view raw);
// "off", "harmonica" or "delta".
std::string resolve_annotation_mode_from_args(const Options& options);
// The output prefix for a title and the --out value; creates the folder it names.
std::string resolve_output_prefix(std::string_view title, const std::optional<std::string>& out);

// Renders and saves a parsed score with the options' render settings, printing one
// "Saved:" line per file. Returns the exit code (0, or 1 after printing "错误：...").
int render_parsed(const ParsedScore& parsed, const Options& options, const std::string& title,
                  const std::string& key, const std::string& time_signature, std::optional<int> bpm);

// The image writer of --from-audio --render: the drafted score through the same export as a
// score file's, with the options' render settings, named after the draft title and the prefix
// it is handed (the image folder without one).
audio::DraftRenderFn draft_image_writer(const Options& options);

// The audio modes; absent when none of them was asked for.
std::optional<int> run_audio_modes(const Options& options);

// ---- entry program -----------------------------------------------------------------------

// Runs main with the entry program's rules: Ctrl+C prints "\n已取消" and gives 1, an
// escaping error goes to the crash report, a packaged executable waits for Enter after a
// non-zero code when it has a standard input.
int run_entry_program(int argc, char** argv);
void pause_on_error_if_frozen(int code);

}  // namespace numbra::cli
