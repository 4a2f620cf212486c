// Finding the awaited answers in the text of a dial wait.
#include "transport/answer_matcher.h"

#include <algorithm>
#include <cstring>

int ans_find(std::span<const uint8_t> text, AnswerList answers) {
  int position = 0;
  for (const char* answer : answers) {
    if (!answer || answer[0] == '\0') break;  // the end of the list
    const auto* a = reinterpret_cast<const uint8_t*>(answer);
    const std::size_t n = std::strlen(answer);
    if (std::search(text.begin(), text.end(), a, a + n) != text.end()) return position;
    ++position;
  }
  return kNoAnswer;
}

int ReceivedText::add(uint8_t byte, AnswerList answers) {
  if (state_ == State::Ended) return kNoAnswer;
  if (byte == 0) {
    // The text was searched after its last byte already: it holds no answer.
    state_ = State::Ended;
    return kNoAnswer;
  }
  if (size_ == kCapacity) {
    std::memmove(bytes_.data(), bytes_.data() + 1, kCapacity - 1);
    --size_;
  }
  bytes_[size_++] = byte;
  std::size_t longest = 0;
  for (const char* answer : answers) {
    if (!answer || answer[0] == '\0') break;
    longest = std::max(longest, std::strlen(answer));
  }
  const std::span<const uint8_t> all = text();
  return ans_find(all.last(std::min(all.size(), longest)), answers);
}
