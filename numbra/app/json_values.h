#pragma once
// How the application services read loosely typed values from the settings file and the
// draft: truth, text form and number conversion with the same results as the program's
// original scripting rules (so hand-edited files behave the same).
#include <optional>
#include <string>

#include "numbra/support/json.h"

namespace numbra::app {

using Json = numbra::json::Json;

// False for null, false, zero, "" and empty arrays and objects.
bool truthy(const Json& v);
// The value's text form: a text itself, True/False, None, digits, float repr, [..], {..}.
std::string text_form(const Json& v);
// A number (booleans count as 1 and 0) or a numeric text; absent otherwise.
std::optional<double> to_float(const Json& v);
// The member of an object, or null when v is no object or lacks it.
const Json& member(const Json& v, const char* key);

}  // namespace numbra::app
