/*
 * Wraps one Tcl interpreter with Tk loaded and bridges C++ callables to it. Commands, variable
 * traces and timers keep their callables in heap records owned by the Tk object, and Tcl holds
 * each record's address as client data. Every callback runs through guarded, so exceptions are
 * logged and never cross Tcl's C frames. Other threads reach the interpreter only through the
 * mailbox: posters queue under its mutex and alert the interpreter thread, which drains the queue
 * inside a Tcl event. The destructor marks the mailbox dead before the interpreter goes.
 */
#include "numbra/gui/tk_bridge.h"

#include <tcl.h>
#include <tk.h>

#include <iostream>
#include <memory>
#include <thread>

#include "numbra/config/config.h"

namespace numbra::gui {

namespace {

std::string result_of(Tcl_Interp* interp) { return Tcl_GetStringResult(interp); }

// Runs a callback so that no C++ exception crosses a Tcl frame.
template <class F>
int guarded(std::string_view where, F&& f) {
  // TclBreak becomes TCL_BREAK so a binding can stop later handlers. Any other exception is
  // reported, and the callback then counts as having succeeded.
  try {
    f();
    return TCL_OK;
  } catch (const TclBreak&) {
    return TCL_BREAK;
  } catch (const std::exception& e) {
    Tk::report_callback_error(where, e.what());
  } catch (...) {
    Tk::report_callback_error(where, "unknown exception");
  }
  return TCL_OK;
}

// Makes Tcl_FindExecutable run once per process, however many Tk objects are created.
std::once_flag tcl_ready;

void log_x_error_later(ClientData data) {
  // Takes ownership of the string released by log_x_error, so it is freed even if logging throws.
  std::unique_ptr<std::string> line(static_cast<std::string*>(data));
  try {
    logger()->info("{}", *line);
  } catch (...) {
  }
}

// An X error that no handler of Tk's takes would reach Xlib's default handler, which ends
// the program. Such errors come from requests to other clients' windows that are gone by
// the time the server sees them (a drag source that exits at once, before the answer to its
// drop arrives): the other client's end, never ours. Logged, and the window goes on. Xlib
// holds its display while it calls this: the log (whose handlers may draw) waits for idle.
int log_x_error(ClientData, XErrorEvent* e) {
  try {
    // Zero-initialised so a failed lookup leaves an empty text, not garbage.
    char what[128] = "";
    XGetErrorText(e->display, e->error_code, what, sizeof what);
    const std::string code = std::to_string(e->request_code);
    char request[128] = "";
    XGetErrorDatabaseText(e->display, "XRequest", code.c_str(), code.c_str(), request, sizeof request);
    auto line = std::make_unique<std::string>(std::string("X 错误，已忽略：") + what + "（" + request + "）");
    // Ownership of the line passes to the idle callback, which deletes it.
    Tcl_DoWhenIdle(log_x_error_later, line.release());
  } catch (...) {
  }
  return 0;
}

}  // namespace

// An out-of-range index or text stoi rejects gives the fallback. stoi reads a leading number, so
// "12px" gives 12.
int arg_int(const Args& a, std::size_t i, int fallback) {
  if (i >= a.size()) return fallback;
  try {
    return std::stoi(a[i]);
  } catch (const std::exception&) {
    return fallback;
  }
}

void Tk::report_callback_error(std::string_view where, std::string_view what) {
  try {
    // Called inside a handler, so the stack is the caller's; the log file keeps it.
    log_with_stack(*logger(), spdlog::level::err, "Tk 回调出错（" + std::string(where) + "）：" + std::string(what),
                   format_exception(std::current_exception()));
  } catch (...) {
  }
  // The log already has the error; stderr gets a copy only when stream 2 exists.
  if (!stream_exists(2)) return;
  std::cerr << "Exception in Tk callback " << where << ": " << what << std::endl;
}

// Builds a one-element Tcl list so Tcl adds whatever braces or backslashes keep the text a single
// word; for example, "a b" becomes {a b}.
std::string tcl_quote(std::string_view word) {
  Tcl_Obj* obj = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(obj);
  Tcl_ListObjAppendElement(nullptr, obj, Tcl_NewStringObj(word.data(), static_cast<int>(word.size())));
  // The text is copied out before the reference drop frees the object.
  std::string out = Tcl_GetString(obj);
  Tcl_DecrRefCount(obj);
  return out;
}

std::string tcl_list(const std::vector<std::string>& words) {
  Tcl_Obj* obj = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(obj);
  for (const std::string& w : words)
    Tcl_ListObjAppendElement(nullptr, obj, Tcl_NewStringObj(w.data(), static_cast<int>(w.size())));
  std::string out = Tcl_GetString(obj);
  Tcl_DecrRefCount(obj);
  return out;
}

// Its address is the command's client data, and no delete proc is registered, so the record lives
// in commands_ until the Tk object dies.
struct Tk::Command {
  std::string name;
  CommandFn fn;
};

struct Tk::Trace {
  std::string name;
  std::function<void()> fn;
};

struct Tk::Timer {
  Tk* owner;
  std::uint64_t id;
  Tcl_TimerToken token = nullptr;
  std::function<void()> fn;
};

// Posters hold it only weakly. Once alive is false, new posts are dropped and queued events do
// nothing. handler is read without the lock during drains.
struct Tk::Mailbox {
  std::mutex mutex;
  std::deque<std::string> texts;
  std::deque<std::function<void()>> tasks;
  bool alive = true;
  Tcl_ThreadId thread;
  std::function<void(const std::string&)> handler;  // interpreter thread only
  std::thread::id owner_thread;
};

namespace {

struct MailEvent {
  Tcl_Event header;
  // The Tcl_Event header must come first so Tcl's event pointer casts back to MailEvent. The
  // weak_ptr sits on the heap because Tcl_Alloc memory never runs constructors.
  std::weak_ptr<void>* box;  // a Tk::Mailbox, typed away for the C struct
};

}  // namespace

Tk::Tk() {
  std::call_once(tcl_ready, [] { Tcl_FindExecutable(nullptr); });
  interp_ = Tcl_CreateInterp();
  // On failure the interpreter is deleted before throwing, so no half-built object is left holding
  // one.
  if (Tcl_Init(interp_) != TCL_OK || Tk_Init(interp_) != TCL_OK) {
    std::string msg = result_of(interp_);
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
    throw TclError(msg);
  }
  if (Tk_Window main = Tk_MainWindow(interp_))
    // Only a window gone under us (a drag source that exited): our own bad requests still
    // end the program where they can be seen.
    x_errors_ = Tk_CreateErrorHandler(Tk_Display(main), BadWindow, -1, -1, log_x_error, nullptr);
  mailbox_ = std::make_shared<Mailbox>();
  mailbox_->thread = Tcl_GetCurrentThread();
  mailbox_->owner_thread = std::this_thread::get_id();
}

Tk::~Tk() {
  {
    // Under the lock, a poster on another thread has either finished queueing or will now see
    // alive false and drop its item.
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->alive = false;
    mailbox_->texts.clear();
    mailbox_->tasks.clear();
  }
  // Tcl's timer handlers are deleted before the records they point to.
  for (auto& [id, timer] : timers_) Tcl_DeleteTimerHandler(timer->token);
  timers_.clear();
  if (x_errors_) Tk_DeleteErrorHandler(static_cast<Tk_ErrorHandler>(x_errors_));
  if (interp_) {
    // The catch keeps a main window that is already destroyed from stopping the interpreter's
    // deletion.
    Tcl_Eval(interp_, "catch {destroy .}");
    Tcl_DeleteInterp(interp_);
    interp_ = nullptr;
  }
}

std::string Tk::eval(std::string_view script) {
  if (Tcl_EvalEx(interp_, script.data(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL) != TCL_OK)
    throw TclError(result_of(interp_));
  return result_of(interp_);
}

bool Tk::try_eval(std::string_view script, std::string* result) {
  const bool ok =
      Tcl_EvalEx(interp_, script.data(), static_cast<int>(script.size()), TCL_EVAL_GLOBAL) == TCL_OK;
  if (ok && result) *result = result_of(interp_);
  // The result is reset so a failed script's message does not linger; it is read only on success.
  Tcl_ResetResult(interp_);
  return ok;
}

std::string Tk::call(const std::vector<std::string>& words) { return eval(tcl_list(words)); }

void Tk::command(const std::string& name, std::function<void()> fn) {
  command(name, CommandFn([fn = std::move(fn)](const Args&) {
    fn();
    return std::string();
  }));
}

void Tk::command(const std::string& name, CommandFn fn) {
  auto cmd = std::make_unique<Command>(Command{name, std::move(fn)});
  // A relative name is taken in the namespace running now: made inside a message box's wait
  // (namespace ::tk), "numbra::x" would become ::tk::numbra::x, which no caller finds.
  const std::string global = name.starts_with("::") ? name : "::" + name;
  Tcl_CreateObjCommand(
      interp_, global.c_str(),
      [](ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) -> int {
        auto* c = static_cast<Command*>(data);
        Args args;
        args.reserve(objc > 0 ? objc - 1 : 0);
        for (int i = 1; i < objc; ++i) args.emplace_back(Tcl_GetString(objv[i]));
        std::string out;
        // The arguments are the words after the command name. The result is set only on TCL_OK; on
        // TCL_BREAK the interpreter result is left as it is.
        const int code = guarded(c->name, [&] { out = c->fn(args); });
        if (code == TCL_OK) Tcl_SetObjResult(interp, Tcl_NewStringObj(out.data(), static_cast<int>(out.size())));
        return code;
      },
      cmd.get(), nullptr);
  commands_.push_back(std::move(cmd));
}

std::string Tk::get_var(const std::string& name) const {
  const char* v = Tcl_GetVar(interp_, name.c_str(), TCL_GLOBAL_ONLY);
  // An unset variable reads as an empty string.
  return v ? v : "";
}

void Tk::set_var(const std::string& name, std::string_view value) {
  Tcl_Obj* obj = Tcl_NewStringObj(value.data(), static_cast<int>(value.size()));
  if (!Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, obj, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
    throw TclError(result_of(interp_));
}

bool Tk::set_var_if_changed(const std::string& name, std::string_view value) {
  const char* v = Tcl_GetVar(interp_, name.c_str(), TCL_GLOBAL_ONLY);
  // An equal value is not written, so write traces on the variable do not fire for no change.
  if (v && std::string_view(v) == value) return false;
  set_var(name, value);
  return true;
}

void Tk::trace_write(const std::string& name, std::function<void()> fn) {
  auto trace = std::make_unique<Trace>(Trace{name, std::move(fn)});
  Tcl_TraceVar2(
      interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_TRACE_WRITES,
      [](ClientData data, Tcl_Interp*, const char*, const char*, int) -> char* {
        auto* t = static_cast<Trace*>(data);
        guarded(t->name, [&] { t->fn(); });
        // Returning null tells Tcl the trace succeeded; exceptions have already been absorbed by
        // guarded.
        return nullptr;
      },
      trace.get());
  traces_.push_back(std::move(trace));
}

std::uint64_t Tk::after(int ms, std::function<void()> fn) {
  // Ids only count up and are never reused, so a stale id passed to cancel finds nothing. A
  // negative delay is treated as 0.
  const std::uint64_t id = next_timer_++;
  auto timer = std::make_unique<Timer>(Timer{this, id, nullptr, std::move(fn)});
  timer->token = Tcl_CreateTimerHandler(
      ms < 0 ? 0 : ms,
      [](ClientData data) {
        auto* t = static_cast<Timer*>(data);
        Tk* owner = t->owner;
        // The record leaves the map before the callback runs, so pending() is false inside it, and
        // the callback may schedule or cancel timers freely.
        auto node = owner->timers_.extract(t->id);
        std::function<void()> fn = std::move(t->fn);
        guarded("after", [&] { fn(); });
      },
      timer.get());
  timers_.emplace(id, std::move(timer));
  return id;
}

void Tk::cancel(std::uint64_t id) {
  auto it = timers_.find(id);
  // Cancelling an id that has fired or been cancelled does nothing.
  if (it == timers_.end()) return;
  Tcl_DeleteTimerHandler(it->second->token);
  timers_.erase(it);
}

bool Tk::pending(std::uint64_t id) const { return timers_.count(id) != 0; }

void Tk::photo_put_rgb(const std::string& photo, const std::uint8_t* rgb, int width, int height) {
  Tk_PhotoHandle handle = Tk_FindPhoto(interp_, photo.c_str());
  if (!handle) throw TclError("no photo image " + photo);
  // Resizes the photo first, then replaces all its pixels. The rows are packed RGB with a pitch of
  // width×3, and offset[3] -1 means there is no alpha.
  if (Tk_PhotoSetSize(interp_, handle, width, height) != TCL_OK) throw TclError(result_of(interp_));
  Tk_PhotoImageBlock block{};
  block.pixelPtr = const_cast<unsigned char*>(rgb);
  block.width = width;
  block.height = height;
  block.pitch = width * 3;
  block.pixelSize = 3;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  block.offset[3] = -1;
  if (Tk_PhotoPutBlock(interp_, handle, &block, 0, 0, width, height, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw TclError(result_of(interp_));
}

namespace {

// Wakes the interpreter's thread to drain the mailbox there.
template <class Box>
void alert(const std::shared_ptr<Box>& box, Tcl_ThreadId thread) {
  // Allocated with Tcl_Alloc because Tcl frees the event itself after the proc returns 1.
  auto* ev = reinterpret_cast<MailEvent*>(Tcl_Alloc(sizeof(MailEvent)));
  ev->header.proc = [](Tcl_Event* e, int) -> int {
    auto* me = reinterpret_cast<MailEvent*>(e);
    std::shared_ptr<Box> b = std::static_pointer_cast<Box>(me->box->lock());
    // The heap weak_ptr is freed on every path. A mailbox already destroyed turns the event into a
    // no-op.
    delete me->box;
    me->box = nullptr;
    if (!b) return 1;
    std::deque<std::string> texts;
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(b->mutex);
      if (!b->alive) return 1;
      // The queues are swapped out under the lock and run after it is released, so handlers can
      // post again without deadlock. Texts run before tasks.
      texts.swap(b->texts);
      tasks.swap(b->tasks);
    }
    for (const std::string& t : texts)
      if (b->handler) guarded("posted text", [&] { b->handler(t); });
    for (const std::function<void()>& task : tasks) guarded("posted task", task);
    return 1;
  };
  ev->header.nextPtr = nullptr;
  // Each post queues its own event; a later event that finds the queues already drained does
  // nothing.
  ev->box = new std::weak_ptr<void>(std::static_pointer_cast<void>(box));
  Tcl_ThreadQueueEvent(thread, &ev->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(thread);
}

}  // namespace

std::function<void(std::string)> Tk::poster() {
  std::weak_ptr<Mailbox> weak = mailbox_;
  // Only a weak reference is captured, so a poster may outlive the Tk object; it then drops its
  // text.
  return [weak](std::string text) {
    std::shared_ptr<Mailbox> box = weak.lock();
    if (!box) return;
    Tcl_ThreadId thread;
    {
      std::lock_guard lock(box->mutex);
      if (!box->alive) return;
      box->texts.push_back(std::move(text));
      thread = box->thread;
    }
    alert(box, thread);
  };
}

std::function<void(std::function<void()>)> Tk::task_poster() {
  std::weak_ptr<Mailbox> weak = mailbox_;
  return [weak](std::function<void()> task) {
    std::shared_ptr<Mailbox> box = weak.lock();
    if (!box) return;
    Tcl_ThreadId thread;
    {
      std::lock_guard lock(box->mutex);
      if (!box->alive) return;
      box->tasks.push_back(std::move(task));
      thread = box->thread;
    }
    alert(box, thread);
  };
}

void Tk::on_posted(std::function<void(const std::string&)> fn) { mailbox_->handler = std::move(fn); }

// Compares with the thread that constructed this Tk object.
bool Tk::on_own_thread() const { return std::this_thread::get_id() == mailbox_->owner_thread; }

}  // namespace numbra::gui
