#pragma once
// Every public name of the shell core; the windows include only this header.
#include "numbra/shell/audio_results.h"
#include "numbra/shell/editor.h"
#include "numbra/shell/export.h"
#include "numbra/shell/header.h"
#include "numbra/shell/measure_ops.h"
#include "numbra/shell/note_edits.h"
#include "numbra/shell/placeholder.h"
#include "numbra/shell/refresh.h"
#include "numbra/shell/session.h"
#include "numbra/shell/status.h"
#include "numbra/shell/texts.h"
#include "numbra/shell/zoom.h"
