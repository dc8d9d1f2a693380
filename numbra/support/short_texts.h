#pragma once
// A small table of values made from short texts (up to 8 bytes: digits, syllables), each
// kept in one of 256 slots until another text takes its slot. A long score asks for the same
// few short texts thousands of times; a longer text is not kept.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace numbra {

template <class Value>
class ShortTexts {
 public:
  // The value of `text` under `owner` (texts of two owners are told apart), made by
  // `make(Value&)` into the slot when the slot holds another; nullptr for a longer text.
  template <class Make>
  const Value* get(const void* owner, std::string_view text, Make&& make) {
    if (text.size() > sizeof(std::uint64_t)) return nullptr;
    if (slots_.empty()) slots_.resize(256);
    std::uint64_t packed = 0;
    std::memcpy(&packed, text.data(), text.size());
    const std::uint64_t h =
        (packed ^ (std::uint64_t(reinterpret_cast<std::uintptr_t>(owner)) >> 4) ^ text.size()) * 0x9E3779B97F4A7C15ULL;
    Slot& s = slots_[std::size_t(h >> 56)];
    if (!s.filled || s.owner != owner || s.text != packed || s.size != text.size()) {
      make(s.value);
      s.filled = true, s.owner = owner, s.text = packed, s.size = text.size();
    }
    return &s.value;
  }
  // Lets go of every slot.
  void clear() { slots_ = {}; }

 private:
  struct Slot {
    bool filled = false;
    const void* owner = nullptr;
    std::uint64_t text = 0;
    std::size_t size = 0;
    Value value{};
  };
  std::vector<Slot> slots_;
};

}  // namespace numbra
