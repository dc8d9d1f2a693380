#pragma once
// What the audio dialogs hand back to the window: a fill of the header, a draft to insert,
// and a status line report. The window answers whether it filled the header or opened the
// tab; declining, refusing and failing answer false, and an exception is shown by the
// dialog. The analysis dialog opens the draft dialog; the draft dialog needs nothing of it.
#include <functional>
#include <string>

#include "numbra/app/json_values.h"
#include "numbra/audio/transcription/draft.h"

namespace numbra::ui_qt {

using ApplyFn = std::function<bool(const app::Json& payload)>;
using InsertFn = std::function<bool(const audio::NumbraDraft& draft)>;
using StatusFn = std::function<void(const std::string& message, bool error)>;

}  // namespace numbra::ui_qt
