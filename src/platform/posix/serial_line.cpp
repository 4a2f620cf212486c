// POSIX back end of the serial line: termios stands where the DCB stands on
// Windows, and the COMMTIMEOUTS record is kept here and waited out with poll.
#include "platform/serial_line.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static_assert(sizeof(termios) <= kLineSavedSize, "the saved settings must fit the line record");

namespace {

int fd_of(const PlatLine* line) { return static_cast<int>(line->handle); }

speed_t speed_of(uint32_t rate) {
  switch (rate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;  // 14400 has no termios speed; the port keeps its own
  }
}

// Waits up to `ms` for the events; 1 ready, 0 time-out, -1 failure or hang-up
// (only when nothing can be read any more). Interrupted waits resume with what
// is left of the time.
int wait_for(int fd, short events, uint32_t ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Rounded up: a wait cut to the millisecond below would end before its
    // deadline, and a caller waiting 1 ms for a timer would spin until it is due.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int wait = left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
    pollfd p{};
    p.fd = fd;
    p.events = events;
    const int n = ::poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    if (p.revents & events) return 1;
    return -1;  // POLLHUP, POLLERR or POLLNVAL alone: the line is gone
  }
}

// A one-byte read waits the read total constant (the time-out records this
// library writes make the interval and the multiplier irrelevant to one byte).
uint32_t read_wait_ms(const LineTimeouts& t) { return t.read_total_constant; }

LineOpenError open_error(int err) {
  switch (err) {
    case ENOENT: case ENXIO: case ENODEV: case ENOTDIR: return LineOpenError::Missing;
    case EBUSY: return LineOpenError::InUse;
    case EACCES: case EPERM: case EROFS: return LineOpenError::Denied;
    case ENOTTY: case EISDIR: return LineOpenError::NotAPort;
    default: return LineOpenError::Other;
  }
}

}  // namespace

bool plat_lineopen(PlatLine* line, const char* name, LineOpenError* why) {
  LineOpenError unused = LineOpenError::None;
  LineOpenError& reason = why ? *why : unused;
  reason = LineOpenError::None;
  if (!line || !name) {
    reason = LineOpenError::Other;
    return false;
  }
  std::memset(line, 0, sizeof *line);
  line->handle = kNoLineHandle;
  // Non-blocking so that neither the open (carrier) nor a write (flow control)
  // can hold the caller; every wait is a poll with a time-out.
  const int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reason = open_error(errno);
    return false;
  }
  termios found{};
  if (::tcgetattr(fd, &found) != 0) {  // not a terminal: not a port
    reason = LineOpenError::NotAPort;
    ::close(fd);
    return false;
  }
  // No sharing: further opens of the device fail while this one holds it.
  ::ioctl(fd, TIOCEXCL);
  ::tcflush(fd, TCIFLUSH);
  std::memcpy(line->saved, &found, sizeof found);
  line->handle = fd;
  line->timeouts = kOpenTimeouts;
  return true;
}

bool plat_linesetup(PlatLine* line, uint32_t rate) {
  if (!line || line->handle == kNoLineHandle) return false;
  const int fd = fd_of(line);
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return false;
  constexpr LineSwitches s = kLineSwitches;

  // Raw mode: bytes pass unchanged both ways, no line editing, no signals.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 0;  // reads never block; waits are polls
  t.c_cc[VTIME] = 0;

  auto set = [](tcflag_t& flags, tcflag_t bit, bool on) { flags = on ? (flags | bit) : (flags & ~bit); };
  set(t.c_iflag, INPCK, s.parity_check);
  set(t.c_iflag, IXANY, s.tx_continue_on_xoff);
  set(t.c_iflag, IXON, s.xon_xoff_out);
  set(t.c_iflag, IXOFF, s.xon_xoff_in);
  set(t.c_cflag, CRTSCTS, s.cts_out_flow && s.rts == RtsControl::Handshake);
  // Windows reads and writes whatever the carrier does; so does this port.
  set(t.c_cflag, CLOCAL | CREAD, true);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
  t.c_cflag |= s.byte_size == 8 ? CS8 : s.byte_size == 7 ? CS7 : s.byte_size == 6 ? CS6 : CS5;
  set(t.c_cflag, PARENB, s.parity != LineParity::None);
  set(t.c_cflag, PARODD, s.parity == LineParity::Odd);
  set(t.c_cflag, CSTOPB, s.stop_bits != LineStopBits::One);

  const speed_t speed = speed_of(rate);
  if (speed != B0) {
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
  // tcsetattr succeeds when any part was applied; the framing must have been.
  termios now{};
  if (::tcgetattr(fd, &now) != 0 || (now.c_cflag & CSIZE) != (t.c_cflag & CSIZE) ||
      (now.c_cflag & PARENB) != (t.c_cflag & PARENB))
    return false;
  if (s.dtr == DtrControl::Enable) {
    int bits = TIOCM_DTR;
    ::ioctl(fd, TIOCMBIS, &bits);  // a pseudo-terminal has no modem lines
  }
  return true;
}

void plat_linetimeouts(PlatLine* line, const LineTimeouts& timeouts) {
  if (line) line->timeouts = timeouts;
}

bool plat_lineput(PlatLine* line, uint8_t byte) {
  if (!line || line->handle == kNoLineHandle) return false;
  const int fd = fd_of(line);
  for (;;) {
    const ssize_t n = ::write(fd, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(fd, POLLOUT, line->timeouts.write_total_constant) == 1) continue;
    }
    return false;
  }
}

int plat_lineget(PlatLine* line, uint8_t* byte) {
  if (!line || !byte || line->handle == kNoLineHandle) return -1;
  const int fd = fd_of(line);
  const int ready = wait_for(fd, POLLIN, read_wait_ms(line->timeouts));
  if (ready <= 0) return ready;
  for (;;) {
    const ssize_t n = ::read(fd, byte, 1);
    if (n == 1) return 1;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;  // end of file or an error: the other end hung up
  }
}

void plat_linerestore(PlatLine* line) {
  if (!line || line->handle == kNoLineHandle) return;
  // The time-outs are this record's own and go with it; the settings go back.
  termios saved{};
  std::memcpy(&saved, line->saved, sizeof saved);
  ::tcsetattr(fd_of(line), TCSANOW, &saved);
}

void plat_linedtr(PlatLine* line, bool raised) {
  if (!line || line->handle == kNoLineHandle) return;
  int bits = TIOCM_DTR;
  ::ioctl(fd_of(line), raised ? TIOCMBIS : TIOCMBIC, &bits);  // a pseudo-terminal has no modem lines
}

void plat_linepause(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void plat_lineclose(PlatLine* line) {
  if (!line || line->handle == kNoLineHandle) return;
  ::ioctl(fd_of(line), TIOCNXCL);
  ::close(fd_of(line));
  line->handle = kNoLineHandle;
}
