#pragma once
// Every public name of the application services; the shells include only this header.
#include "numbra/app/autosave.h"
#include "numbra/app/document_store.h"
#include "numbra/app/documents.h"
#include "numbra/app/inspector.h"
#include "numbra/app/json_values.h"
#include "numbra/app/preview.h"
#include "numbra/app/settings.h"
#include "numbra/app/status_chips.h"
#include "numbra/ui_tokens.h"
