// qvswitch's serial mode: a pseudo-terminal pair whose device path the library
// opens as its serial port, with a dial device (dial_device.h) answering on
// the other side. Once the device has sent "$$" the line is handed to a line
// handler, which is the switch's side of the link; by default the handler only
// records and logs what arrives. When the library closes the port the line
// drops and the device starts again from its first phase.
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
// that is set when the switch stops. Returns when the line drops (the library
// closed the port: reads fail or report a hang-up) or the flag is set.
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
  int hang_ups() const;                   // times the line dropped
  std::vector<std::string> heard() const; // commands and calls, in order
  bool wait_until(const std::function<bool(const SerialDevice&)>& condition, int timeout_ms) const;

 private:
  void run();
  void record_online(int fd, const std::atomic<bool>& stop);
  void changed();  // with mutex_ held
  void log(const std::string& text) const;

  DialDevice device_;
  LineHandler handler_;
  std::function<void(const std::string&)> log_;
  int master_ = -1;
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
