/*
 * Turns audio into timed notes with one of two engines and reports which engines can run. The
 * in-process engine loads ONNX Runtime with dlopen, builds one model session on first use and
 * keeps it for the life of the process, then cuts the samples into overlapping windows, runs them
 * through the model in batches and stitches the frame matrices back together before
 * notes_from_hearing makes notes. The sidecar engine writes a 16-bit WAV into a temporary folder,
 * runs an external program on it and reads its JSON reply. transcribe checks the request and the
 * engine's availability before it decodes anything. Two locks are shared: one guards building the
 * session, and the other lets only one transcription use the model at a time.
 */
#include "numbra/audio/transcription/engine.h"

#include <sched.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "numbra/audio/analysis/keydetect.h"
#include "numbra/audio/io/decode.h"
#include "numbra/config/config.h"
#include "numbra/audio/transcription/ort_abi.h"
#include "numbra/support/errors.h"
#include "numbra/support/files.h"
#include "numbra/support/format.h"
#include "numbra/support/process.h"
#include "numbra/support/text.h"

namespace fs = std::filesystem;

namespace numbra::audio {

const char* const ENGINE_HINT =
    "npm install --ignore-scripts onnxruntime-node@1.30.0，再把 bin/napi-v6/linux/x64/libonnxruntime.so.1 "
    "复制到程序旁边（或直接运行 ./setup.sh build）";

// Built once and handed out by reference. Each requires_ entry pairs an install name with the data
// file that must exist. The sidecar entry has none, because its program is found by
// resolve_sidecar instead.
const std::vector<EngineSpec>& engine_specs() {
  static const std::vector<EngineSpec> specs = {
      {LIGHT, "轻量（Basic Pitch ONNX）", "inproc", {{"onnxruntime", ORT_LIBRARY}},
       "通用的复音模型，能出旋律和和弦，混合录音也可以试；ONNX Runtime 约占 13 MB。"},
      {KEYVANE, "高精度（keyvane sidecar）", "sidecar", {},
       "只针对钢琴，更准；需另外安装，机器学习运行库不进主程序。"},
  };
  return specs;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Cancelling reports the transcription phase no matter which step was running when the event was
// set.
void check_cancel(const Event* cancel) {
  if (cancel && cancel->is_set()) throw AudioCancelled(PHASE_TRANSCRIBE);
}

bool component_found(const std::string& component) { return find_data_file(component).has_value(); }

// Returns install names rather than file names, so the error text can say what to install. The
// order follows the spec's list.
std::vector<std::string> missing_requirements(const EngineSpec& spec) {
  std::vector<std::string> missing;
  for (const auto& [install, component] : spec.requires_)
    if (!component_found(component)) missing.push_back(install);
  return missing;
}

const EngineSpec* find_spec(const std::string& id) {
  for (const EngineSpec& s : engine_specs())
    if (s.id == id) return &s;
  return nullptr;
}

std::string engine_ids() {
  std::vector<std::string> ids;
  for (const EngineSpec& s : engine_specs()) ids.push_back(s.id);
  return text::join_list(ids);
}

// ---- ONNX Runtime session ---------------------------------------------------------------

struct LightSession {
  const ort::OrtApi* api = nullptr;
  ort::OrtEnv* env = nullptr;
  ort::OrtSession* session = nullptr;
  ort::OrtMemoryInfo* memory = nullptr;
};

std::mutex g_session_mutex;
LightSession* g_session = nullptr;  // created once, kept until exit

// A null status means success. Any other status is read, released and then thrown as RuntimeError,
// so callers never have to release a status themselves.
void check(const ort::OrtApi* api, ort::OrtStatus* status) {
  if (!status) return;
  std::string message = ort::fn<ort::GetErrorMessage>(api)(status);
  ort::fn<ort::ReleaseStatus>(api)(status);
  throw RuntimeError("ONNX Runtime 出错：" + message);
}

// Loaded at most once per process, under its own lock. A failure leaves api null, so the next call
// tries again. RTLD_NOW makes unresolved symbols fail here rather than during inference, and
// RTLD_LOCAL keeps the library's symbols out of the global namespace.
const ort::OrtApi* load_runtime() {
  static std::mutex lib_mutex;
  static const ort::OrtApi* api = nullptr;
  std::lock_guard lock(lib_mutex);
  if (api) return api;
  auto missing = [](const std::string& detail) {
    return AudioUnavailableError(fmt::format("缺少转谱引擎依赖：{}\n装一下：{}", "onnxruntime", ENGINE_HINT),
                                 PHASE_ENGINE, detail);
  };
  std::optional<fs::path> lib = find_data_file(ORT_LIBRARY);
  if (!lib) throw missing("");
  void* handle = dlopen(lib->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw missing(dlerror());
  // A library without the entry symbol, or one that cannot supply the requested API version,
  // counts as missing, with the path and version given in the detail.
  auto get_base = reinterpret_cast<ort::GetApiBaseFn>(dlsym(handle, ort::API_BASE_SYMBOL));
  const ort::OrtApiBase* base = get_base ? get_base() : nullptr;
  const ort::OrtApi* found = base ? base->GetApi(ort::API_VERSION) : nullptr;
  if (!found) throw missing(fmt::format("{} 不提供 ONNX Runtime API {}", lib->string(), ort::API_VERSION));
  // The handle is never closed; the cached function table points into the library.
  api = found;  // the library stays loaded for the life of the process
  return api;
}

// Each name is allocated by the runtime's default allocator, so it is copied into a std::string
// and freed right away.
std::vector<std::string> session_names(const ort::OrtApi* api, ort::OrtSession* session, bool inputs) {
  ort::OrtAllocator* alloc = nullptr;
  check(api, ort::fn<ort::GetAllocatorWithDefaultOptions>(api)(&alloc));
  size_t count = 0;
  check(api, inputs ? ort::fn<ort::SessionGetInputCount>(api)(session, &count)
                    : ort::fn<ort::SessionGetOutputCount>(api)(session, &count));
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    check(api, inputs ? ort::fn<ort::SessionGetInputName>(api)(session, i, alloc, &name)
                      : ort::fn<ort::SessionGetOutputName>(api)(session, i, alloc, &name));
    names.emplace_back(name);
    check(api, ort::fn<ort::AllocatorFree>(api)(alloc, name));
  }
  return names;
}

void require_names(const std::vector<std::string>& have, const std::vector<std::string>& want, const char* what) {
  for (const std::string& w : want)
    if (std::find(have.begin(), have.end(), w) == have.end())
      throw RuntimeError(fmt::format("转谱模型的{}不对：缺少 {}（模型里有：{}）", what, w, text::join_list(have)));
}

// The session is built under g_session_mutex, so two first calls build it only once. run_model
// calls this while it already holds the model claim. A missing model file is reported before the
// runtime library is loaded.
LightSession& light_session() {
  std::lock_guard lock(g_session_mutex);
  if (g_session) return *g_session;
  fs::path model = model_path();
  std::error_code ec;
  if (!fs::is_regular_file(model, ec))
    throw AudioUnavailableError(
        fmt::format("转谱模型文件缺失：{}\n重新安装或从发布包里恢复这个文件。", model_display_path()), PHASE_ENGINE);
  const ort::OrtApi* api = load_runtime();

  auto s = std::make_unique<LightSession>();
  s->api = api;
  ort::OrtSessionOptions* options = nullptr;
  try {
    check(api, ort::fn<ort::CreateEnv>(api)(ort::LOGGING_LEVEL_ERROR, "numbra", &s->env));
    check(api, ort::fn<ort::CreateSessionOptions>(api)(&options));
    check(api, ort_arena_enabled() ? ort::fn<ort::EnableCpuMemArena>(api)(options)
                                   : ort::fn<ort::DisableCpuMemArena>(api)(options));
    check(api, ort::fn<ort::SetIntraOpNumThreads>(api)(options, ort_intra_threads()));
    check(api, ort::fn<ort::SetInterOpNumThreads>(api)(options, 1));
    check(api, ort::fn<ort::SetSessionGraphOptimizationLevel>(api)(options, ort::GRAPH_OPT_ALL));
    // No execution provider is appended: the CPU provider is the only one.
    check(api, ort::fn<ort::CreateSession>(api)(s->env, model.c_str(), options, &s->session));
    // Session options are only needed to create the session, so they are freed now and the pointer
    // is cleared, which keeps the catch block from freeing them a second time.
    ort::fn<ort::ReleaseSessionOptions>(api)(options);
    options = nullptr;
    // run_model refers to the input and outputs by these names, so a model without them is
    // rejected here instead of failing inside Run.
    require_names(session_names(api, s->session, true), {BP_INPUT}, "输入");
    require_names(session_names(api, s->session, false), {BP_OUTPUT_NOTE, BP_OUTPUT_ONSET}, "输出");
    check(api, ort::fn<ort::CreateCpuMemoryInfo>(api)(ort::ALLOCATOR_DEVICE, ort::MEM_TYPE_DEFAULT, &s->memory));
  } catch (...) {
    // The slot stays empty, so the next transcription tries again.
    if (options) ort::fn<ort::ReleaseSessionOptions>(api)(options);
    if (s->memory) ort::fn<ort::ReleaseMemoryInfo>(api)(s->memory);
    if (s->session) ort::fn<ort::ReleaseSession>(api)(s->session);
    if (s->env) ort::fn<ort::ReleaseEnv>(api)(s->env);
    throw;
  }
  // The session is published only after every step has succeeded, so g_session is either null or
  // complete.
  g_session = s.release();
  return *g_session;
}

// Copies the kept frames of each window of one output batch into the unwrapped matrix.
void unwrap_batch(const ort::OrtApi* api, ort::OrtValue* value, std::size_t batch, std::size_t& row,
                  FrameMatrix<float>& out) {
  // The dimension status is saved in st instead of being checked at once, so the shape info is
  // always released before any error is thrown.
  ort::OrtTensorTypeAndShapeInfo* info = nullptr;
  check(api, ort::fn<ort::GetTensorTypeAndShape>(api)(value, &info));
  size_t dims_n = 0;
  ort::OrtStatus* st = ort::fn<ort::GetDimensionsCount>(api)(info, &dims_n);
  std::vector<int64_t> dims(dims_n);
  if (!st && dims_n) st = ort::fn<ort::GetDimensions>(api)(info, dims.data(), dims_n);
  ort::fn<ort::ReleaseTensorTypeAndShapeInfo>(api)(info);
  check(api, st);
  // Each output must be [batch, ANNOT_N_FRAMES, N_FREQ_BINS]. Any other shape is reported with its
  // actual dimensions.
  if (dims_n != 3 || dims[0] != static_cast<int64_t>(batch) || dims[1] != ANNOT_N_FRAMES || dims[2] != N_FREQ_BINS) {
    std::vector<std::string> shown;
    for (int64_t d : dims) shown.push_back(std::to_string(d));
    throw RuntimeError(fmt::format("转谱模型的输出形状不对：[{}]，应为 [{}, {}, {}]", text::join(shown, ", "), batch,
                                   ANNOT_N_FRAMES, N_FREQ_BINS));
  }
  void* data = nullptr;
  check(api, ort::fn<ort::GetTensorMutableData>(api)(value, &data));
  const float* f = static_cast<const float*>(data);
  // Half of the window overlap is dropped at both edges of every window. The kept middles then
  // line up end to end on the recording's frame grid. row carries on across calls, and once it
  // reaches out.rows, the frames that come from trailing padding are thrown away.
  const std::size_t half = BP_OVERLAP_FRAMES / 2;
  for (std::size_t w = 0; w < batch; ++w)
    for (std::size_t fr = half; fr < ANNOT_N_FRAMES - half && row < out.rows; ++fr, ++row)
      std::copy_n(f + (w * ANNOT_N_FRAMES + fr) * N_FREQ_BINS, N_FREQ_BINS, out.data.begin() + row * N_FREQ_BINS);
}

Transcription transcribe_light(const std::vector<float>& samples, int rate, const std::string& path,
                               const std::map<std::string, double>& options, const EngineProgress& progress,
                               const Event* cancel) {
  return notes_from_hearing(hear_light(samples, rate, progress, cancel), samples, rate, path, options, cancel);
}

// ---- keyvane sidecar --------------------------------------------------------------------

// Runs the keyvane engine, its failures to start worded as the engine's own.
process::RunResult run_engine(const std::vector<std::string>& argv, const process::RunOptions& options) {
  try {
    return process::run(argv, options);
  } catch (const process::StartError& e) {
    throw OSError(fmt::format("启动转谱引擎失败（{}）：{}", argv[0], e.what()));
  } catch (const process::SystemError& e) {
    if (e.call() == "pipe") throw OSError("建管道失败：" + system_error_text(e.errno_value()));
    if (e.call() == "fork") throw OSError("启动转谱引擎失败：" + system_error_text(e.errno_value()));
    throw;
  }
}

// Cuts by code points rather than bytes, so the tail never ends inside a multi-byte character. For
// example, 1000 characters of stderr with n = 400 keep the last 400.
std::string tail_utf8(const std::string& bytes, std::size_t n) {
  std::u32string cps = text::to_u32(bytes);
  if (cps.size() > n) cps = cps.substr(cps.size() - n);
  return text::to_utf8(cps);
}

Transcription transcribe_keyvane(const std::vector<float>& samples, int rate, const std::string& path,
                                 const fs::path& exe, const EngineProgress& progress,
                                 const Event* cancel) {
  // mkdtemp replaces the trailing XXXXXX in place with a unique name, which is why pattern is
  // passed as a mutable buffer.
  std::string pattern = (fs::temp_directory_path() / "numbra_engine_XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw OSError("建临时目录失败：" + system_error_text(errno));
  const fs::path folder = pattern;
  // The destructor runs on every way out of this function, thrown errors included, so the
  // temporary WAV, the reply and the folder are always removed.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(folder / "input.wav", ec);
      fs::remove(folder / "out.json", ec);
      fs::remove_all(folder, ec);
    }
  } cleanup{folder};

  const fs::path wav = folder / "input.wav", reply_path = folder / "out.json";
  write_wav16(wav, samples, rate);
  if (progress) progress(0.1);
  const double seconds = rate > 0 ? static_cast<double>(samples.size()) / rate : 0.0;
  // The timeout grows with the recording's length. See keyvane_timeout for its floor.
  const double timeout = keyvane_timeout(seconds);

  process::RunOptions run_options;
  run_options.timeout_seconds = timeout;
  if (cancel) run_options.cancel = [cancel] { return cancel->is_set(); };
  run_options.exit_grace_seconds = 1.0;  // a detached grandchild may keep the pipes open
  const auto t0 = Clock::now();
  const process::RunResult run = run_engine({exe.string(), wav.string(), "--json", reply_path.string()}, run_options);
  // Cancellation is checked before the timeout, and both before the exit code, because a killed
  // child's exit code says nothing about the engine.
  if (run.cancelled) throw AudioCancelled(PHASE_TRANSCRIBE);
  if (run.timed_out) throw AudioError(fmt::format("转谱引擎超时（{:.0f} 秒），已中止", timeout), PHASE_TRANSCRIBE);
  const double total = seconds_since(t0);
  if (run.exit_code != 0)
    throw AudioError(fmt::format("转谱引擎异常退出（代码 {}）", run.exit_code), PHASE_TRANSCRIBE,
                     tail_utf8(run.err, 400));

  std::optional<std::string> bytes = files::read_bytes(reply_path);
  if (!bytes) throw FileNotFoundError("转谱引擎没有写出回复文件：" + reply_path.string());
  Json reply;
  try {
    reply = Json::parse(*bytes);
  } catch (const Json::exception& e) {
    throw ValueError(std::string("回复不是 JSON：") + e.what());
  }
  // The reply supplies notes and timing; the fields set below describe this run.
  Transcription tr = read_keyvane_reply(reply, rate, samples.size());
  tr.path = path;
  tr.engine = KEYVANE;
  tr.timings["total"] = fmtx::round_to(total, 3);
  tr.raw["sidecar"] = exe.string();
  return tr;
}

double number_of(const Json& v, const char* what) {
  if (!v.is_number()) throw ValueError(fmt::format("回复里的 {} 不是数字", what));
  return v.get<double>();
}

}  // namespace

