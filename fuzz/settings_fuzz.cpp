// Feeds arbitrary bytes as the settings file and as the message catalogue: the
// INI reader, every setting item of the provider, the defaults loader, the
// catalogue lookup and the formatting of events and error texts.
//
// Input layout: the bytes up to the first 0x00 are qvbroker.ini, the rest is
// message.cfg (both written to a scratch directory).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "diag/error_codes.h"
#include "api/client.h"
#include "diag/catalogue.h"
#include "diag/error_state.h"
#include "settings/ini_reader.h"
#include "settings/library_defaults.h"
#include "settings/settings_provider.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("qv_settings_fuzz_" + std::to_string(std::random_device{}()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(scratch(), ec);
  }
} cleanup;

void write(const fs::path& p, const uint8_t* data, std::size_t n) {
  std::FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return;
  if (n) std::fwrite(data, 1, n, f);
  std::fclose(f);
}

std::size_t events = 0;
void sink(int, int, const char* text, void*) { events += std::strlen(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const uint8_t* split = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const std::size_t ini_size = split ? static_cast<std::size_t>(split - data) : size;
  write(scratch() / "qvbroker.ini", data, ini_size);
  write(scratch() / "message.cfg", split ? split + 1 : data, split ? size - ini_size - 1 : 0);

  // A fresh library for every input.
  const auto client = std::make_unique<Client>();
  client->settings.source = SettingsSource::file((scratch() / "qvbroker.ini").string());
  std::snprintf(client->diag.catalogue.dir, sizeof client->diag.catalogue.dir, "%s", scratch().c_str());
  err_setsink(client->diag.events, sink);

  char value[kIniValueSize];
  cfg_readini(client->diag, client->settings.source, "settings", "connectiontype", value);
  cfg_probefile(client->diag, "qvbroker.ini", scratch().c_str());

  char answer[kSettingAnswerSize];
  static const char* const profiles[] = {"IP", "dialup", "Defaults", ""};
  for (const char* profile : profiles)
    for (int item : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 101, 102, 103, 104, 105, 106, 107,
                     108, 109, 110, 111, 112, 113})
      cfg_getitem(client->diag, client->settings.source, profile, item, answer);
  cfg_loaddefaults(client->defaults, cfg_fileprovider({client->settings.source, client->diag}));

  // Every event number with the arguments the library passes, and error texts.
  err_report<Event::ConnectingWithProfile>(client->diag, "IP");
  err_report<Event::ReplyReceived>(client->diag, 54, 0);
  err_report<Event::SendingProgress>(client->diag, 81.92, 4096, 5000);
  err_report<Event::LinkCommand>(client->diag, "XFER_CMD", 7, 2);
  err_report<Event::ConnectionAttempt>(client->diag, 1, "127.0.0.1:1");
  for (ErrorCode code : {kErrRemote, kErrSettingsFile, kErrNoKey, kErrNoFile}) {
    err_set(client->diag, QV_ERR_CONFIG, code);
    err_text(client->diag, nullptr);
  }
  return 0;
}
