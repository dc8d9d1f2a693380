// Every Qt test writes the environment through Qt (see test_support::env_writer).
#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include "tests/fixtures/test_support.h"

namespace {

const bool through_qt = [] {
  test_support::env_writer() = [](const char* name, const char* value) {
    if (value)
      qputenv(name, QByteArray(value));
    else
      qunsetenv(name);
  };
  return true;
}();

}  // namespace
