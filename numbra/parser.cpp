#include "numbra/parser.h"
