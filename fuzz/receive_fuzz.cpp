// Feeds arbitrary bytes, as the switch's side of a connection, into the receive
// path: taking a reply frame, pulling its payload, and storing it as a file.
//
// Input layout: byte 0 chooses what is done with the reply, byte 1 the size of
// the pieces the fake line delivers, byte 2 the reader's buffer size; the rest
// is what the switch sends after the request.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "api/client.h"
#include "diag/error_state.h"
#include "exchange/catalogue_update.h"
#include "exchange/connection.h"
#include "exchange/receive_loop.h"
#include "exchange/reply.h"
#include "exchange/request.h"
#include "platform/clock.h"
#include "settings/setting_items.h"
#include "transport/transport.h"
#include "transport/transport_context.h"

namespace {

namespace fs = std::filesystem;

// What the switch says, handed out in pieces.
struct Line {
  const uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::size_t piece = 1;
  Diagnostics* diag = nullptr;  // the input's Client's: where the hang-up is recorded
} line;

ErrorPair line_read(void*, uint8_t* buffer, uint32_t capacity, uint32_t* count, uint32_t wait_ms) {
  *count = 0;
  // Nothing counts as already arrived: the drain before a second request
  // leaves the rest of the input to be read as that request's reply.
  if (wait_ms == 0) return {};
  // The switch hung up once it has said everything.
  if (line.pos >= line.size) return err_failpair(*line.diag, -2, 17);
  std::size_t n = line.size - line.pos;
  if (n > line.piece) n = line.piece;
  if (n > capacity) n = capacity;
  std::memcpy(buffer, line.bytes + line.pos, n);
  line.pos += n;
  *count = static_cast<uint32_t>(n);
  return {};
}

DriverResult line_write(void*, const uint8_t*, uint32_t length, uint32_t* count) {
  *count = length;
  return {};
}

int16_t line_open(TransportContext&, const char*, void** handle, SettingsProvider) {
  *handle = &line;
  return 0;
}

int16_t line_close(void*) { return 0; }

const TransportDriver line_driver = {"FUZZ", line_read, line_write, line_open, line_close, nullptr};

int16_t provider(const char*, int item, char* answer) {
  const char* text = nullptr;
  switch (item) {
    case kItemPackageCode: text = "PKG00001"; break;
    case kItemTransport: text = "IP"; break;
    case kItemSourceId: text = "SOURCE01"; break;
    case kItemPassword: text = "secret"; break;
    case kItemAutoUpdate: text = "n"; break;
    default: return -4;
  }
  std::strcpy(answer, text);
  return 0;
}

// The clock stands still: no reply deadline passes while the fuzzer runs.
uint64_t still_clock() { return 1'000'000'000u; }

// One directory for the files a run stores, removed when the process ends.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::random_device random;
    path = fs::temp_directory_path() / ("qv_receive_fuzz_" + std::to_string(random()));
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

void empty_scratch_dir() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(scratch_dir(), ec)) fs::remove_all(entry.path(), ec);
}

void read_payload(Reply* reply, Connection* conn, std::size_t capacity) {
  uint8_t buffer[256];
  for (;;) {
    uint32_t delivered = 0;
    if (xch_readdata(reply, buffer, static_cast<uint32_t>(capacity), &delivered) != 0) return;
    if (conn->exchange.phase != ExchangePhase::ReadingPayload || delivered == 0) return;
  }
}

void save_payload(Reply* reply, uint8_t action) {
  const int mode = action & 0x03;
  const std::string dir = scratch_dir().string();
  // Bit 2: the path names the directory, so the reply's own file name is used.
  const std::string target = (action & 0x04) ? dir + "/" : dir + "/reply.bin";
  if (action & 0x08) {
    // An existing file, so that append and numbering have something to meet.
    if (std::FILE* f = std::fopen((dir + "/reply.bin").c_str(), "wb")) std::fclose(f);
  }
  char path[kSavePathSize] = {};
  std::memcpy(path, target.c_str(), target.size() + 1);
  xch_savefile(reply, path, mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const uint8_t action = data[0];
  line = Line{data + 3, size - 3, 0, static_cast<std::size_t>(data[1]) + 1};
  const std::size_t capacity = static_cast<std::size_t>(data[2]) + 1;

  // A fresh library for every input.
  const auto client = std::make_unique<Client>();
  line.diag = &client->diag;
  client->connections.transports.driver_override = &line_driver;
  plat_setclock(client->seams, still_clock);

  Connection* conn = nullptr;
  if (xch_open(client->connections, "", &conn, provider).failed() || conn == nullptr) return 0;
  conn->choices.compress = 0;
  conn->choices.encrypt = (action & 0x10) ? 1 : 0;

  // Two exchanges when bit 5 is set: the second request releases the first
  // reply and drains what is left of it.
  const int exchanges = (action & 0x20) ? 2 : 1;
  for (int i = 0; i < exchanges; ++i) {
    char request[] = "Fetch";
    if (xch_send(conn, {.payload = payload_bytes(request, 5), .item_name = "ITEM"}) != 0)
      break;
    if (xch_flush(conn).failed()) break;
    const Received wait = xch_receive(client->connections, conn, 0);
    Reply* reply = wait.reply;
    if (reply == nullptr || wait.failed()) break;
    if ((action & 0x03) == 0)
      read_payload(reply, conn, capacity);
    else
      save_payload(reply, action);
  }
  xch_close(conn, xch_updatepass(conn, xch_closeanswer(conn)));
  empty_scratch_dir();
  return 0;
}