int retuned_rate(double cents, double confidence, int rate) {
  // Only a recording that is flat by at least RETUNE_MIN_CENTS, with a confident estimate, is
  // retuned; sharp recordings keep their rate. With a made-up rate of 22050 and cents = -50,
  // assuming that passes both thresholds, the result is lround(22050 × 2^(50/1200)) =
  // lround(22696.1) = 22696.
  if (cents > -RETUNE_MIN_CENTS || confidence < RETUNE_MIN_CONFIDENCE) return rate;
  // Samples read at rate x 2^(-cents/1200) and resampled to `rate` sound that many cents higher.
  return static_cast<int>(std::lround(rate * std::exp2(-cents / 1200.0)));
}

// Search order: the folder named by DATA_DIR_ENV (made absolute, and skipped if empty or if that
// fails), then the program's folder, then the install data folder if one was compiled in.
std::vector<fs::path> data_roots() {
  std::vector<fs::path> roots;
  if (const char* dir = std::getenv(DATA_DIR_ENV); dir && *dir) {
    std::error_code ec;
    const fs::path explicit_dir = fs::absolute(dir, ec);
    if (!ec) roots.push_back(explicit_dir);
  }
  roots.push_back(files::program_folder());
#ifdef NUMBRA_INSTALL_DATA_DIR
  roots.emplace_back(NUMBRA_INSTALL_DATA_DIR);
#endif
  return roots;
}

