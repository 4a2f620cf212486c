// The matcher of the dial waits: which awaited answer the bytes received so far
// hold. No I/O: bytes go in, a position in the answer list comes out, so it is
// tested and fuzzed without a line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The answers one wait looks for, in order of precedence. An empty text ends
// the list.
using AnswerList = std::span<const char* const>;

// The position a search gives when no answer of the list was seen.
inline constexpr int kNoAnswer = -1;

// At most this many answers in a list.
inline constexpr std::size_t kMaxAnswers = 10;

// Position of the first answer of the list, in list order, that occurs
// anywhere in `text`; kNoAnswer when none does.
int ans_find(std::span<const uint8_t> text, AnswerList answers);

// The text received during one wait. Bytes are appended as they arrive (masked
// by the caller). A zero byte ends the text: nothing after it is text, so
// nothing after it can match. When the text is full, the oldest byte gives way
// to the newest, so an answer after a long banner is still seen.
class ReceivedText {
 public:
  static constexpr std::size_t kCapacity = 251;  // characters held

  enum class State : uint8_t {
    Open,   // bytes are appended
    Ended,  // a zero byte came: the text is final
  };

  // Appends one byte; the position of the answer the text now holds, or kNoAnswer.
  // The list is the same for every byte of one text: a text that held no
  // answer before the byte can only hold one that ends with it, so only the
  // tail that could hold one is searched (the result is that of ans_find on
  // the whole text).
  int add(uint8_t byte, AnswerList answers);

  std::span<const uint8_t> text() const { return {bytes_.data(), size_}; }
  State state() const { return state_; }

 private:
  std::array<uint8_t, kCapacity> bytes_{};
  std::size_t size_ = 0;
  State state_ = State::Open;
};
