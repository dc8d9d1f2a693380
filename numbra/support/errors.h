#pragma once
// The error hierarchy: every failure the program reports is a numbra::Error whose
// what() is the finished UTF-8 message. Kinds with two parents inherit virtually.
#include <stdexcept>
#include <string>

namespace numbra {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  ~Error() override;
};

// Invalid user input or data.
class ValueError : public virtual Error {
 public:
  explicit ValueError(const std::string& message) : Error(message) {}
  ~ValueError() override;
};

// A failure at run time that is not about a value.
class RuntimeError : public virtual Error {
 public:
  explicit RuntimeError(const std::string& message) : Error(message) {}
  ~RuntimeError() override;
};

// An index outside a sequence.
class IndexError : public virtual Error {
 public:
  explicit IndexError(const std::string& message) : Error(message) {}
  ~IndexError() override;
};

// A failure of the operating system (files, processes).
class OSError : public virtual Error {
 public:
  explicit OSError(const std::string& message) : Error(message) {}
  ~OSError() override;
};

class FileNotFoundError : public OSError {
 public:
  explicit FileNotFoundError(const std::string& message) : Error(message), OSError(message) {}
  ~FileNotFoundError() override;
};

}  // namespace numbra

namespace numbra {

// The system's text for an error number as the user reads it: Chinese for the failures a
// user meets with files and programs (no permission, a full disk, a missing file), the C
// library's own text for the rare rest.
std::string system_error_text(int err);

}  // namespace numbra
