// Feeds arbitrary line bytes to the dial waits: the answer matcher on its own,
// mdm_waitfor over a line that delivers the bytes, and the whole dial scripts
// answered by them (a line that runs dry counts every further wait as timed
// out, so nothing waits).
//
// Input layout: byte 0 chooses the answer list, the mask and the script; the
// rest is what the line delivers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "api/client.h"
#include "diag/error_state.h"
#include "transport/answer_matcher.h"
#include "transport/modem_dial.h"
#include "transport/serial_port.h"

namespace {

struct Line {
  std::span<const uint8_t> bytes;
  std::size_t at = 0;
  bool fail_reads = false;
  uint32_t puts = 0;
};
Line g_line;

int16_t line_open(SerialPorts&, const char*, int32_t, void**, int16_t*) { return -1; }
int16_t line_close(SerialPorts&, void*) { return 0; }
int16_t line_put(void*, uint8_t) {
  ++g_line.puts;
  return 0;
}
int16_t line_get(void*, uint8_t* byte, uint32_t) {
  if (g_line.at == g_line.bytes.size()) return g_line.fail_reads ? -1 : 0;
  *byte = g_line.bytes[g_line.at++];
  return 1;
}
constexpr SerialLineOps kFuzzLine = {line_open, line_close, line_put, line_get};

int16_t provider(const char*, int item, char* answer) {
  switch (item) {
    case kItemNumber: std::snprintf(answer, kSettingAnswerSize, "5551"); return 0;
    case kItemNumber2: std::snprintf(answer, kSettingAnswerSize, "5552"); return 0;
    case kItemModemInit: std::snprintf(answer, kSettingAnswerSize, "AT&F"); return 0;
    case kItemDte: std::snprintf(answer, kSettingAnswerSize, "4711"); return 0;
    case kItemNui: std::snprintf(answer, kSettingAnswerSize, "NUI-42"); return 0;
    default: return QV_ERR_CONFIG;
  }
}

const AnswerList kLists[] = {kPromptAnswers, kReadyAnswers, kNuiPromptAnswers, kResetAnswers,
                             kDialAnswers,   kFinalAnswers, kCallAnswers};
const char* const kModes[] = {"dialup", "radiopad", "x25", "other"};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::span<const uint8_t> line(data + 1, size - 1);
  const AnswerList list = kLists[control % std::size(kLists)];
  const uint8_t mask = (control & 0x08) ? kMaskParity : kMaskNone;
  Diagnostics diag;  // what the dial reports, thrown away with the input
  const DialLine fuzz_line{diag, nullptr, &kFuzzLine};

  // The matcher over the whole text, and fed byte by byte.
  const int whole = ans_find(line, list);
  check(whole >= -1 && whole < static_cast<int>(list.size()));
  // Fed byte by byte up to the first answer, it finds what a search of the
  // whole text it holds finds.
  ReceivedText received;
  int seen = -1;
  for (uint8_t b : line) {
    seen = received.add(b, list);
    check(received.text().size() <= ReceivedText::kCapacity);
    if (seen >= 0) break;
  }
  check(ans_find(received.text(), list) == seen);

  // One wait over the line.
  g_line = Line{line, 0, (control & 0x10) != 0, 0};
  const int position = mdm_waitfor(fuzz_line, list, 5000, mask);
  check(position >= -1 && position < static_cast<int>(list.size()));

  // A whole dial answered by the same bytes.
  g_line = Line{line, 0, (control & 0x10) != 0, 0};
  const int16_t result = mdm_dial(fuzz_line, "Fuzz", kModes[(control >> 5) % std::size(kModes)], provider);
  check(result == 0 || result == QV_ERR_COMM || result == QV_ERR_CONFIG);
  if (result != 0) check(diag.errors.error_class == result || diag.errors.error_code == 52);
  return 0;
}
