#include "numbra/app/autosave.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "numbra/config/config.h"
#include "numbra/score/parser.h"
#include "numbra/support/json.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/text.h"

namespace numbra::app {

namespace fs = std::filesystem;

namespace {

bool regular_file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_nonblank_text(const Json& v) {
  return v.is_string() && !text::strip(v.get_ref<const std::string&>()).empty();
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// "007" -> "7"; the text holds ASCII digits only.
std::string decimal_form(const std::string& digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

std::string entry_bpm_text(const Json& v) {
  if (v.is_number_integer()) return text_form(v);
  if (v.is_string()) {
    const std::string s = text::strip(v.get_ref<const std::string&>());
    if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return decimal_form(s);
  }
  return "";
}

// The member's text form when it is truthy, else the fallback.
std::string text_or(const Json& item, const char* key, const char* fallback) {
  const Json& v = member(item, key);
  return truthy(v) ? text_form(v) : fallback;
}

}  // namespace

namespace {

std::optional<Json> load_draft_at(const fs::path& p) {
  try {
    if (!regular_file_exists(p)) return std::nullopt;
    const std::optional<std::string> bytes = files::read_bytes(p);
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    // A byte-order mark is no JSON text.
    if (text::starts_with(*bytes, "\xEF\xBB\xBF")) return std::nullopt;
    Json draft = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (draft.is_discarded() || !draft.is_object()) return std::nullopt;
    const Json& docs = member(draft, "documents");
    if (docs.is_array() && !docs.empty()) {
      for (const Json& entry : docs) {
        if (entry.is_object() && is_nonblank_text(member(entry, "body"))) return draft;
      }
      return std::nullopt;
    }
    if (is_nonblank_text(member(draft, "body"))) return draft;
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The JSON text read as far as it goes: every value that was whole where the text breaks
// off (a draft cut short, a stray byte) stays in its container, and the entries of the
// "documents" list that were closed before the break are counted.
class PartialReader : public nlohmann::json_sax<Json> {
 public:
  Json root;
  bool broken = false;
  std::size_t closed_entries = 0;  // of "documents", when the text broke off inside it

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    if (stack_.size() == 3 && stack_[1] == documents_) ++closed_entries;
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    const bool is_documents = stack_.size() == 1 && key_ == "documents";
    if (!open(Json::array())) return false;
    if (is_documents) documents_ = stack_.back();
    return true;
  }
  bool end_array() override {
    if (stack_.back() == documents_) documents_ = nullptr;  // whole: nothing was cut off in it
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    broken = true;
    return false;
  }
  bool inside_documents() const { return documents_ && stack_.size() >= 2 && stack_[1] == documents_; }

 private:
  // The parent is not touched again until a value put into it is whole, so the pointer to
  // it stays good.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  std::vector<Json*> stack_;
  std::string key_;
  Json* documents_ = nullptr;
};

bool readable_entry(const Json& entry) { return entry.is_object() && member(entry, "body").is_string(); }

// A draft file that does not read as a draft: cut short, not JSON, or of the wrong shape
// (no object, a "documents" that is no list or holds no document at all). Absent when it
// reads; else the readable part as a draft of its own (no entries when nothing could be read).
std::optional<Json> salvage_draft(const std::string& bytes) {
  PartialReader reader;
  try {
    Json::sax_parse(bytes, &reader);
  } catch (const std::exception&) {
    reader.broken = true;
  }
  const Json& top = reader.root;
  const Json& docs = top.is_object() ? member(top, "documents") : top;
  // The reader passes over a byte-order mark; a draft with one reads as no draft.
  bool damaged = reader.broken || !top.is_object() || text::starts_with(bytes, "\xEF\xBB\xBF");
  if (!damaged) {
    if (docs.is_null()) {
      damaged = !member(top, "body").is_string();  // the older single-document form
    } else {
      // Entries that are no documents are passed over when restoring, as long as some are.
      damaged = !docs.is_array() || (!docs.empty() && std::none_of(docs.begin(), docs.end(), readable_entry));
    }
  }
  if (!damaged) return std::nullopt;
  Json out = Json::object();
  out["version"] = DRAFT_VERSION;
  const Json& at = top.is_object() ? member(top, "saved_at") : top;
  if (at.is_string()) out["saved_at"] = at;
  out["active_index"] = 0;
  out["documents"] = Json::array();
  if (top.is_object() && docs.is_array()) {
    // An entry the text broke off in is not taken, whatever of it was read.
    const std::size_t whole = reader.broken && reader.inside_documents() ? reader.closed_entries : docs.size();
    const long long wanted = draft_active_index(top);
    for (std::size_t i = 0; i < whole && i < docs.size(); ++i) {
      if (!readable_entry(docs[i])) continue;
      if (static_cast<long long>(i) == wanted) out["active_index"] = out["documents"].size();
      out["documents"].push_back(docs[i]);
    }
  }
  return out;
}

bool write_draft_at(const Json& draft, const fs::path& p) {
  try {
    return write_state_file(p, json::dumps(draft));
  } catch (const std::exception&) {
    return false;
  }
}

void clear_draft_at(const fs::path& p) {
  try {
    fs::path tmp = p;
    tmp += ".tmp";
    for (const fs::path& f : {p, tmp}) {
      std::error_code ec;
      if (regular_file_exists(f)) fs::remove(f, ec);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

namespace {

// Each running window keeps its documents in a draft file of its own in the autosave
// folder: "draft.json", else "draft-2.json", "draft-3.json" and so on, each claimed by a lock
// on "<draft>.lock" that the system lets go of when the process ends, however it ends. A
// draft whose lock nobody holds is an orphan, left by a crash or an exit with unsaved work:
// the next start that looks for a draft takes it over (and those that fit beside it), offers
// them as one and goes on writing the first one. A live window's draft is never read,
// written or deleted by another.
struct Slot {
  int number = 0;  // 0: none
  int lock_fd = -1;
};

struct FolderClaim {
  Slot own;
  std::vector<Slot> adopted;  // orphans offered with the own draft, deleted at its next write
  std::vector<DraftDamage> damaged;  // set aside since the last load_draft asked
};

struct Claims {
  std::mutex mu;
  pid_t pid = 0;  // a child made by fork shares the locks but owns none of them
  std::map<std::string, FolderClaim> folders;
};

Claims& claims() {
  static auto* c = new Claims;
  return *c;
}

constexpr int MAX_SLOTS = 256;

fs::path slot_path(const fs::path& dir, int n) {
  return dir / (n == 1 ? std::string(AUTOSAVE_NAME) : fmt::format("draft-{}.json", n));
}

void release(Slot& slot) {
  if (slot.lock_fd >= 0) ::close(slot.lock_fd);
  slot = Slot{};
}

// The slot locked for this process; absent while another process holds it. A lock file
// that cannot be made (a read-only folder) locks nothing: no draft can be changed there.
std::optional<Slot> lock_slot(const fs::path& dir, int n) {
  fs::path lock = slot_path(dir, n);
  lock += ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Slot{n, -1};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Slot{n, fd};
  const int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) return std::nullopt;
  return Slot{n, -1};
}

FolderClaim& claim_of(const fs::path& dir) {
  Claims& c = claims();
  if (c.pid != ::getpid()) {
    for (auto& [folder, claim] : c.folders) {
      release(claim.own);
      for (Slot& s : claim.adopted) release(s);
    }
    c.folders.clear();
    c.pid = ::getpid();
  }
  return c.folders[dir.string()];
}

// A free slot: no draft in it and nobody holding it.
void claim_free_slot(const fs::path& dir, FolderClaim& claim) {
  if (claim.own.number != 0) return;
  std::error_code ec;
  for (int n = 1; n <= MAX_SLOTS; ++n) {
    if (fs::exists(slot_path(dir, n), ec)) continue;
    if (std::optional<Slot> slot = lock_slot(dir, n)) {
      if (!fs::exists(slot_path(dir, n), ec)) {
        claim.own = *slot;
        return;
      }
      release(*slot);
    }
  }
  claim.own = Slot{1, -1};  // every slot taken: share the first, as a single instance would
}

int entry_count(const Json& draft) {
  const Json& docs = member(draft, "documents");
  return docs.is_array() ? static_cast<int>(docs.size()) : 0;
}

// A damaged draft in a slot this process holds goes aside under a ".bad" name of its own;
// what could be read of it takes its place as a whole draft.
void set_aside_if_damaged(const fs::path& dir, int n, FolderClaim& claim) {
  const fs::path p = slot_path(dir, n);
  if (!regular_file_exists(p)) return;
  const std::optional<std::string> bytes = files::read_bytes(p);
  if (!bytes) return;
  const std::optional<Json> salvaged = salvage_draft(*bytes);
  if (!salvaged) return;
  const fs::path bad = keep_aside(p);
  if (bad.empty()) return;  // left as it is: it is overwritten only by a later write
  const std::size_t readable = (*salvaged)["documents"].size();
  // Said on the window's status line; the log keeps where it went.
  logger()->info("草稿文件已损坏，原文件已另存为 {}；能读出 {} 份", bad.string(), readable);
  if (readable > 0 && !write_draft_at(*salvaged, p)) {
    claim.damaged.push_back(DraftDamage{bad.string(), 0});
    return;
  }
  claim.damaged.push_back(DraftDamage{bad.string(), static_cast<int>(readable)});
}

// Takes over the orphaned drafts of the folder while this process has no draft of its own:
// the first becomes its own, every further one in the multi-document form joins it, so that
// the offer names all there is (what a window cannot open is set aside, never dropped).
void adopt_orphans(const fs::path& dir, FolderClaim& claim) {
  std::error_code ec;
  if (claim.own.number != 0 && fs::exists(slot_path(dir, claim.own.number), ec)) return;
  bool merging = true;
  for (int n = 1; n <= MAX_SLOTS; ++n) {
    if (n == claim.own.number || !fs::exists(slot_path(dir, n), ec)) continue;
    const bool taken = std::any_of(claim.adopted.begin(), claim.adopted.end(), [&](const Slot& s) { return s.number == n; });
    if (taken) continue;
    std::optional<Slot> slot = lock_slot(dir, n);
    if (!slot) continue;  // a live window's
    if (slot->lock_fd >= 0) set_aside_if_damaged(dir, n, claim);
    const std::optional<Json> draft = load_draft_at(slot_path(dir, n));
    const bool own_has_draft = claim.own.number != 0 && fs::exists(slot_path(dir, claim.own.number), ec);
    if (!own_has_draft) {
      // Even a draft that offers nothing: the next write replaces it, as it always did.
      release(claim.own);
      claim.own = *slot;
      merging = draft && entry_count(*draft) > 0;
      continue;
    }
    const int count = draft ? entry_count(*draft) : 0;
    if (merging && count > 0) {
      claim.adopted.push_back(*slot);
    } else {
      release(*slot);
    }
  }
}

}  // namespace

std::optional<Json> load_draft(const std::optional<std::string>& path) { return load_draft(path, nullptr); }

std::optional<Json> load_draft(const std::optional<std::string>& path, std::vector<DraftDamage>* damaged) {
  if (path) return load_draft_at(*path);
  try {
    const fs::path dir = numbra::autosave_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    std::lock_guard lock(claims().mu);
    FolderClaim& claim = claim_of(dir);
    adopt_orphans(dir, claim);
    if (damaged) damaged->insert(damaged->end(), claim.damaged.begin(), claim.damaged.end());
    claim.damaged.clear();
    claim_free_slot(dir, claim);
    std::optional<Json> draft = load_draft_at(slot_path(dir, claim.own.number));
    for (const Slot& s : claim.adopted) {
      std::optional<Json> more = load_draft_at(slot_path(dir, s.number));
      if (!more || entry_count(*more) == 0) continue;
      if (!draft) {
        draft = std::move(more);
        continue;
      }
      if (entry_count(*draft) == 0) continue;  // the older single-document form stays alone
      // Each entry keeps the time of the draft it came from, so the question can name both.
      for (Json* d : {&*draft, &*more}) {
        const Json& own = member(*d, "saved_at");
        if (!own.is_string()) continue;
        for (Json& entry : (*d)["documents"])
          if (entry.is_object() && !entry.contains("saved_at")) entry["saved_at"] = own;
      }
      for (const Json& entry : (*more)["documents"]) (*draft)["documents"].push_back(entry);
      const Json& at = member(*more, "saved_at");
      if (at.is_string() && (!member(*draft, "saved_at").is_string() ||
                             at.get<std::string>() > (*draft)["saved_at"].get<std::string>()))
        (*draft)["saved_at"] = at;
    }
    return draft;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool write_draft(const Json& draft, const std::optional<std::string>& path) {
  if (path) return write_draft_at(draft, *path);
  try {
    const fs::path dir = numbra::autosave_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::lock_guard lock(claims().mu);
    FolderClaim& claim = claim_of(dir);
    claim_free_slot(dir, claim);
    if (!write_draft_at(draft, slot_path(dir, claim.own.number))) return false;
    // The own draft now holds what the window restored from the orphans.
    for (Slot& s : claim.adopted) {
      clear_draft_at(slot_path(dir, s.number));
      release(s);
    }
    claim.adopted.clear();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void clear_draft(const std::optional<std::string>& path) {
  if (path) return clear_draft_at(*path);
  try {
    const fs::path dir = numbra::autosave_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;
    std::lock_guard lock(claims().mu);
    FolderClaim& claim = claim_of(dir);
    claim_free_slot(dir, claim);
    clear_draft_at(slot_path(dir, claim.own.number));
    for (Slot& s : claim.adopted) {
      clear_draft_at(slot_path(dir, s.number));
      release(s);
    }
    claim.adopted.clear();
  } catch (const std::exception&) {
  }
}

namespace {

// Lets go of the drafts taken over, unchanged, for a later start; the process writes its
// own draft into a free file from now on.
void let_go(const fs::path& dir, FolderClaim& claim) {
  std::error_code ec;
  if (claim.own.number != 0 && fs::exists(slot_path(dir, claim.own.number), ec)) release(claim.own);
  for (Slot& s : claim.adopted) release(s);
  claim.adopted.clear();
}

}  // namespace

void keep_drafts_for_later(const std::optional<std::string>& path) {
  if (path) return;
  try {
    const fs::path dir = numbra::autosave_dir();
    std::lock_guard lock(claims().mu);
    let_go(dir, claim_of(dir));
  } catch (const std::exception&) {
  }
}

bool set_aside_draft_rest(const Json& draft, std::size_t taken, const std::optional<std::string>& path) {
  const Json& docs = member(draft, "documents");
  if (path || !docs.is_array() || docs.size() <= taken) return true;
  try {
    const fs::path dir = numbra::autosave_dir();
    std::lock_guard lock(claims().mu);
    FolderClaim& claim = claim_of(dir);
    Json rest = draft;
    rest["documents"] = Json::array();
    for (std::size_t i = taken; i < docs.size(); ++i) rest["documents"].push_back(docs[i]);
    rest["active_index"] = 0;
    bool written = false;
    std::error_code ec;
    for (int n = 1; n <= MAX_SLOTS && !written; ++n) {
      if (fs::exists(slot_path(dir, n), ec)) continue;
      std::optional<Slot> slot = lock_slot(dir, n);
      if (!slot) continue;
      // Unheld once written: the next start takes it over as an orphan and offers it.
      if (slot->lock_fd >= 0 && !fs::exists(slot_path(dir, n), ec)) written = write_draft_at(rest, slot_path(dir, n));
      release(*slot);
      if (!written) break;
    }
    if (!written) let_go(dir, claim);  // nothing is lost: every draft stays as it was
    return written;
  } catch (const std::exception&) {
    return false;
  }
}

DocumentPtr document_from_draft_item(const Json& item, bool dirty) {
  auto doc = std::make_shared<ScoreDocument>();
  doc->title = text_or(item, "title", "未命名");
  doc->key = text_or(item, "key", "");
  doc->time_signature = text_or(item, "time_signature", "");
  doc->body = text_or(item, "body", "");
  doc->bpm = entry_bpm_text(member(item, "bpm"));
  const Json& src = member(item, "source_file");
  if (src.is_string() && !src.get_ref<const std::string&>().empty() &&
      regular_file_exists(src.get_ref<const std::string&>()))
    doc->source_file = src.get<std::string>();
  if (!dirty) doc->mark_clean();
  return doc;
}

Json build_draft_doc_payload(const ScoreDocument& doc) {
  Json bpm = nullptr;
  try {
    if (const std::optional<int> v = normalize_bpm(doc.bpm)) bpm = *v;
  } catch (const ValueError&) {
  }
  Json entry = Json::object();
  entry["title"] = doc.title;
  entry["key"] = doc.key;
  entry["time_signature"] = doc.time_signature;
  entry["bpm"] = bpm;
  entry["body"] = doc.body;
  entry["source_file"] = json::or_null(doc.source_file);
  entry["dirty"] = doc.is_dirty();
  return entry;
}

Json build_draft_payload(const std::vector<DocumentPtr>& docs, long long active_index,
                         const std::optional<std::string>& saved_at) {
  Json draft = Json::object();
  draft["version"] = DRAFT_VERSION;
  draft["saved_at"] = saved_at ? *saved_at : local_time_text();
  draft["active_index"] = active_index;
  Json entries = Json::array();
  for (const auto& d : docs) entries.push_back(build_draft_doc_payload(*d));
  draft["documents"] = std::move(entries);
  return draft;
}

DraftWriteResult maybe_write_draft(const std::vector<DocumentPtr>& docs, long long active_index,
                                   const DraftWriteOptions& o) {
  const DraftWriteResult unchanged{true, o.last_snap};
  const bool any_dirty =
      std::any_of(docs.begin(), docs.end(), [](const DocumentPtr& d) { return d->is_dirty(); });
  if (!o.force && !any_dirty) return unchanged;
  const bool all_blank = std::all_of(docs.begin(), docs.end(), [](const DocumentPtr& d) {
    return text::strip(d->body).empty();
  });
  if (all_blank) {
    if (!o.force) return unchanged;
    // Nothing worth keeping: an older draft on disk would be offered again at the next start.
    clear_draft(o.path);
    return {true, std::nullopt};
  }
  SessionSnapshots snaps;
  snaps.reserve(docs.size());
  for (const auto& d : docs) snaps.push_back(d->snapshot());
  if (!o.force && o.last_snap && *o.last_snap == snaps) return unchanged;
  if (!write_draft(build_draft_payload(docs, active_index), o.path)) return {false, o.last_snap};
  return {true, std::move(snaps)};
}

long long draft_active_index(const Json& draft) {
  const Json& v = member(draft, "active_index");
  if (v.is_number_integer()) {
    if (v.is_number_unsigned())
      return static_cast<long long>(std::min<unsigned long long>(
          v.get<unsigned long long>(), std::numeric_limits<long long>::max()));
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::floor(d)) return 0;
    if (d >= 9.0e18) return std::numeric_limits<long long>::max();
    if (d <= -9.0e18) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    std::string s = text::strip(v.get_ref<const std::string&>());
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.erase(0, 1);
    }
    if (s.empty() || s.size() > 18 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 0;
    const long long n = std::stoll(s);
    return negative ? -n : n;
  }
  return 0;
}

RestoredSession restore_draft_session(const Json& draft, const DraftRestoreOptions& o) {
  RestoredSession out;
  const Json& entries = member(draft, "documents");
  if (!entries.is_array()) return out;
  const long long wanted = draft_active_index(draft);
  std::optional<int> wanted_tab;
  const long long limit = std::min<long long>(std::max(o.max_entries, 0), entries.size());
  for (long long i = 0; i < limit; ++i) {
    const Json& entry = entries[static_cast<std::size_t>(i)];
    if (!entry.is_object() || !member(entry, "body").is_string()) continue;
    const Json& flag = member(entry, "dirty");
    const bool dirty = o.dirty ? *o.dirty : (flag.is_null() ? true : truthy(flag));
    if (i == wanted) wanted_tab = static_cast<int>(out.documents.size());
    out.documents.push_back(document_from_draft_item(entry, dirty));
  }
  if (out.documents.empty()) return out;
  if (wanted_tab) {
    out.active_index = *wanted_tab;
  } else if (o.first_when_missing) {
    out.active_index = 0;
  } else {
    const long long last = static_cast<long long>(out.documents.size()) - 1;
    out.active_index = static_cast<int>(std::clamp(wanted, 0LL, last));
  }
  return out;
}

}  // namespace numbra::app
