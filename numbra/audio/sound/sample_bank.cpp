/*
 * Finds harmonica recordings for a kind and key, or for the nearest pitch, under a root folder,
 * and loads them ready to play. Each query reads the root's manifest.json and merges the kind's
 * file table with that of the kind its "bank" field names. It then resolves the chosen entry to a
 * WAV path, decodes the 16-bit PCM, and derives loop points. One mutex guards three process-wide
 * caches: manifests by root string, decoded PCM by absolute path, and nearest-pitch results by
 * (root, kind, midi). The lock is held only to probe and to store, so loading runs unlocked, and
 * reset_cache empties all three caches.
 */
#include "numbra/audio/sound/sample_bank.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "numbra/audio/io/decode.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/format.h"
#include "numbra/support/text.h"

namespace numbra::audio {

namespace fs = std::filesystem;

namespace {

// All three maps are guarded by mu. nearest also stores empty results, so a failed nearest-pitch
// search is not repeated until reset_cache.
struct Caches {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Json>> manifests;
  std::map<std::string, std::shared_ptr<const Pcm>> pcm;
  std::map<std::tuple<std::string, std::string, int>, std::optional<SampleRecording>> nearest;
};

// Never destroyed: late threads (pad warm-up, score synthesis) may still ask.
Caches& caches() {
  static Caches* c = new Caches;
  return *c;
}

// An absent or empty root selects default_root(). The returned path's string is also the cache
// key, so one folder spelled two ways gets two cache entries.
fs::path resolve_root(const std::optional<fs::path>& root) {
  if (!root || root->empty()) return default_root();
  return *root;
}

// A missing file, a parse failure or a non-object top level all yield an empty object. That empty
// manifest is cached like any other, so a manifest written later is seen only after reset_cache.
std::shared_ptr<const Json> read_manifest(const fs::path& root) {
  const std::string key = root.string();
  {
    std::lock_guard lock(caches().mu);
    auto it = caches().manifests.find(key);
    if (it != caches().manifests.end()) return it->second;
  }
  Json manifest = Json::object();
  if (auto bytes = files::read_bytes(root / "manifest.json")) {
    try {
      Json parsed = Json::parse(*bytes);
      if (parsed.is_object()) manifest = std::move(parsed);
    } catch (...) {
      // unreadable manifest: no instruments
    }
  }
  auto shared = std::make_shared<const Json>(std::move(manifest));
  // Two threads that miss together both parse the file; the later store replaces the earlier one,
  // and each caller still gets a complete manifest.
  std::lock_guard lock(caches().mu);
  caches().manifests[key] = shared;
  return shared;
}

using FileTable = std::vector<std::pair<std::string, Json>>;

// files keeps the JSON object's iteration order, and lookup_nearest_midi uses that order as its
// last tie-break.
struct KindTable {
  Json object = Json::object();  // the merged kind object
  FileTable files;
};

// The pointer refers into the manifest, so it stays valid only while the caller holds the
// manifest's shared_ptr.
const Json* kind_object(const Json& manifest, std::string_view kind) {
  auto inst = manifest.find("instruments");
  if (inst == manifest.end() || !inst->is_object()) return nullptr;
  auto it = inst->find(std::string(kind));
  if (it == inst->end() || !it->is_object()) return nullptr;
  return &*it;
}

FileTable files_of(const Json* obj) {
  FileTable out;
  if (!obj) return out;
  auto f = obj->find("files");
  if (f == obj->end() || !f->is_object()) return out;
  for (auto it = f->begin(); it != f->end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

// Only one level is followed: the base kind's own "bank" field is ignored. Example: chromatic with
// bank "diatonic", diatonic files {1, 2}, chromatic files {2, #4} gives {1 from diatonic, 2 from
// chromatic, #4}.
KindTable merged_table(const Json& manifest, std::string_view kind) {
  KindTable t;
  const Json* own = kind_object(manifest, kind);
  std::string bank;
  if (own) {
    auto b = own->find("bank");
    if (b != own->end() && b->is_string()) bank = b->get<std::string>();
  }
  // A bank naming the kind itself counts as no bank, so the kind is never merged with itself.
  if (bank.empty() || bank == kind) {
    if (own) t.object = *own;
    t.files = files_of(own);
    return t;
  }
  // When the named base is missing, only the kind's own fields and files remain.
  const Json* base = kind_object(manifest, bank);
  if (base) t.object = *base;
  if (own)
    for (auto it = own->begin(); it != own->end(); ++it)
      if (it.key() != "files") t.object[it.key()] = it.value();
  t.files = files_of(base);
  for (auto& item : files_of(own)) {
    const std::string& key = item.first;
    auto hit = std::find_if(t.files.begin(), t.files.end(), [&](const auto& p) { return p.first == key; });
    if (hit != t.files.end())
      hit->second = item.second;
    else
      t.files.push_back(item);
  }
  return t;
}

// Linear search returning the first match; null when the key is absent.
const Json* find_entry(const FileTable& table, const std::string& key) {
  for (const auto& [k, v] : table)
    if (k == key) return &v;
  return nullptr;
}

// Callers treat a blank value as if the field were absent.
bool is_blank_value(const Json& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

// A number or a numeric text, as a double; absent for anything else.
std::optional<double> number_of(const Json& v) {
  // Surrounding blanks are stripped and any trailing text rejects the value: "60 " gives 60.0,
  // "60ms" gives nothing.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string s = text::strip(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    if (end && *end == '\0') return d;
  }
  return std::nullopt;
}

std::optional<int> key_midi_or_none(std::string_view key) {
  try {
    return key_midi(key);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// An explicit "midi" wins, truncated toward zero (71.9 becomes 71). Otherwise the pitch comes from
// the key; a key that does not parse falls back to ANCHOR_MIDI.
int entry_midi(const Json& entry, const std::string& key) {
  auto m = entry.find("midi");
  if (m != entry.end() && !is_blank_value(*m))
    if (auto v = number_of(*m)) return static_cast<int>(std::trunc(*v));
  return key_midi_or_none(key).value_or(ANCHOR_MIDI);
}

// The default path is "<kind>/<key>.wav" under root. A relative path is split on both '/' and '\'
// and empty segments are dropped, so "a//b\c.wav" becomes root/a/b/c.wav. An absolute path is
// returned unchanged.
fs::path entry_path(const fs::path& root, std::string_view kind, const std::string& key, const Json& entry) {
  std::string rel;
  auto p = entry.find("path");
  if (p != entry.end() && p->is_string()) rel = p->get<std::string>();
  if (rel.empty()) rel = std::string(kind) + "/" + key + ".wav";
  fs::path given(rel);
  if (given.is_absolute()) return given;
  fs::path out = root;
  std::string part;
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) out /= part;
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) out /= part;
  return out;
}

// Returns nothing for a non-object entry, a missing file, a decode failure or an empty recording.
// Decode failures are swallowed here, not thrown.
std::optional<SampleRecording> build_info(const fs::path& root, std::string_view kind, const std::string& key,
                                     const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  fs::path path = entry_path(root, kind, key, entry);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::shared_ptr<const Pcm> pcm;
  try {
    pcm = load_pcm(path);
  } catch (...) {
    return std::nullopt;
  }
  if (!pcm || pcm->samples.empty()) return std::nullopt;
  SampleRecording info;
  info.key = key;
  info.path = fs::absolute(path, ec).string();
  info.midi = entry_midi(entry, key);
  // Aliasing constructor: samples points at pcm->samples but shares ownership of the whole Pcm,
  // which keeps the cached decode alive even after reset_cache.
  info.samples = std::shared_ptr<const std::vector<float>>(pcm, &pcm->samples);
  info.sample_rate = pcm->sample_rate;
  const long count = static_cast<long>(pcm->samples.size());
  const double rate = pcm->sample_rate;
  double start_ms = DEFAULT_LOOP_START_MS;
  // A zero or non-numeric loop_start_ms keeps the 60 ms default.
  if (auto v = entry.find("loop_start_ms"); v != entry.end() && !is_blank_value(*v))
    if (auto n = number_of(*v); n && *n != 0) start_ms = *n;
  // Example at 44100 Hz with 100000 samples and no loop fields: start = round(60 * 44100 / 1000) =
  // 2646, end = floor(80000.0) = 80000.
  long loop_start = static_cast<long>(fmtx::round_half_even_int(start_ms * rate / 1000.0));
  long loop_end = static_cast<long>(std::floor(0.8 * static_cast<double>(count)));
  // loop_end_ms counts only when positive; otherwise the end stays at 80% of the recording.
  if (auto v = entry.find("loop_end_ms"); v != entry.end() && !is_blank_value(*v))
    if (auto n = number_of(*v); n && *n > 0) loop_end = static_cast<long>(fmtx::round_half_even_int(*n * rate / 1000.0));
  // The start is kept within [0, count-2] and the end within [start+1, count], so end > start for
  // any non-empty recording. A one-sample recording gives start 0, end 1.
  loop_start = std::clamp(loop_start, 0L, std::max(0L, count - 2));
  loop_end = std::clamp(loop_end, loop_start + 1, std::max(loop_start + 1, count));
  info.loop_start = loop_start;
  info.loop_end = loop_end;
  return info;
}

// Little-endian reads with no bounds check. Callers must ensure at+3 (or at+1 for le16) is inside
// b; parse_wav does so through its loop condition and its avail checks.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// An unreadable file raises OSError; malformed contents raise ValueError from parse_wav.
Pcm read_wav(const fs::path& path) {
  auto bytes = files::read_bytes(path);
  if (!bytes) throw OSError("无法读取文件：" + path.string());
  return detail::parse_wav(*bytes, path.string());
}

}  // namespace

// The RIFF/WAV reader of the sample bank: PCM chunks only.
Pcm detail::parse_wav(std::string_view bytes, const std::string& name) {
  // The copy gives the le helpers a std::string to index. data later points into this copy, which
  // lives until the function returns.
  const std::string b(bytes);
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    throw ValueError("不是 WAV 文件：" + name);
  std::size_t pos = 12;
  int channels = 0, rate = 0, bits = 0, tag = 0;
  const char* data = nullptr;
  std::size_t data_size = 0;
  // Each chunk is an 8-byte header plus its body. avail clips a size that runs past the buffer, so
  // a truncated data chunk yields the bytes that are present. A repeated chunk id replaces the
  // earlier one.
  while (pos + 8 <= b.size()) {
    std::string id = b.substr(pos, 4);
    std::size_t size = le32(b, pos + 4);
    std::size_t body = pos + 8;
    std::size_t avail = std::min(size, b.size() - body);
    if (id == "fmt ") {
      if (avail < 16) throw ValueError("WAV 格式块损坏：" + name);
      tag = le16(b, body);
      channels = le16(b, body + 2);
      rate = static_cast<int>(le32(b, body + 4));
      bits = le16(b, body + 14);
      if (tag == 0xFFFE && avail >= 26) tag = le16(b, body + 24);  // extensible: the sub-format
    } else if (id == "data") {
      data = b.data() + body;
      data_size = avail;
    }
    // Odd-sized chunks are followed by a pad byte, per RIFF.
    pos = body + size + (size & 1);
  }
  // The checks run in this order, so a file with no data chunk reports the missing chunk even if
  // its format is not PCM.
  if (channels <= 0 || rate <= 0 || !data) throw ValueError("WAV 缺少格式或数据块：" + name);
  if (tag != 1) throw ValueError("WAV 不是 PCM 编码：" + name);
  if (bits != 16) throw ValueError("只要 16-bit PCM：" + name);
  // A trailing partial frame is dropped. Example: stereo with 10 data bytes gives 2 frames.
  const std::size_t frames = data_size / (2u * static_cast<unsigned>(channels));
  Pcm pcm;
  pcm.sample_rate = rate;
  pcm.samples.resize(frames);
  // Averages the channels and maps int16 to [-1, 1). Stereo 32767 and 32767 gives 65534 / 65536 ≈
  // 0.99997, and 16384 with -16384 gives 0.
  const double scale = 1.0 / (channels * 32768.0);
  for (std::size_t i = 0; i < frames; ++i) {
    long sum = 0;
    for (int c = 0; c < channels; ++c) {
      std::size_t at = (i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)) * 2;
      sum += static_cast<std::int16_t>(static_cast<unsigned char>(data[at]) | static_cast<unsigned char>(data[at + 1]) << 8);
    }
    pcm.samples[i] = static_cast<float>(static_cast<double>(sum) * scale);
  }
  return pcm;
}

// Built on first call and never freed. All three kinds require the same 21 natural keys.
const std::vector<std::pair<std::string, std::vector<std::string>>>& required_keys() {
  static const auto* table = [] {
    std::vector<std::string> naturals(NATURAL_KEYS.begin(), NATURAL_KEYS.end());
    return new std::vector<std::pair<std::string, std::vector<std::string>>>{
        {"diatonic", naturals}, {"chromatic", naturals}, {"tremolo", naturals}};
  }();
  return *table;
}

// An optional leading '#' adds one semitone, the digit 1–7 picks a degree of the major scale above
// ANCHOR_MIDI, and each ' or , moves an octave. Example: "#4'" = 72 + 12 + 5 + 1 = 90; "1," = 60.
// The '#' must come before the digit.
int key_midi(std::string_view key_arg) {
  static const int semitones[] = {0, 2, 4, 5, 7, 9, 11};
  std::string key = text::strip(key_arg);
  auto bad = [&]() { return ValueError("非法音名：" + text::repr(key_arg)); };
  std::size_t i = 0;
  int sharp = 0;
  if (i < key.size() && key[i] == '#') {
    sharp = 1;
    ++i;
  }
  if (i >= key.size() || key[i] < '1' || key[i] > '7') throw bad();
  int degree = key[i] - '1';
  ++i;
  int octave = 0;
  // After the digit only marks and blanks.
  std::u32string rest = text::to_u32(std::string_view(key).substr(i));
  for (char32_t c : rest) {
    if (c == U'\'') ++octave;
    else if (c == U',') --octave;
    else if (!text::is_space(c)) throw bad();
  }
  return ANCHOR_MIDI + 12 * octave + semitones[degree] + sharp;
}

// A missing folder is still returned; bank_complete reports it as incomplete.
fs::path default_root() {
  fs::path dir = files::program_folder();
  fs::path here = dir / "assets" / "harmonica";
  std::error_code ec;
  // Programs built into a subfolder of the build tree (tests, benchmarks) share its data.
  if (!fs::is_directory(here, ec) && fs::is_directory(dir.parent_path() / "assets" / "harmonica", ec))
    return dir.parent_path() / "assets" / "harmonica";
  return here;
}

// Keyed by the absolute path string. A read that throws caches nothing, so the next call tries
// again.
std::shared_ptr<const Pcm> load_pcm(const fs::path& path) {
  std::error_code ec;
  const std::string key = fs::absolute(path, ec).string();
  {
    std::lock_guard lock(caches().mu);
    auto it = caches().pcm.find(key);
    if (it != caches().pcm.end()) return it->second;
  }
  auto pcm = std::make_shared<const Pcm>(read_wav(path));
  std::lock_guard lock(caches().mu);
  caches().pcm[key] = pcm;
  return pcm;
}

// The key is stripped, and an empty key finds nothing. Results are not cached here; repeat calls
// rely on the manifest and PCM caches.
std::optional<SampleRecording> lookup(std::string_view kind, std::string_view key_arg, int shift,
                                 const std::optional<fs::path>& root_arg) {
  std::string key = text::strip(key_arg);
  if (key.empty()) return std::nullopt;
  const fs::path root = resolve_root(root_arg);
  auto manifest = read_manifest(root);
  KindTable table = merged_table(*manifest, kind);
  const Json* entry = find_entry(table.files, key);
  // With a nonzero shift, a sharp key with no entry of its own falls back to the natural's entry.
  // The returned midi is the natural's, so callers must repitch the recording.
  if (!entry && shift != 0 && key.front() == '#') {
    key = key.substr(1);
    entry = find_entry(table.files, key);
  }
  if (!entry) return std::nullopt;
  return build_info(root, kind, key, *entry);
}

// Unlike entry_midi, an entry whose pitch comes from neither "midi" nor its key is skipped rather
// than taken as ANCHOR_MIDI.
std::optional<SampleRecording> lookup_nearest_midi(std::string_view kind, int midi, const std::optional<fs::path>& root_arg) {
  const fs::path root = resolve_root(root_arg);
  auto cache_key = std::make_tuple(root.string(), std::string(kind), midi);
  {
    std::lock_guard lock(caches().mu);
    auto it = caches().nearest.find(cache_key);
    if (it != caches().nearest.end()) return it->second;
  }
  auto manifest = read_manifest(root);
  KindTable table = merged_table(*manifest, kind);
  const std::pair<std::string, Json>* best = nullptr;
  int best_pitch = 0, best_distance = 0;
  for (const auto& item : table.files) {
    const Json& entry = item.second;
    if (!entry.is_object()) continue;
    std::optional<int> pitch;
    auto m = entry.find("midi");
    if (m != entry.end() && !is_blank_value(*m))
      if (auto v = number_of(*m)) pitch = static_cast<int>(std::trunc(*v));
    if (!pitch) pitch = key_midi_or_none(item.first);
    if (!pitch) continue;
    int distance = std::abs(*pitch - midi);
    // Nearest distance wins, and a tie goes to the higher pitch: a target of 73 with entries 72
    // and 74 picks 74. Equal pitches keep the earlier entry.
    if (!best || distance < best_distance || (distance == best_distance && *pitch > best_pitch)) {
      best = &item;
      best_pitch = *pitch;
      best_distance = distance;
    }
  }
  std::optional<SampleRecording> result;
  // Only the winning entry is loaded. If its file fails, the result is empty even when other
  // entries would load, and that empty result is cached.
  if (best) result = build_info(root, kind, best->first, best->second);
  std::lock_guard lock(caches().mu);
  caches().nearest[cache_key] = result;
  return result;
}

// Loads each entry's PCM into the cache and counts those that load. Passing the resolved root lets
// every lookup hit the same cached manifest.
int prefetch(std::string_view kind, const std::optional<fs::path>& root_arg) {
  const fs::path root = resolve_root(root_arg);
  auto manifest = read_manifest(root);
  KindTable table = merged_table(*manifest, kind);
  int count = 0;
  for (const auto& item : table.files)
    if (lookup(kind, item.first, 0, root)) ++count;
  return count;
}

// Counts required keys whose merged entry is an object; it does not check that the files exist or
// decode.
std::pair<int, int> bank_coverage(std::string_view kind, const std::optional<fs::path>& root_arg) {
  const std::vector<std::string>* need = nullptr;
  for (const auto& [k, keys] : required_keys())
    if (k == kind) need = &keys;
  if (!need) return {0, 0};
  const fs::path root = resolve_root(root_arg);
  auto manifest = read_manifest(root);
  KindTable table = merged_table(*manifest, kind);
  int have = 0;
  for (const auto& key : *need)
    if (const Json* e = find_entry(table.files, key); e && e->is_object()) ++have;
  return {have, static_cast<int>(need->size())};
}

bool bank_complete(std::string_view kind, const std::optional<fs::path>& root_arg) {
  auto [have, need] = bank_coverage(kind, root_arg);
  if (need <= 0) return false;
  std::error_code ec;
  if (!fs::is_directory(resolve_root(root_arg), ec)) return false;
  // At least 90% of the required keys are needed, and never fewer than one. Example: 21 keys gives
  // ceil(18.9) = 19. The 1e-9 keeps a product that lands a rounding hair above a whole number from
  // rounding up.
  const int threshold = std::max(1, static_cast<int>(std::ceil(need * COMPLETE_RATIO - 1e-9)));
  return have >= threshold;
}

// Returns the kind's own non-empty "bank" string, else the kind itself; it does not check that the
// named kind exists.
std::string bank_name(std::string_view kind, const std::optional<fs::path>& root_arg) {
  auto manifest = read_manifest(resolve_root(root_arg));
  if (const Json* own = kind_object(*manifest, kind)) {
    auto b = own->find("bank");
    if (b != own->end() && b->is_string() && !b->get<std::string>().empty()) return b->get<std::string>();
  }
  return std::string(kind);
}

// Shared pointers handed out earlier stay valid, and recordings keep their PCM through the
// aliasing pointer.
void reset_cache() {
  std::lock_guard lock(caches().mu);
  caches().manifests.clear();
  caches().pcm.clear();
  caches().nearest.clear();
}

}  // namespace numbra::audio
