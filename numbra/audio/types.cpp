/*
 * Turns the audio layer's records into JSON maps and builds their one-line summaries. It also
 * holds the defaulted destructors of the error classes. Maps nest: an analysis embeds its key
 * candidates' maps, and a transcription embeds its notes' maps.
 */
#include "numbra/audio/types.h"

#include <cmath>

#include <fmt/format.h>

#include "numbra/support/format.h"
#include "numbra/support/json.h"

namespace numbra::audio {

AudioError::~AudioError() = default;
AudioCancelled::~AudioCancelled() = default;
AudioUnavailableError::~AudioUnavailableError() = default;
AudioDecodeError::~AudioDecodeError() = default;

namespace {

// Copies each pair into a JSON object. Values are rounded through fmtx::round_to only when digits
// is given. Transcription timings use 3 digits, while analysis timings and evidence stay
// unrounded.
Json float_map(const FloatMap& m, std::optional<int> digits = std::nullopt) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = digits ? fmtx::round_to(v, *digits) : v;
  return out;
}

}  // namespace

Json KeyCandidate::to_dict() const {
  Json j = Json::object();
  j["tonic"] = tonic;
  j["mode"] = mode;
  j["label"] = label;
  j["key"] = key;
  j["score"] = score;
  return j;
}

Json AnalysisOptions::to_dict() const {
  Json j = Json::object();
  j["max_seconds"] = max_seconds;
  j["sample_rate"] = sample_rate;
  j["bpm_min"] = bpm_min;
  j["bpm_max"] = bpm_max;
  j["key_candidates"] = key_candidates;
  j["start_seconds"] = start_seconds;
  // end_seconds is optional and goes through json::or_null.
  j["end_seconds"] = numbra::json::or_null(end_seconds);
  return j;
}

Json AudioAnalysis::to_dict() const {
  Json j = Json::object();
  j["path"] = path;
  j["duration"] = duration;
  j["source_duration"] = source_duration;
  j["truncated"] = truncated;
  j["sample_rate"] = sample_rate;
  j["channels"] = channels;
  j["tuning_cents"] = tuning_cents;
  j["tuning_confidence"] = tuning_confidence;
  j["key"] = key.to_dict();
  Json cands = Json::array();
  for (const auto& c : key_candidates) cands.push_back(c.to_dict());
  j["key_candidates"] = std::move(cands);
  j["key_confidence"] = key_confidence;
  j["key_margin"] = key_margin;
  j["bpm"] = bpm;
  j["bpm_int"] = bpm_int;
  j["bpm_candidates"] = bpm_candidates;
  j["bpm_confidence"] = bpm_confidence;
  j["accent_bpm"] = numbra::json::or_null(accent_bpm);
  j["phase_seconds"] = phase_seconds;
  j["downbeat_seconds"] = downbeat_seconds;
  j["beats"] = beats;
  j["time_signature"] = time_signature;
  j["time_signature_confidence"] = time_signature_confidence;
  j["time_signature_evidence"] = float_map(time_signature_evidence);
  j["loudness_cv"] = loudness_cv;
  j["start_seconds"] = start_seconds;
  j["end_seconds"] = numbra::json::or_null(end_seconds);
  j["warnings"] = warnings;
  j["timings"] = float_map(timings);
  // A null raw value is written as an empty object, so the key always holds a map.
  j["raw"] = raw.is_null() ? Json::object() : raw;
  return j;
}

std::string AudioAnalysis::summary() const {
  std::string out = key.label + " · " + std::to_string(bpm_int) + " BPM · " + time_signature;
  // Tuning below 5 cents either way is left out. Otherwise cents round half to even, and the sign
  // is printed apart from the magnitude, so 6.5 shows as "+6" and -7.4 as "-7".
  if (std::fabs(tuning_cents) >= 5.0) {
    long long cents = fmtx::round_half_even_int(tuning_cents);
    out += fmt::format(" · 调音 {}{} 音分", cents < 0 ? "-" : "+", cents < 0 ? -cents : cents);
  }
  return out;
}

Json NoteEvent::to_dict() const {
  Json j = Json::object();
  // start and end are written under the keys onset and offset, rounded to 4 places. midi stays an
  // integer.
  j["onset"] = fmtx::round_to(start, 4);
  j["offset"] = fmtx::round_to(end, 4);
  j["midi"] = midi;
  j["velocity"] = fmtx::round_to(velocity, 4);
  j["confidence"] = fmtx::round_to(confidence, 4);
  return j;
}

Json Transcription::to_dict() const {
  Json j = Json::object();
  // The map form is fixed at version 1.
  j["version"] = 1;
  j["engine"] = engine;
  j["path"] = path;
  j["sample_rate"] = sample_rate;
  j["duration"] = fmtx::round_to(duration, 3);
  Json ns = Json::array();
  for (const auto& n : notes) ns.push_back(n.to_dict());
  j["notes"] = std::move(ns);
  Json ps = Json::array();
  // Each pedal span becomes a two-element array of its rounded start and end.
  for (const auto& [a, b] : pedal) ps.push_back(Json::array({fmtx::round_to(a, 4), fmtx::round_to(b, 4)}));
  j["pedal"] = std::move(ps);
  Json bs = Json::array();
  for (double b : beats) bs.push_back(fmtx::round_to(b, 4));
  j["beats"] = std::move(bs);
  Json ds = Json::array();
  for (double d : downbeats) ds.push_back(fmtx::round_to(d, 4));
  j["downbeats"] = std::move(ds);
  // A missing key or bpm is written as null rather than left out.
  j["key"] = key ? *key : Json(nullptr);
  j["bpm"] = bpm ? Json(fmtx::round_to(*bpm, 3)) : Json(nullptr);
  j["timings"] = float_map(timings, 3);
  j["warnings"] = warnings;
  return j;
}

std::string NumbraDraft::summary() const {
  // For example, "12 小节 · 80 音 · 6 和弦".
  return fmt::format("{} 小节 · {} 音 · {} 和弦", measure_count, note_count, chord_count);
}

}  // namespace numbra::audio
