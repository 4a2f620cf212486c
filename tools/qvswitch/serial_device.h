// qvswitch's serial mode: a pseudo-terminal pair whose device path the library
// opens as its serial port, with a dial device (dial_device.h) answering on
// the other side. Once the device has sent "$$" the line is handed to a line
// handler, which is the switch's side of the link; by default the handler only
// records and logs what arrives.
//
// DTR is modelled by the device being held: while nobody has the device open
// the master reports a hang-up, which stands for DTR low. As a real modem, the
// device takes DTR low for its detect time as the order to hang up (a shorter
// drop is ignored), stops the line handler, and spends its on-hook time
// ignoring what it is sent before it takes commands again from its first
// phase.
//
//   qvs::DeviceConfig dc;
//   dc.numbers = {"5551"};
//   qvs::SerialDevice dev(dc);
//   dev.start();                         // dev.path(): e.g. /dev/pts/7
//   ... the library dials dev.path() ...
//   dev.online_bytes();                  // what arrived after "$$"
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dial_device.h"

namespace qvs {

// Runs the line after "$$": the pseudo-terminal's master descriptor, and a flag
// that is set when the device hangs up or the switch stops. Returns when the
// flag is set or the line is gone (reads fail or report a hang-up).
using LineHandler = std::function<void(int fd, const std::atomic<bool>& stop)>;

class SerialDevice {
 public:
  explicit SerialDevice(DeviceConfig config);
  ~SerialDevice();
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Called before start: the handler of the online line (default: record and log).
  void set_line_handler(LineHandler handler);
  // Called before start: receives one text per thing worth telling an operator.
  void set_log(std::function<void(const std::string&)> log);

  // Makes the pseudo-terminal pair and starts answering. With link_path, a
  // symbolic link of that name leads to the device (an existing link is
  // replaced; any other file there is an error).
  bool start(std::string* error = nullptr, const std::string& link_path = "");
  void stop();

  // The device path the library opens (the pseudo-terminal itself).
  const std::string& device_path() const { return device_path_; }

  // Observations, safe from any thread.
  std::string online_bytes() const;       // recorded by the default handler
  int calls() const;                      // times the device went online
  int hang_ups() const;                   // times the device hung up
  std::vector<std::string> heard() const; // commands and calls, in order
  bool wait_until(const std::function<bool(const SerialDevice&)>& condition, int timeout_ms) const;

 private:
  // Where the modem is, as far as DTR goes.
  enum class Hook {
    Waiting,      // DTR has not come up since the last hang-up (or the start)
    Ready,        // DTR up: commands are taken, or the line is online
    GoingOnHook,  // hanging up after a DTR drop: everything sent is ignored
  };

  void run();
  void run_online(const std::string& early_bytes);
  void hang_up(uint64_t on_hook_from_ms);
  void record_online(int fd, const std::atomic<bool>& stop);
  void changed();  // with mutex_ held
  void log(const std::string& text) const;

  DialDevice device_;
  LineHandler handler_;
  std::function<void(const std::string&)> log_;
  int master_ = -1;
  Hook hook_ = Hook::Waiting;  // the device thread's own
  uint64_t on_hook_until_ms_ = 0;
  std::string device_path_;
  std::string link_path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string online_;
  int calls_ = 0;
  int hang_ups_ = 0;
  std::vector<std::string> heard_;
  uint64_t version_ = 0;  // counts changes, for wait_until
};

}  // namespace qvs