// The first root that holds the file wins, so the environment folder overrides the files next to
// the program.
std::optional<fs::path> find_data_file(const fs::path& relative) {
  std::error_code ec;
  for (const fs::path& root : data_roots())
    if (fs::is_regular_file(root / relative, ec)) return root / relative;
  return std::nullopt;
}

// If the model is found nowhere, the path next to the program is still returned. light_session
// then reports the missing file.
fs::path model_path() {
  const fs::path relative = fs::path("numbra") / "audio" / "models" / MODEL_FILE;
  if (auto found = find_data_file(relative)) return *found;
  return files::program_folder() / relative;
}

std::string model_display_path() { return (fs::path("models") / MODEL_FILE).string(); }

// Off unless set. The value is stripped and lower-cased first, so " Yes " turns the arena on,
// while "2" or an empty value do not.
bool ort_arena_enabled() {
  const char* v = std::getenv("NUMBRA_ORT_ARENA");
  if (!v) return false;
  std::string s = text::lower_ascii(text::strip(v));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

// An explicit NUMBRA_ORT_THREADS must be a whole number of at least 1, and it is capped at 64.
// Values such as "0", "4x" or "" are ignored and the automatic choice is used.
int ort_intra_threads() {
  if (const char* v = std::getenv("NUMBRA_ORT_THREADS")) {
    const std::string s = text::strip(v);
    char* end = nullptr;
    const long n = std::strtol(s.c_str(), &end, 10);
    if (!s.empty() && *end == '\0' && n >= 1) return static_cast<int>(std::min(n, 64L));
  }
  // The CPUs this process may run on, not the machine's: a process pinned to one CPU that
  // starts four threads only makes them wait for each other.
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  // If the affinity query fails, the hardware count is used, and 4 if even that is unknown. The
  // result is then limited to between 1 and 4, so 16 CPUs give 4 and an affinity of 2 gives 2.
  if (cpus <= 0) {
    const unsigned n = std::thread::hardware_concurrency();
    cpus = n == 0 ? 4 : static_cast<int>(n);
  }
  return std::max(1, std::min(4, cpus));
}

// At least two minutes, otherwise eight times the audio length: 10 s of audio gives 120 s, and 60
// s gives 480 s.
double keyvane_timeout(double seconds) { return std::max(120.0, 8.0 * seconds); }

// Writes a 44-byte header for mono 16-bit PCM in little-endian order: byte rate rate×2, block
// align 2, 16 bits per sample. The sample data follows.
void write_wav16(const fs::path& path, const std::vector<float>& samples, int rate) {
  std::string out;
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  out.reserve(44 + data_bytes);
  out += "RIFF";
  u32(36 + data_bytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(data_bytes);
  for (float s : samples) {
    // Samples are clamped to [-1, 1] and scaled by 32767, and the cast truncates toward zero: 0.5
    // becomes 16383, and -1.5 becomes -32767.
    const double c = std::clamp(static_cast<double>(s), -1.0, 1.0);
    u16(static_cast<uint16_t>(static_cast<int16_t>(c * 32767.0)));
  }
  files::write_bytes(path, out);
}


// The padded length adds half an overlap for the leading offset in fill_window and is never
// shorter than one window. count is that length divided by the hop, rounded up. Even empty input
// gets ceil(BP_WINDOW / BP_WINDOW_HOP) windows.
Windows plan_windows(std::size_t n) {
  Windows w;
  w.n_samples = n;
  w.padded = std::max<std::size_t>(n + BP_OVERLAP_SAMPLES / 2, BP_WINDOW);
  w.count = (w.padded + BP_WINDOW_HOP - 1) / BP_WINDOW_HOP;
  return w;
}

void fill_window(const std::vector<float>& samples, std::size_t k, float* dst) {
  // Window k begins half an overlap before k×hop, so the first window starts with that many zeros.
  // Indices outside the samples read as silence.
  const long long offset = static_cast<long long>(k) * BP_WINDOW_HOP - BP_OVERLAP_SAMPLES / 2;
  const long long n = static_cast<long long>(samples.size());
  for (long long j = 0; j < BP_WINDOW; ++j) {
    const long long idx = offset + j;
    dst[j] = (idx >= 0 && idx < n) ? samples[static_cast<std::size_t>(idx)] : 0.0f;
  }
}

// Integer division, so a fractional last frame is dropped. This row count bounds what unwrap_batch
// keeps.
std::size_t unwrapped_frames(std::size_t n) { return n * BP_FPS / BP_SAMPLE_RATE; }

namespace {

// The one model session serves one transcription at a time, whoever asks (two windows, the
// command line, a dialog whose 0.5 s wait ran out). A waiting run still honours its cancel.
std::timed_mutex g_model_use;

// Waits in 50 ms slices so that a run queued behind another one still notices its cancel event and
// throws AudioCancelled.
std::unique_lock<std::timed_mutex> claim_model(const Event* cancel) {
  std::unique_lock lock(g_model_use, std::defer_lock);
  while (!lock.try_lock_for(std::chrono::milliseconds(50))) check_cancel(cancel);
  return lock;
}

}  // namespace

ModelOutput run_model(const std::vector<float>& samples, const EngineProgress& progress,
                      const Event* cancel) {
  const Windows plan = plan_windows(samples.size());
  // The claim is taken before the session is looked up, so a run waiting for the model can still
  // be cancelled while the first run is building the session.
  const auto claim = claim_model(cancel);
  LightSession& s = light_session();
  const ort::OrtApi* api = s.api;
  ModelOutput out;
  const std::size_t frames = unwrapped_frames(samples.size());
  out.note = FrameMatrix<float>(frames, N_FREQ_BINS);
  out.onset = FrameMatrix<float>(frames, N_FREQ_BINS);
  // One buffer is reused for every batch. The input tensor points at this memory instead of
  // holding a copy, so the buffer must stay unchanged until the tensor is released after Run.
  std::vector<float> batch(static_cast<std::size_t>(BP_BATCH) * BP_WINDOW);
  const char* input_names[] = {BP_INPUT};
  const char* output_names[] = {BP_OUTPUT_NOTE, BP_OUTPUT_ONSET};
  std::size_t note_row = 0, onset_row = 0;
  for (std::size_t first = 0; first < plan.count; first += BP_BATCH) {
    check_cancel(cancel);
    // Progress goes from 0.05 toward 0.9 by the share of windows already sent to the model.
    if (progress) progress(0.05 + 0.85 * static_cast<double>(first) / std::max<std::size_t>(1, plan.count));
    // The last batch can be shorter than BP_BATCH, and the tensor shape uses the real count.
    const std::size_t b = std::min<std::size_t>(BP_BATCH, plan.count - first);
    for (std::size_t w = 0; w < b; ++w) fill_window(samples, first + w, batch.data() + w * BP_WINDOW);
    const int64_t shape[] = {static_cast<int64_t>(b), BP_WINDOW, 1};
    ort::OrtValue* input = nullptr;
    check(api, ort::fn<ort::CreateTensorWithDataAsOrtValue>(api)(s.memory, batch.data(), b * BP_WINDOW * sizeof(float),
                                                                 shape, 3, ort::ELEMENT_TYPE_FLOAT, &input));
    ort::OrtValue* outputs[2] = {nullptr, nullptr};
    ort::OrtStatus* st = ort::fn<ort::Run>(api)(s.session, nullptr, input_names, &input, 1, output_names, 2, outputs);
    // The input is released before the status is checked, so it is released on failure too.
    ort::fn<ort::ReleaseValue>(api)(input);
    try {
      check(api, st);
      unwrap_batch(api, outputs[0], b, note_row, out.note);
      unwrap_batch(api, outputs[1], b, onset_row, out.onset);
    } catch (...) {
      // On any error, whichever outputs exist are released before rethrowing.
      for (ort::OrtValue* v : outputs)
        if (v) ort::fn<ort::ReleaseValue>(api)(v);
      throw;
    }
    for (ort::OrtValue* v : outputs) ort::fn<ort::ReleaseValue>(api)(v);
  }
  return out;
}

LightHearing hear_light(const std::vector<float>& samples, int rate, const EngineProgress& progress,
                        const Event* cancel) {
  // The model works at a single sample rate. Decoding is expected to have already resampled the
  // audio to it.
  if (rate != BP_SAMPLE_RATE)
    throw AudioError(fmt::format("轻量引擎要求 {} Hz 输入，收到 {} Hz", BP_SAMPLE_RATE, rate), PHASE_TRANSCRIBE);
  const auto t0 = Clock::now();
  const keydetect::Tuning tuning = samples.empty() ? keydetect::Tuning{} : keydetect::estimate_tuning(samples, rate);
  const int heard_rate = retuned_rate(tuning.cents, tuning.confidence, rate);
  LightHearing heard;
  // Read faster, the samples sound on the semitones; the notes' times are scaled back.
  heard.time_scale = static_cast<double>(heard_rate) / rate;
  heard.retuned_cents = heard_rate == rate ? 0.0 : -tuning.cents;
  // Samples are resampled only when retuning is needed. Otherwise the caller's vector goes to the
  // model as it is.
  heard.output = run_model(heard_rate == rate ? samples : detail::resample(samples, heard_rate, rate), progress, cancel);
  heard.infer_seconds = seconds_since(t0);
  check_cancel(cancel);
  return heard;
}

Transcription notes_from_hearing(const LightHearing& heard, const std::vector<float>& samples, int rate,
                                 const std::string& path, const std::map<std::string, double>& options,
                                 const Event* cancel) {
  auto option = [&](const char* name, double fallback) {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  };
  NoteCreationOptions nc;
  nc.onset_thresh = option("onset_threshold", 0.5);
  nc.frame_thresh = option("frame_threshold", 0.3);
  // The minimum note length is converted from milliseconds to frames: ms / 1000 × BP_FPS, rounded
  // half to even.
  nc.min_note_len = static_cast<int>(fmtx::round_half_even(option("min_note_ms", BP_MIN_NOTE_MS) / 1000.0 * BP_FPS));
  nc.split_reattacks = true;
  nc.start_at_rise = true;
  nc.join_unattacked = true;
  // Tells note creation where the stitched windows meet, namely every window's length minus the
  // overlap.
  nc.seam_rows = ANNOT_N_FRAMES - BP_OVERLAP_FRAMES;
  nc.cancel = cancel;
  const auto t1 = Clock::now();
  std::vector<TimedNote> found = notes_from_output(heard.output, nc);
  // Times are scaled back before the filters run, so the faint-note, release and hum filters
  // compare against the unchanged samples at their real times.
  for (TimedNote& n : found) n.start *= heard.time_scale, n.end *= heard.time_scale;
  std::vector<TimedNote> created =
      drop_hum(drop_releases(drop_faint_notes(found, samples, rate), samples, rate), samples, rate, heard.time_scale);
  const double post = std::max(0.0, seconds_since(t1));

  Transcription tr;
  tr.path = path;
  tr.engine = LIGHT;
  tr.sample_rate = BP_SAMPLE_RATE;
  tr.duration = fmtx::round_to(static_cast<double>(samples.size()) / BP_SAMPLE_RATE, 3);
  // The note's amplitude serves as both its velocity and its confidence.
  for (const TimedNote& n : created) tr.notes.push_back({n.start, n.end, n.midi, n.amplitude, n.amplitude});
  // Notes are sorted by start and then by pitch. The stable sort keeps equal notes in their
  // creation order.
  std::stable_sort(tr.notes.begin(), tr.notes.end(), [](const NoteEvent& a, const NoteEvent& b) {
    return a.start != b.start ? a.start < b.start : a.midi < b.midi;
  });
  tr.timings["infer"] = fmtx::round_to(heard.infer_seconds, 3);
  tr.timings["post"] = fmtx::round_to(post, 3);
  tr.raw["windows"] = plan_windows(samples.size()).count;
  tr.raw["frames"] = heard.output.note.rows;
  tr.raw["model"] = MODEL_FILE;
  tr.raw["retuned_cents"] = heard.retuned_cents;
  return tr;
}

Transcription read_keyvane_reply(const Json& reply, int wav_rate, std::size_t n_samples) {
  if (!reply.is_object()) throw ValueError("回复不是 JSON 对象");
  // A missing version is read as 0, so a reply without a version is rejected like any unknown one.
  const Json version = reply.value("version", Json(0));
  if (!version.is_number_integer() || version.get<long long>() != 1)
    throw AudioError("转谱引擎返回了不认识的协议版本", PHASE_TRANSCRIBE);
  Transcription tr;
  tr.sample_rate = wav_rate;
  // The reply's own sample rate and duration override the values derived from the WAV. Any such
  // field that is not a number raises ValueError.
  if (reply.contains("sample_rate")) tr.sample_rate = static_cast<int>(number_of(reply["sample_rate"], "sample_rate"));
  tr.duration = wav_rate > 0 ? static_cast<double>(n_samples) / wav_rate : 0.0;
  if (reply.contains("duration")) tr.duration = number_of(reply["duration"], "duration");
  if (reply.contains("notes")) {
    for (const Json& n : reply["notes"]) {
      for (const char* required : {"onset", "offset", "midi"})
        if (!n.contains(required)) throw RuntimeError(fmt::format("转谱引擎回复的音符缺少 {}", required));
      NoteEvent e;
      e.start = number_of(n["onset"], "onset");
      e.end = number_of(n["offset"], "offset");
      // Fractional pitches are truncated toward zero, so 60.7 becomes 60. Velocity is divided by
      // 127, so 127 maps to 1.0. A missing velocity or confidence becomes 0.
      e.midi = static_cast<int>(std::trunc(number_of(n["midi"], "midi")));
      e.velocity = n.contains("velocity") ? number_of(n["velocity"], "velocity") / 127.0 : 0.0;
      e.confidence = n.contains("confidence") ? number_of(n["confidence"], "confidence") : 0.0;
      tr.notes.push_back(e);
    }
  }
  // Sorted the same way as the in-process engine's notes, so later stages see one ordering
  // whichever engine ran.
  std::stable_sort(tr.notes.begin(), tr.notes.end(), [](const NoteEvent& a, const NoteEvent& b) {
    return a.start != b.start ? a.start < b.start : a.midi < b.midi;
  });
  if (reply.contains("pedal"))
    for (const Json& p : reply["pedal"])
      if (p.is_array() && p.size() >= 2) tr.pedal.emplace_back(number_of(p[0], "pedal"), number_of(p[1], "pedal"));
  for (const char* name : {"beats", "downbeats"})
    if (reply.contains(name))
      for (const Json& b : reply[name]) (std::string(name) == "beats" ? tr.beats : tr.downbeats).push_back(number_of(b, name));
  // The key is copied as the reply gives it; nothing here checks its form.
  if (reply.contains("key") && !reply["key"].is_null()) tr.key = reply["key"];
  if (reply.contains("bpm") && !reply["bpm"].is_null()) tr.bpm = number_of(reply["bpm"], "bpm");
  return tr;
}

std::optional<fs::path> resolve_sidecar() {
  std::error_code ec;
  // An explicit NUMBRA_KEYVANE_ENGINE wins, but only if it names an existing regular file.
  // Otherwise the per-user engine folder is searched, and the .exe name is tried first.
  if (const char* v = std::getenv("NUMBRA_KEYVANE_ENGINE")) {
    fs::path p = text::strip(v);
    if (!p.empty() && fs::is_regular_file(p, ec)) return p;
  }
  const fs::path folder = user_config_dir() / "engine";
  for (const char* name : {"keyvane_engine.exe", "keyvane_engine"})
    if (fs::is_regular_file(folder / name, ec)) return folder / name;
  return std::nullopt;
}

std::vector<std::string> available_engines() {
  std::vector<std::string> out;
  for (const EngineSpec& s : engine_specs()) {
    // Sidecar engines count as available when their program is found, and in-process engines when
    // none of their required data files are missing.
    bool ok = s.kind == "sidecar" ? resolve_sidecar().has_value() : missing_requirements(s).empty();
    if (ok) out.push_back(s.id);
  }
  return out;
}

Json describe(const std::string& name) {
  const EngineSpec* spec = find_spec(name);
  if (!spec) throw AudioError("没有这个转谱引擎：" + name, PHASE_ENGINE);
  // For a sidecar engine, "sidecar" is listed as missing. The install hint is given only when
  // something is missing.
  std::vector<std::string> missing;
  std::optional<fs::path> sidecar;
  if (spec->kind == "sidecar") {
    sidecar = resolve_sidecar();
    if (!sidecar) missing.push_back("sidecar");
  } else {
    missing = missing_requirements(*spec);
  }
  Json d;
  d["name"] = spec->id;
  d["label"] = spec->label;
  d["kind"] = spec->kind;
  d["available"] = missing.empty();
  d["missing"] = missing;
  d["sidecar"] = sidecar ? Json(sidecar->string()) : Json(nullptr);
  d["notes"] = spec->notes;
  d["install"] = missing.empty() ? "" : ENGINE_HINT;
  return d;
}

Transcription transcribe(const TranscribeRequest& req) {
  // Checks run in this order: a source is given, the engine is known, every option name is known,
  // and the engine is available. Only then is any audio decoded, so a bad request fails before the
  // slow work begins.
  if (req.path.empty() && !req.samples)
    throw AudioError("要么给 path，要么给 samples", PHASE_TRANSCRIBE);
  const EngineSpec* spec = find_spec(req.engine);
  if (!spec)
    throw AudioError(fmt::format("没有这个转谱引擎：{}（可选：{}）", req.engine, engine_ids()), PHASE_TRANSCRIBE);
  std::vector<std::string> unknown;
  for (const auto& [name, value] : req.options)
    if (name != "min_note_ms" && name != "frame_threshold" && name != "onset_threshold") unknown.push_back(name);
  if (!unknown.empty())
    throw AudioError("引擎不认识的参数：" + text::join_list(unknown), PHASE_TRANSCRIBE);  // map keys are sorted

  std::optional<fs::path> sidecar;
  if (spec->kind == "sidecar") {
    sidecar = resolve_sidecar();
    if (!sidecar)
      throw AudioUnavailableError("没找到 keyvane 引擎（可选组件）。装好后重试，或改用轻量引擎。", PHASE_ENGINE);
  } else {
    std::vector<std::string> missing = missing_requirements(*spec);
    if (!missing.empty())
      throw AudioUnavailableError(
          fmt::format("缺少转谱引擎依赖：{}\n装一下：{}", text::join_list(missing), ENGINE_HINT), PHASE_ENGINE);
  }

  std::vector<float> decoded;
  const std::vector<float>* samples = nullptr;
  int rate = BP_SAMPLE_RATE;
  if (req.samples) {
    samples = &*req.samples;
    // Caller-supplied samples without a rate are taken to be at the model's rate. For the light
    // engine, hear_light rejects any other rate.
    rate = req.sample_rate.value_or(BP_SAMPLE_RATE);
  } else {
    // A cap that is missing or zero means 900 seconds.
    const double cap = req.max_seconds && *req.max_seconds != 0.0 ? *req.max_seconds : 900.0;
    DecodedAudio audio = decode_track(req.path, BP_SAMPLE_RATE, cap, req.start_seconds, req.end_seconds);
    decoded = std::move(audio.samples);
    rate = audio.sample_rate;
    samples = &decoded;
  }
  if (spec->id == LIGHT) return transcribe_light(*samples, rate, req.path, req.options, req.progress, req.cancel);
  // The sidecar path is looked up again here in case the spec check above did not set it.
  if (!sidecar) sidecar = resolve_sidecar();
  if (!sidecar)
    throw AudioUnavailableError("没找到 keyvane 引擎（可选组件）。装好后重试，或改用轻量引擎。", PHASE_ENGINE);
  return transcribe_keyvane(*samples, rate, req.path, *sidecar, req.progress, req.cancel);
}

}  // namespace numbra::audio
