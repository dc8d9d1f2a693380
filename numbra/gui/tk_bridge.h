#pragma once
// A small C++ face of one Tcl/Tk interpreter: script evaluation, commands backed by
// std::function behind an exception barrier, variables with write traces, one-shot timers
// cancelled with the interpreter, photo images filled from RGB pages, and a queue that hands
// texts from other threads to the interpreter's thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Interp;

namespace numbra::gui {

// A script or widget call that Tcl answered with an error; what() is Tcl's message.
class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a command handler to end the event like a Tcl "break" (the key stays handled).
struct TclBreak {};

using Args = std::vector<std::string>;
using CommandFn = std::function<std::string(const Args&)>;
// A command's integer argument i; the fallback when it is missing or not a number.
int arg_int(const Args& a, std::size_t i, int fallback = 0);

// Tcl list quoting of one word.
std::string tcl_quote(std::string_view word);
// A Tcl list of words.
std::string tcl_list(const std::vector<std::string>& words);

class Tk {
 public:
  // Creates the interpreter and loads Tk (needs a display). Throws TclError.
  Tk();
  ~Tk();
  Tk(const Tk&) = delete;
  Tk& operator=(const Tk&) = delete;

  Tcl_Interp* interp() const { return interp_; }

  // Evaluates at the global level and returns the result; throws TclError.
  std::string eval(std::string_view script);
  // The same, but a Tcl error is swallowed (a widget that is gone): false then.
  bool try_eval(std::string_view script, std::string* result = nullptr);
  // Calls a command with words that are quoted for it.
  std::string call(const std::vector<std::string>& words);

  // Registers a command; its arguments exclude the command name. An exception escaping the
  // handler is printed to standard error and the event goes on.
  void command(const std::string& name, CommandFn fn);
  // The same for a handler that takes no arguments and returns nothing.
  void command(const std::string& name, std::function<void()> fn);

  // Global variables.
  std::string get_var(const std::string& name) const;
  void set_var(const std::string& name, std::string_view value);
  // The same, left alone when it already holds the value: a widget that shows a variable is
  // laid out and drawn again on every write. True when it was written.
  bool set_var_if_changed(const std::string& name, std::string_view value);
  // Calls fn after every write of the variable, also one that writes the same value.
  void trace_write(const std::string& name, std::function<void()> fn);

  // A one-shot timer; the id cancels it. All pending timers are cancelled on destruction.
  std::uint64_t after(int ms, std::function<void()> fn);
  void cancel(std::uint64_t id);
  bool pending(std::uint64_t id) const;

  // Fills (and sizes) a photo image from packed RGB rows.
  void photo_put_rgb(const std::string& photo, const std::uint8_t* rgb, int width, int height);

  // Hands a text to the interpreter's thread from any thread; the handler set with
  // on_posted runs there in posting order. Texts posted after destruction are dropped.
  std::function<void(std::string)> poster();
  void on_posted(std::function<void(const std::string&)> fn);
  // Hands a call to the interpreter's thread from any thread, run there behind the barrier
  // in posting order; dropped after destruction.
  std::function<void(std::function<void()>)> task_poster();
  bool on_own_thread() const;

  // The exception barrier every callback runs behind; public for toolkit handlers that are
  // not Tcl commands. Call it inside the catch block: the error is logged with the stack
  // there, and printed on the standard error stream when one exists.
  static void report_callback_error(std::string_view where, std::string_view what);

 private:
  struct Command;
  struct Trace;
  struct Timer;
  struct Mailbox;

  Tcl_Interp* interp_ = nullptr;
  void* x_errors_ = nullptr;  // the handler that logs X errors no one else takes
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::unique_ptr<Trace>> traces_;
  std::map<std::uint64_t, std::unique_ptr<Timer>> timers_;
  std::uint64_t next_timer_ = 1;
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace numbra::gui
