/*
 * Plays one segment of a drafted document's source recording and holds at most one audio::Player
 * at a time. start, toggle and seek report success as an empty string and failure as a message to
 * show. start_with_body, toggle, seek and poll first check play_invalidation, which compares the
 * body's token signature with the one stored in the context and checks that the recording is still
 * a file. poll is meant to be called again and again: it drops the player once the context is
 * gone, the body changed, playback failed or the recording ended, and otherwise reports the
 * position within the segment and the note sounding there.
 */
#include "numbra/app/play_service.h"

#include <algorithm>
#include <filesystem>

#include "numbra/audio/types.h"

namespace numbra::app {
namespace {

bool is_file(const std::string& path) {
  std::error_code ec;
  // The error_code overload never throws, so a missing or unreadable path simply gives false.
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string play_invalidation(const PlayContext& context, std::string_view body) {
  // The signature is checked first, so an edited body is reported even when the recording is also
  // gone.
  if (token_signature(body) != context.body_signature) return "谱面已修改，选段播放已停用（重新生成可恢复）";
  if (!is_file(context.path)) return "找不到源音频：" + context.path;
  return {};
}

PlayService::PlayService(audio::DeviceFactory device_factory) : device_factory_(std::move(device_factory)) {}

PlayService::~PlayService() { stop(); }

bool PlayService::available() const { return audio::output_available(); }

void PlayService::stop() {
  if (!player_) return;
  // Errors from the player's own stop are swallowed, so the destructor and every restart still
  // reach the reset below.
  try {
    player_->stop();
  } catch (...) {
  }
  player_.reset();
}

std::string PlayService::start(const PlayContext& context, std::optional<double> start) {
  if (!is_file(context.path)) return "找不到源音频：" + context.path;
  if (!available()) return audio::OUTPUT_MISSING_MESSAGE;
  // The old player is stopped before the new one is made, so two never sound at once.
  stop();
  double from = context.start_seconds;
  if (start) {
    // A requested start is clamped into the segment. For a 10–20 s segment, 3 becomes 10 and 25
    // becomes 20. Without an end, only the lower bound applies.
    from = std::max(*start, context.start_seconds);
    if (context.end_seconds) from = std::min(from, *context.end_seconds);
  }
  try {
    auto player = std::make_unique<audio::Player>(context.path, from, context.end_seconds, device_factory_);
    player->start();
    // player_ is set only after start() succeeded, so a constructor or start that throws leaves no
    // player and returns its message.
    player_ = std::move(player);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::string PlayService::start_with_body(const PlayContext& context, std::string_view body,
                                         std::optional<double> start) {
  // Unlike start, this refuses to play a body whose signature no longer matches.
  if (std::string reason = play_invalidation(context, body); !reason.empty()) return reason;
  return this->start(context, start);
}

std::string PlayService::toggle(const PlayContext& context, std::string_view body) {
  // Playing pauses and paused resumes. Any other state, or no player, falls through to a checked
  // restart from the segment start.
  if (player_) {
    const std::string state = player_->snapshot().state;
    if (state == audio::STATE_PLAYING) {
      player_->pause();
      return "已暂停";
    }
    if (state == audio::STATE_PAUSED) {
      player_->resume();
      return "继续播放";
    }
  }
  return start_with_body(context, body);
}

std::string PlayService::seek(const PlayContext& context, std::string_view body, double seconds) {
  if (std::string reason = play_invalidation(context, body); !reason.empty()) return reason;
  // With no player, seeking starts playback there, clamped into the segment by start.
  if (!player_) return start(context, seconds);
  try {
    player_->seek(seconds);
  } catch (const std::exception& e) {
    return std::string("定位失败：") + e.what();
  }
  return {};
}

double PlayService::duration(const PlayContext* context) const {
  if (player_) {
    const double d = player_->snapshot().duration;
    // The player's own duration counts only once it is positive. Until then the context's span is
    // used, from its end or its index.
    if (d > 0) return d;
  }
  if (context) return context->duration();
  return 0.0;
}

PlayPollResult PlayService::poll(const PlayContext* context, std::string_view body, bool dragging) {
  PlayPollResult out;
  if (!player_) return out;
  if (!context) {
    stop();
    return out;
  }
  const audio::PlayerSnapshot snap = player_->snapshot();
  out.snapshot = snap;
  // The body check runs before the state checks, so an edited body reports Invalid even when
  // playback also failed or ended.
  if (std::string reason = play_invalidation(*context, body); !reason.empty()) {
    stop();
    out.kind = PollKind::Invalid;
    out.reason = reason;
    return out;
  }
  if (snap.state == audio::STATE_FAILED) {
    const std::string error = snap.error.empty() ? "未知原因" : snap.error;
    stop();
    out.kind = PollKind::Failed;
    // The failure prefix is added only when the error text does not already begin with it.
    out.reason = error.starts_with("播放失败") ? error : "播放失败：" + error;
    return out;
  }
  if (snap.state == audio::STATE_EOF) {
    stop();
    out.kind = PollKind::Eof;
    return out;
  }
  out.kind = PollKind::Continue;
  // The snapshot position is in recording time. At 12.5 s with a segment start of 10, the result
  // is 2.5. It is reported as 0 while dragging, and the note lookup uses the unshifted position.
  out.relative_position = dragging ? 0.0 : std::max(0.0, snap.position - context->start_seconds);
  if (const audio::SpanEntry* e = context->index.note_at(snap.position)) out.note_key = *e;
  return out;
}

}  // namespace numbra::app
