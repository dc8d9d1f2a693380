/*
 * Resamples mono float audio with soxr, either in one shot or as a stream. StreamResampler passes
 * chunks through a bounded queue to its own worker thread, which feeds them to soxr and adds the
 * output to a SampleWindow; once the window reports full, later chunks are drained without
 * processing. Emptied chunk vectors return to the producer through spare(), and take() ends the
 * stream, rethrows any worker failure and hands back what the window kept.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include <soxr.h>

#include "numbra/audio/io/decode_internal.h"

namespace numbra::audio::detail {

// Rounds frames times to/from to the nearest count: 1000 frames from 48000 to 44100 give 918.75 +
// 0.5, truncated to 919.
std::size_t resampled_count(std::size_t frames, int from_rate, int to_rate) {
  return static_cast<std::size_t>(static_cast<double>(frames) / (static_cast<double>(from_rate) / to_rate) + 0.5);
}

StreamResampler::StreamResampler(int from_rate, int to_rate, SampleWindow window, std::size_t reserve)
    : ratio_(static_cast<double>(to_rate) / from_rate), kept_(window, reserve) {
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_ = soxr_create(from_rate, to_rate, 1, &err, &io, &q, nullptr);
  if (!soxr_ || err) throw std::runtime_error(std::string("resampling failed: ") + (err ? err : "soxr_create"));
  // The worker starts last, after the soxr handle exists, so run never works on an unset handle.
  worker_ = std::thread([this] { run(); });
}

StreamResampler::~StreamResampler() {
  // Joins the worker before the handle it uses is deleted.
  finish();
  if (soxr_) soxr_delete(soxr_);
}

void StreamResampler::push(std::vector<float> chunk) {
  std::unique_lock lock(mu_);
  // Blocks while MAX_WAITING chunks are queued; after a worker failure the chunk is dropped.
  room_.wait(lock, [&] { return stopped_ || queue_.size() < MAX_WAITING; });
  if (stopped_) return;
  queue_.push_back(std::move(chunk));
  work_.notify_one();
}

std::vector<float> StreamResampler::spare() {
  std::lock_guard lock(mu_);
  if (spares_.empty()) return {};
  std::vector<float> v = std::move(spares_.back());
  spares_.pop_back();
  return v;
}

WindowedSamples StreamResampler::take(int rate) {
  finish();
  if (error_) std::rethrow_exception(error_);
  return WindowedSamples{kept_.take(), kept_.seen(), rate};
}

void StreamResampler::finish() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    work_.notify_one();
  }
  if (worker_.joinable()) worker_.join();
}

void StreamResampler::process(const float* in, std::size_t n) {
  // Room for the expected output plus 1024 frames of slack; anything beyond that is fetched by the
  // loop.
  std::size_t cap = static_cast<std::size_t>(static_cast<double>(n) * ratio_) + 1024;
  block_.resize(cap);
  for (;;) {
    std::size_t idone = 0, odone = 0;
    soxr_error_t e = soxr_process(soxr_, in, n, &idone, block_.data(), cap, &odone);
    if (e) throw std::runtime_error(std::string("resampling failed: ") + e);
    kept_.add(block_.data(), odone);
    if (kept_.full()) full_.store(true, std::memory_order_release);
    // With input, loop until soxr has consumed all n frames; with nullptr input (the flush), loop
    // until soxr yields no more output.
    if (in) {
      in += idone;
      n -= idone;
      if (n == 0) return;
    } else if (odone == 0) {
      return;  // flushed
    }
  }
}

void StreamResampler::run() {
  try {
    for (;;) {
      std::vector<float> chunk;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return done_ || !queue_.empty(); });
        // Leaves only when done_ is set and the queue is empty, so chunks pushed before finish are
        // still processed.
        if (queue_.empty()) break;
        chunk = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      if (!full()) process(chunk.data(), chunk.size());
      chunk.clear();
      std::lock_guard lock(mu_);
      spares_.push_back(std::move(chunk));
    }
    // Flushes soxr's delayed tail once the input has ended.
    if (!full()) process(nullptr, 0);
  } catch (...) {
    error_ = std::current_exception();
    std::lock_guard lock(mu_);
    // Stops the stream: queued chunks are discarded and a waiting push is woken so that it
    // returns.
    stopped_ = true;
    queue_.clear();
    room_.notify_one();
  }
}

std::vector<float> resample(const std::vector<float>& in, int from_rate, int to_rate) {
  // Equal rates or empty input return a copy of the input.
  if (from_rate == to_rate || in.empty()) return in;
  double ratio = static_cast<double>(to_rate) / from_rate;
  std::size_t olen = static_cast<std::size_t>(std::llround(static_cast<double>(in.size()) * ratio));
  std::vector<float> out(olen);
  std::size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t e = soxr_oneshot(from_rate, to_rate, 1, in.data(), in.size(), nullptr, out.data(), olen, &done, &io, &q,
                                nullptr);
  if (e) throw std::runtime_error(std::string("resampling failed: ") + e);
  // Trims the output to the frames soxr actually wrote.
  out.resize(done);
  return out;
}

std::string resampler_version() { return soxr_version(); }

}  // namespace numbra::audio::detail
