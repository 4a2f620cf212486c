// qvswitch in-process: a message switch (on 127.0.0.1 unless told otherwise)
// that tests start, steer and observe.
//
//   qvs::SwitchConfig cfg;
//   cfg.mailbox_dir = dir;                 // mailboxes are its subdirectories
//   cfg.users.push_back({"SRC00001", "pass"});
//   qvs::QvSwitch sw(cfg);
//   sw.start();                            // port 0: a free port, see sw.port()
//   sw.set_fault(qvs::Fault{.delay_ms = 200});
//   ...
//   sw.stop();                             // also done by the destructor
//
// Every connection runs on its own thread (blocking reads and writes, one
// exchange at a time per connection, as clients use it); all observation
// calls are safe from the test's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "key_guard.h"
#include "link_runner.h"
#include "mailbox.h"
#include "switch_log.h"
#include "tls_stream.h"
#include "users.h"
#include "wire_frames.h"

namespace qvs {

struct SwitchConfig {
  std::string mailbox_dir;           // required
  std::string users_file;            // optional: lines "SOURCEID = password"
  std::vector<User> users;           // added to those of the file
  // Where to listen: an IPv4 or IPv6 literal, or a host name (its first
  // address that can be bound).
  std::string listen_address = "127.0.0.1";
  uint16_t port = 0;                 // 0: any free port
  bool compress_replies = true;      // delivered payloads as zlib streams (flag 0x40)
  // A user's own mailbox is created when a document for it arrives. Another
  // name is a mailbox only when its directory exists, unless this is set; a
  // document for it otherwise gets status 5.
  bool create_mailboxes = false;
  // Only the acknowledgement frame confirms a delivery. true: a next request
  // with flag 0x0100 confirms the previous reply too. Off by default, since a
  // client sets that flag also after it drained a reply unread.
  bool confirm_on_reply_seen = false;
  // The catalogue update pass (InboxList, FetchUpdate) runs at the close only
  // after the client took the last reply whole, so there flag 0x0100 does
  // confirm it: else a document fetched just before the pass would be
  // delivered again.
  bool confirm_on_update_pass = true;
  // Longer frames close the connection. The default admits every frame a
  // 32-bit length can describe: payloads stream to and from the mailbox
  // files, so their size costs the switch no memory.
  uint32_t max_frame_length = UINT32_MAX;
  uint32_t max_document_size = UINT32_MAX;  // announcements and documents above it get status 14
  std::string inbox_list_name = "inbox.txt";
  TlsServerOptions tls;  // a certificate given: every TCP connection speaks TLS
  // A connection silent this long (no byte read, or a write not taken) is
  // closed; what it held and did not confirm waits for the next connection.
  // 0: never.
  int idle_timeout_seconds = 120;
  // Connections served at once; one more is answered status 18 and closed.
  // 0: derived from the limit on open files (see connection_cap).
  int max_connections = 0;
  // Wrong transfer keys: delay, lock-outs (see key_guard.h).
  KeyGuardRules key_guard{};
  // The operator's log: "" none, "-" standard error, else a file appended to.
  std::string log;
  LogFormat log_format = LogFormat::Text;
};

// The connections a switch serves at once when not told: what the limit on
// open files leaves after a reserve, at three descriptors a connection (its
// socket, and a document's file and scratch file at the peak).
int connection_cap(const SwitchConfig& config);

// Status numbers the switch answers with (the error text is the payload).
enum SwitchStatus : uint8_t {
  kStatusOk = 0,
  kStatusNoMailbox = 5,       // "no such mailbox"
  kStatusBadChecksum = 10,    // "bad checksum"
  kStatusUnknownUser = 11,    // "unknown user"
  kStatusBadKey = 12,         // "bad transfer key"
  kStatusBadPayload = 13,     // "payload does not match its size"
  kStatusTooLarge = 14,       // "document too large"
  kStatusStoreFailed = 15,    // "cannot store document"
  kStatusNotServed = 16,      // "request not served": a kind the switch neither stores nor answers
  kStatusLockedOut = 17,      // "locked out": too many wrong transfer keys for the source id or from the address
  kStatusBusy = 18,           // "too many connections": the connection is closed after this reply
  kStatusInjected = 99,       // default status of an injected long error text
};

// One request as the switch saw it.
struct RequestRecord {
  RequestHeader header;          // kind, flags, subject, data_size, frame_number, ...
  // After deciphering and inflating; empty when that failed, and for a
  // data_size above 16 KiB (such a payload went to its mailbox unheld).
  std::vector<uint8_t> payload;
  std::size_t wire_bytes = 0;    // payload bytes on the wire
  uint8_t status = 0;            // status of the reply (or of the reply it would have had)
  bool answered = false;         // a reply was written (fully or partly)
};

struct SwitchState;

class QvSwitch {
 public:
  explicit QvSwitch(SwitchConfig config);
  ~QvSwitch();
  QvSwitch(const QvSwitch&) = delete;
  QvSwitch& operator=(const QvSwitch&) = delete;

  // Loads the users, opens the mailbox root (removing what an interrupted
  // run left there), listens and starts accepting.
  bool start(std::string* error = nullptr);
  // What start removed from the mailbox root, for the operator.
  std::vector<std::string> leftovers_removed() const;
  // Closes the listener and every connection and joins all threads.
  void stop();
  uint16_t port() const;

  // After start: the switch's side of the serial link on a line that is
  // online (the pseudo-terminal after "$$"), with a session per channel the
  // client opens. Returns when the line drops, `stop` is set or the switch stops.
  LinkReport serve_link(int fd, const LinkOptions& options, const std::atomic<bool>& stop);

  // Faults for the next replies (see faults.h).
  void set_fault(const Fault& fault);
  void clear_faults();
  int faults_applied() const;

  // Mailbox contents, oldest first, with bytes and metadata.
  std::vector<StoredDocument> documents(const std::string& mailbox) const;
  // Places a document into a mailbox as if a client had sent it; its reference, or 0.
  uint32_t put_document(const std::string& mailbox, uint16_t kind, const std::string& file_name,
                        const std::vector<uint8_t>& bytes, const std::string& subject = "");
  // A catalogue update waiting for a user (delivered as "message.cfg").
  bool put_update(const std::string& source_id, const std::vector<uint8_t>& catalogue);
  bool update_waiting(const std::string& source_id) const;

  // Control frames received, by type (FrameType::Ack / Reject; Unknown counts
  // control frames with a wrong checksum).
  int control_frames(FrameType type) const;
  std::optional<RequestRecord> last_request() const;
  std::vector<RequestRecord> requests() const;  // the latest 1000, oldest first
  int connections_accepted() const;
  int connections_closed() const;  // sessions that have ended
  int tls_refused() const;         // connections whose TLS handshake failed
  int connections_refused() const;  // answered "too many connections"

  // Waits (up to timeout_ms) until the condition holds; it is checked again
  // whenever the switch records something. True when it holds.
  bool wait_until(const std::function<bool(const QvSwitch&)>& condition, int timeout_ms) const;

 private:
  void accept_loop();
  void reap_sessions();
  // Waits until a session ends (or a short while) after accept ran short of
  // descriptors or memory.
  void wait_out_shortage();
  void refuse(int fd);

  std::unique_ptr<SwitchState> state_;
  std::thread acceptor_;
  std::vector<int> listeners_;  // one per address listened on
  uint16_t port_ = 0;
  bool running_ = false;
  int cap_ = 0;  // connections served at once
};

}  // namespace qvs
