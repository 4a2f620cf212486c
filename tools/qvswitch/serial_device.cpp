// The pseudo-terminal and the thread that plays the dial device on it.
#include "serial_device.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace qvs {

namespace {

constexpr int kPollMs = 50;
// While nobody holds the device, the master reports a hang-up at once; this
// paces the loop until the library opens it again.
constexpr int kIdleMs = 20;

enum class LineRead { Bytes, Nothing, Dropped };

// Reads what the line holds within `ms`.
LineRead read_line(int fd, int ms, std::string& out) {
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, ms);
  if (n < 0) return errno == EINTR ? LineRead::Nothing : LineRead::Dropped;
  if (n == 0) return LineRead::Nothing;
  if (p.revents & POLLIN) {
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      out.assign(buf, static_cast<std::size_t>(got));
      return LineRead::Bytes;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return LineRead::Nothing;
  }
  return LineRead::Dropped;  // the library closed the port
}

void write_line(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody on the line: the answer is lost, as on a dropped line
    at += static_cast<std::size_t>(n);
  }
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

SerialDevice::SerialDevice(DeviceConfig config) : device_(std::move(config)) {}

SerialDevice::~SerialDevice() { stop(); }

void SerialDevice::set_line_handler(LineHandler handler) { handler_ = std::move(handler); }

void SerialDevice::set_log(std::function<void(const std::string&)> log) { log_ = std::move(log); }

void SerialDevice::log(const std::string& text) const {
  if (log_) log_(text);
}

bool SerialDevice::start(std::string* error, const std::string& link_path) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    return false;
  };
  if (thread_.joinable()) return fail("already running");
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return fail("no pseudo-terminal");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) return fail("no pseudo-terminal name");
  device_path_ = name;
  // Raw both ways until the library sets the line up itself: nothing echoed,
  // nothing translated.
  termios t{};
  if (::tcgetattr(master_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
  }
  if (!link_path.empty()) {
    struct stat st{};
    if (::lstat(link_path.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) return fail(link_path + " exists and is not a symbolic link");
      ::unlink(link_path.c_str());
    }
    if (::symlink(device_path_.c_str(), link_path.c_str()) != 0) return fail("cannot link " + link_path);
    link_path_ = link_path;
  }
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void SerialDevice::stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  thread_.join();
  ::close(master_);
  master_ = -1;
  if (!link_path_.empty()) ::unlink(link_path_.c_str());
  link_path_.clear();
}

void SerialDevice::changed() {
  ++version_;
  changed_.notify_all();
}

void SerialDevice::run() {
  bool held = false;  // the library holds the device open
  while (!stop_) {
    std::string bytes;
    const LineRead r = read_line(master_, kPollMs, bytes);
    if (r == LineRead::Nothing) continue;
    if (r == LineRead::Dropped) {
      if (held) {
        held = false;
        device_.hang_up();
        std::lock_guard<std::mutex> lock(mutex_);
        ++hang_ups_;
        changed();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
      continue;
    }
    held = true;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::size_t heard_before = device_.heard().size();
      const std::string answer = device_.feed(static_cast<uint8_t>(bytes[i]));
      if (device_.heard().size() != heard_before) {
        log("heard " + printable(device_.heard().back()));
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(device_.heard().back());
        changed();
      }
      write_line(master_, answer);
      if (device_.phase() != DialDevice::Phase::Online) continue;

      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++calls_;
        // Bytes that came with the last command belong to the line.
        online_ += bytes.substr(i + 1);
        changed();
      }
      log("online");
      if (handler_)
        handler_(master_, stop_);
      else
        record_online(master_, stop_);
      log("line dropped");
      held = false;
      device_.hang_up();
      std::lock_guard<std::mutex> lock(mutex_);
      ++hang_ups_;
      changed();
      break;
    }
  }
}

void SerialDevice::record_online(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    std::string bytes;
    const LineRead r = read_line(fd, kPollMs, bytes);
    if (r == LineRead::Dropped) return;
    if (r == LineRead::Nothing) continue;
    log("line " + printable(bytes));
    std::lock_guard<std::mutex> lock(mutex_);
    online_ += bytes;
    changed();
  }
}

std::string SerialDevice::online_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return online_;
}

int SerialDevice::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int SerialDevice::hang_ups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hang_ups_;
}

std::vector<std::string> SerialDevice::heard() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heard_;
}

bool SerialDevice::wait_until(const std::function<bool(const SerialDevice&)>& condition, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The condition reads through the locking observers, so it runs unlocked;
    // the version tells whether anything changed meanwhile.
    const uint64_t seen = version_;
    lock.unlock();
    const bool done = condition(*this);
    lock.lock();
    if (done) return true;
    if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) return false;
  }
}

}  // namespace qvs
