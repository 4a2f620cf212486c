// The pseudo-terminal and the thread that plays the dial device on it.
#include "serial_device.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace qvs {

namespace {

// The device looks at the line this often: a DTR drop is timed to within it.
constexpr int kPollMs = 5;
// While nobody holds the device, the master reports a hang-up at once; this
// paces the loop until the library opens it again.
constexpr int kIdleMs = 5;

uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// DTR is low while nobody holds the device: the master then reports a hang-up.
bool dtr_low(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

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
  const DeviceConfig& config = device_.config();
  const auto detect_ms = static_cast<uint64_t>(config.dtr_detect_ms);
  std::optional<uint64_t> low_since;  // DTR low since then
  uint64_t next_chatter_ms = 0;
  while (!stop_) {
    std::string bytes;
    const LineRead r = read_line(master_, kPollMs, bytes);
    const uint64_t now = now_ms();
    if (hook_ == Hook::GoingOnHook && now >= on_hook_until_ms_) {
      hook_ = Hook::Waiting;
      log("on-hook");
    }
    if (r == LineRead::Dropped) {
      if (!low_since) low_since = now;
      if (hook_ == Hook::Ready && now - *low_since >= detect_ms) {
        log("DTR dropped");
        hang_up(*low_since + detect_ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
      continue;
    }
    low_since.reset();
    if (hook_ == Hook::GoingOnHook) {
      if (r == LineRead::Bytes) log("ignored while going on-hook: " + printable(bytes));
      continue;
    }
    hook_ = Hook::Ready;
    if (!config.chatter.empty() && now >= next_chatter_ms) {
      write_line(master_, config.chatter);
      next_chatter_ms = now + static_cast<uint64_t>(config.chatter_ms);
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::size_t heard_before = device_.heard().size();
      const std::string answer = device_.feed(static_cast<uint8_t>(bytes[i]));
      if (device_.heard().size() != heard_before) {
        log("heard " + printable(device_.heard().back()));
        std::lock_guard<std::mutex> lock(mutex_);
        heard_.push_back(device_.heard().back());
        changed();
      }
      if (!config.mute) write_line(master_, answer);
      if (device_.phase() != DialDevice::Phase::Online) continue;
      // Bytes that came with the last command belong to the line.
      run_online(bytes.substr(i + 1));
      break;
    }
  }
}

void SerialDevice::run_online(const std::string& early_bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    online_ += early_bytes;
    changed();
  }
  log("online");
  // The handler reads the line; DTR is watched beside it, so that a drop ends
  // the line even when the handler would not notice it.
  const auto detect_ms = static_cast<uint64_t>(device_.config().dtr_detect_ms);
  std::atomic<bool> line_stop{false};
  std::optional<uint64_t> dropped_ms;
  std::thread watcher([&] {
    std::optional<uint64_t> low_since;
    while (!line_stop) {
      if (stop_) break;
      const uint64_t now = now_ms();
      if (!dtr_low(master_)) {
        low_since.reset();
      } else if (!low_since) {
        low_since = now;
      } else if (now - *low_since >= detect_ms) {
        dropped_ms = *low_since + detect_ms;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
    }
    line_stop = true;
  });
  if (handler_)
    handler_(master_, line_stop);
  else
    record_online(master_, line_stop);
  line_stop = true;
  watcher.join();
  if (stop_) return;
  log("line dropped");
  hang_up(dropped_ms.value_or(now_ms()));
}

void SerialDevice::hang_up(uint64_t on_hook_from_ms) {
  device_.hang_up();
  hook_ = Hook::GoingOnHook;
  on_hook_until_ms_ = on_hook_from_ms + static_cast<uint64_t>(device_.config().on_hook_ms);
  std::lock_guard<std::mutex> lock(mutex_);
  ++hang_ups_;
  changed();
}

void SerialDevice::record_online(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    std::string bytes;
    const LineRead r = read_line(fd, kPollMs, bytes);
    if (r == LineRead::Dropped) {
      // DTR low: the watcher decides whether it lasts long enough to hang up.
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
      continue;
    }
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
