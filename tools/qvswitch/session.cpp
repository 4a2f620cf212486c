// One client connection: frames in, replies out, deliveries confirmed.
//
// Delivery bookkeeping: each reply delivers at most one thing (a document or
// the catalogue update). It stays in the inbox until the client confirms it:
// with the acknowledgement frame, or with flag 0x0100 (it took the previous
// reply whole) on a request of the catalogue update pass, or, when so
// configured, on any request. A rejection, or a connection that ends, leaves
// it waiting for a later connection. Within one connection
// a delivered document is not offered a second time, and while that
// connection is open no other connection is offered it (SwitchState::held).
//
// Payloads stream: a request's payload is deciphered and inflated piece by
// piece as it comes off the socket, straight into the mailbox file of the
// document; a delivery is read from that file piece by piece (through an
// unnamed compressed copy when replies are compressed) and enciphered as it
// is written. Only payloads up to kHeldWhole are ever held whole, so the
// memory of a session does not grow with the size of a document.
#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "byte_stream.h"
#include "payload_codec.h"
#include "socket_io.h"
#include "switch_cipher.h"
#include "switch_state.h"

namespace qvs {

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Pieces read from and written to sockets and files.
constexpr std::size_t kPiece = 64 * 1024;
// Payloads up to this size are held whole: lists and small documents on
// their way out (a scratch file would only cost time).
constexpr std::size_t kHeldWhole = 1u << 20;
// Request payloads up to this size are kept in the RequestRecord, and are
// what a command can be (longer ones are read past): the switch keeps 1000
// records, so they must stay small.
constexpr std::size_t kKeptPayload = 16u << 10;
// Kinds up to this one are commands; above it a request is a document
// (hosts' kinds travel with 256 added).
constexpr uint16_t kLastCommandKind = 256;
// How long a fetch that finds every waiting document held by other
// connections waits for one of them to settle.
constexpr std::chrono::milliseconds kHeldWait{1000};

// The address of a peer without its port: lock-outs are by address.
std::string host_of(const std::string& peer) {
  if (!peer.empty() && peer[0] == '[') return peer.substr(1, peer.find(']') - 1);
  return peer.substr(0, peer.rfind(':'));
}

struct Delivery {
  enum class What { Nothing, Document, Update } what = What::Nothing;
  std::string mailbox;  // the document's mailbox, or the user for an update
  uint32_t reference = 0;
  uint64_t size = 0;
  std::vector<uint8_t> update;  // the catalogue bytes delivered
};

struct Outgoing {
  ReplyFields fields;  // fields.payload: the wire bytes of a payload held whole
  // Or a payload streamed from this file: `body_size` bytes from its current
  // position, enciphered on the way out when `encipher_body` (key from key_seed).
  FileHandle body;
  uint64_t body_size = 0;
  bool encipher_body = false;
  Delivery delivery;
};

enum class Intake { Taken, Mismatch, Lost };

class Session {
 public:
  Session(SwitchState& st, ByteStream& io, int id, std::string peer)
      : st_(st), io_(io), rng_(std::random_device{}()), id_(id), peer_(std::move(peer)) {}
  ~Session() {
    // What this connection held and did not confirm waits for the next one.
    st_.note([&] {
      for (const auto& doc : in_flight_) st_.held.erase(doc);
    });
    for (const auto& [mailbox, reference] : in_flight_)
      st_.log.event("released", {{"conn", id_}, {"mailbox", mailbox}, {"ref", reference}, {"reason", "not confirmed"}});
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void run() {
    while (!st_.stopping && serve_frame()) {
    }
  }

  const std::string& source_id() const { return source_id_; }
  int requests() const { return requests_; }

 private:
  // One frame; false ends the connection.
  bool serve_frame() {
    uint8_t head[kRequestPrefix];
    if (!io_.read_exact(head, 6)) return false;
    const uint32_t length = get32(head);
    switch (frame_type(head[4], head[5])) {
      case FrameType::Ack:
      case FrameType::Reject:
        return control(head, length);
      case FrameType::Request:
        break;
      default:
        return false;  // not a frame of ours: the stream cannot be followed
    }
    // Absurd lengths close the connection rather than allocate.
    if (length < kRequestPrefix + 1 || length > st_.config.max_frame_length) return false;
    if (!io_.read_exact(head + 6, kRequestPrefix - 6)) return false;
    const std::size_t h = request_header_length(head);
    if (h > length) return false;
    std::vector<uint8_t> fixed(head, head + kRequestPrefix);
    fixed.resize(h);
    if (!io_.read_exact(fixed.data() + kRequestPrefix, h - kRequestPrefix)) return false;
    RequestRecord rec;
    parse_request_header(fixed.data(), h, rec.header);
    rec.wire_bytes = length - h;
    return answer(rec);
  }

  // Reads and drops n payload bytes; false when the connection failed.
  bool drain(std::size_t n) {
    std::vector<uint8_t> buf(std::min(n, kPiece));
    while (n > 0) {
      const std::size_t k = std::min(n, buf.size());
      if (!io_.read_exact(buf.data(), k)) return false;
      n -= k;
    }
    return true;
  }

  // Reads the request's payload (rec.wire_bytes) off the socket, deciphers
  // and inflates it as it comes, and hands the plain bytes to `sink`. The
  // whole payload is always read; once the plain bytes go wrong (or the sink
  // refuses them) the rest is only drained. A payload up to kKeptPayload is
  // also kept in the record.
  Intake take_payload(RequestRecord& rec, const PieceSink& sink) {
    const RequestHeader& hd = rec.header;
    const bool decipher = (hd.flags & kFlagEnciphered) && hd.cipher_variant == 0;
    auto key = static_cast<uint16_t>(hd.transfer_key);
    const bool hold = hd.data_size <= kKeptPayload;
    std::unique_ptr<StreamInflater> inflater;
    if (hd.flags & kFlagCompressed) inflater = std::make_unique<StreamInflater>(hd.data_size);
    const PieceSink pass = [&](const uint8_t* p, std::size_t n) {
      if (hold) rec.payload.insert(rec.payload.end(), p, p + n);
      return sink(p, n);
    };
    uint64_t plain = 0;
    bool good = true;
    std::size_t left = rec.wire_bytes;
    std::vector<uint8_t> buf(std::min(left, kPiece));
    while (left > 0) {
      const std::size_t n = std::min(left, buf.size());
      if (!io_.read_exact(buf.data(), n)) return Intake::Lost;
      left -= n;
      if (!good) continue;
      if (decipher) cipher_decipher(buf.data(), n, key);
      if (inflater) {
        good = inflater->feed(buf.data(), n, pass);
      } else {
        plain += n;
        good = plain <= hd.data_size && pass(buf.data(), n);
      }
    }
    if (good) good = inflater ? inflater->complete() : plain == hd.data_size;
    if (!good) rec.payload.clear();
    return good ? Intake::Taken : Intake::Mismatch;
  }

  bool control(const uint8_t* head, uint32_t length) {
    if (length != kControlLength) return false;
    uint8_t sum = 0;
    if (!io_.read_exact(&sum, 1)) return false;
    const bool ack = head[4] == 0xFB;
    if (frame_sum(head, 6) != sum) {
      st_.note([&] { ++st_.bad_controls; });
      return true;
    }
    if (ack) {
      confirm();
    } else if (last_.what == Delivery::What::Document) {
      // Refused: it waits for another connection at once (this one is not
      // offered it again).
      release(std::make_pair(last_.mailbox, last_.reference));
      st_.log.event("released", {{"conn", id_}, {"mailbox", last_.mailbox}, {"ref", last_.reference}, {"reason", "refused"}});
    }
    last_ = Delivery{};
    st_.note([&] { ++(ack ? st_.acks : st_.rejects); });
    return true;
  }

  void confirm(const char* by = "ack") {
    if (last_.what == Delivery::What::Document) {
      st_.store.remove(last_.mailbox, last_.reference);
      const auto doc = std::make_pair(last_.mailbox, last_.reference);
      in_flight_.erase(doc);
      st_.note([&] { st_.held.erase(doc); });
      st_.log.event("confirmed", {{"conn", id_}, {"mailbox", last_.mailbox}, {"ref", last_.reference}, {"by", by}});
    } else if (last_.what == Delivery::What::Update) {
      st_.store.clear_update(last_.mailbox, last_.update);
      update_in_flight_ = false;
      st_.log.event("confirmed", {{"conn", id_}, {"mailbox", last_.mailbox}, {"what", "update"}, {"by", by}});
    }
    last_ = Delivery{};
  }

  static Outgoing error(uint8_t status, const std::string& text) {
    Outgoing out;
    out.fields.status = status;
    out.fields.payload = bytes_of(text);
    out.fields.data_size = static_cast<uint32_t>(text.size());
    return out;
  }

  bool answer(RequestRecord& rec) {
    const RequestHeader& hd = rec.header;
    std::optional<Fault> fault = st_.faults.take();
    Outgoing out;
    std::string inbox;
    bool replaced = fault && (fault->no_answer || fault->error_status != 0 || fault->long_error_text != 0 ||
                              !fault->raw_reply.empty());
    bool taken = false;
    ++requests_;
    if (!hd.checksum_ok) {
      out = error(kStatusBadChecksum, "bad checksum");
    } else if (auto user = st_.users.find(hd.source_id); !user) {
      out = error(kStatusUnknownUser, "unknown user");
    } else if (const KeyGuard::Lock lock = st_.guard.check(Users::mailbox_of(*user), host_of(peer_)); lock.locked) {
      // Refused before the key is looked at: a guess now tells nothing.
      out = error(kStatusLockedOut, "locked out after wrong transfer keys; try again in " +
                                        std::to_string(lock.seconds_left) + " s");
      st_.log.event("locked-out", {{"conn", id_}, {"peer", peer_}, {"source", hd.source_id},
                                   {"by", lock.by_peer ? "address" : "source id"}, {"seconds_left", lock.seconds_left}});
    } else if (hd.transfer_key != cipher_transferkey(user->source_id, user->password)) {
      wrong_key(Users::mailbox_of(*user));
      out = error(kStatusBadKey, "bad transfer key");
    } else {
      inbox = Users::mailbox_of(*user);
      source_id_ = inbox;
      st_.guard.right(inbox);
      // The client took the previous reply in full: its delivery is done.
      const bool by_flag = st_.config.confirm_on_reply_seen ||
                           (st_.config.confirm_on_update_pass && update_pass_request(hd));
      if ((hd.flags & kFlagReplySeen) && by_flag) confirm("flag");
      if (!replaced) {
        if (!handle(rec, inbox, out)) return false;
        taken = true;
      }
    }
    // A refused request's payload is not looked at, only read past.
    if (!taken && !drain(rec.wire_bytes)) return false;
    const bool update_leaving = update_in_flight_ || out.delivery.what == Delivery::What::Update;
    if (!replaced && !inbox.empty() && !update_leaving && st_.store.update_waiting(inbox))
      out.fields.flags = static_cast<uint8_t>(out.fields.flags | kReplyUpdate);
    rec.status = out.fields.status;
    const bool sent = send(out, fault, rec);
    const bool document = hd.request_kind > kLastCommandKind;
    st_.log.event("request", {{"conn", id_},
                              {"source", hd.source_id},
                              {"kind", hd.request_kind},
                              {"subject", document ? "" : hd.subject},
                              {"mailbox", document ? (hd.items.empty() ? "" : hd.items[0].name) : inbox},
                              {"size", hd.data_size},
                              {"ref", out.fields.reference},
                              {"status", out.fields.status},
                              {"answered", sent ? "yes" : "no"}});
    return sent;
  }

  // A wrong key: counted, logged, and answered late, so that guessing costs
  // time even below the lock-out.
  void wrong_key(const std::string& user) {
    const KeyGuard::Wrong w = st_.guard.wrong(user, host_of(peer_));
    st_.log.event("wrong-key", {{"conn", id_}, {"peer", peer_}, {"source", user}, {"in_a_row", w.in_a_row},
                                {"from_address", w.from_peer}});
    if (w.locked.locked)
      st_.log.event("lockout", {{"by", w.locked.by_peer ? "address" : "source id"},
                                {"source", user},
                                {"peer", host_of(peer_)},
                                {"seconds", w.locked.seconds_left}});
    const int delay = st_.config.key_guard.delay_ms;
    if (delay <= 0) return;
    std::unique_lock<std::mutex> lock(st_.mutex);
    st_.changed.wait_for(lock, std::chrono::milliseconds(delay), [&] { return st_.stopping.load(); });
  }

  // Reads the payload and builds the answer; false when the connection failed.
  bool handle(RequestRecord& rec, const std::string& inbox, Outgoing& out) {
    const RequestHeader& hd = rec.header;
    if (hd.data_size > st_.config.max_document_size) {
      out = error(kStatusTooLarge, "document too large");
      return drain(rec.wire_bytes);
    }
    if (hd.flags & kFlagAnnouncement) {
      out = hd.request_kind > kLastCommandKind ? Outgoing{} : not_served();
      return drain(rec.wire_bytes);
    }
    // Typed documents first: their subject is the sender's own text.
    if (hd.request_kind > kLastCommandKind) return store(rec, out);
    // Commands: small texts. A long payload is read past and the request,
    // like any command not known here, is refused: a status 0 would read as
    // "stored" to a client that sent a document of a kind not stored here.
    const Intake intake = take_payload(rec, [](const uint8_t*, std::size_t) { return true; });
    if (intake == Intake::Lost) return false;
    if (intake == Intake::Mismatch) {
      out = error(kStatusBadPayload, "payload does not match its size");
      return true;
    }
    const std::string text(rec.payload.begin(), rec.payload.end());
    if (hd.subject == "InboxList") {
      out = inbox_list(hd, inbox);
    } else if (hd.subject == "FetchUpdate") {
      out = fetch_update(hd, inbox, text);
    } else if (hd.request_kind == 0 && text == "Fetch") {
      out = fetch(hd, inbox);
    } else {
      out = not_served();
    }
    return true;
  }

  // The requests of the catalogue update pass a client runs before its
  // acknowledgement (subjects as the client sends them; never a document).
  static bool update_pass_request(const RequestHeader& hd) {
    return hd.request_kind <= kLastCommandKind && (hd.subject == "InboxList" || hd.subject == "FetchUpdate");
  }

  static Outgoing not_served() { return error(kStatusNotServed, "request not served"); }

  // Streams the document into its mailbox as it arrives. A user's mailbox is
  // the user's own whatever case the item name is written in, and is made
  // when missing; any other mailbox must exist unless configured otherwise.
  bool store(RequestRecord& rec, Outgoing& out) {
    const RequestHeader& hd = rec.header;
    std::string mailbox = hd.items.empty() ? std::string() : hd.items[0].name;
    const std::optional<User> owner = st_.users.find(mailbox);
    if (owner) mailbox = Users::mailbox_of(*owner);
    StoreResult result = StoreResult::Failed;
    std::unique_ptr<IncomingDocument> doc =
        st_.store.begin(mailbox, owner.has_value() || st_.config.create_mailboxes, result);
    // The payload is checked even when it cannot be kept: a bad one says so first.
    bool write_failed = false;
    const Intake intake = take_payload(rec, [&](const uint8_t* p, std::size_t n) {
      if (doc && !doc->write(p, n)) write_failed = true;
      return !write_failed;
    });
    if (intake == Intake::Lost) return false;
    if (intake == Intake::Mismatch && !write_failed) {
      out = error(kStatusBadPayload, "payload does not match its size");
      return true;
    }
    if (!doc) {
      out = result == StoreResult::NoMailbox ? error(kStatusNoMailbox, "no such mailbox")
                                             : error(kStatusStoreFailed, "cannot store document");
      return true;
    }
    DocumentMeta meta;
    meta.kind = hd.request_kind;
    meta.option = hd.request_option;
    meta.subject = hd.subject;
    meta.file_name = hd.file_name;
    meta.from = hd.source_id;
    if (write_failed || st_.store.commit(*doc, meta) != StoreResult::Stored) {
      out = error(kStatusStoreFailed, "cannot store document");
      return true;
    }
    out = Outgoing{};
    out.fields.text = "OK";
    out.fields.kind = hd.request_kind;
    out.fields.reference = meta.reference;
    out.fields.flags = kReplyResult;
    st_.log.event("stored", {{"conn", id_}, {"mailbox", mailbox}, {"ref", meta.reference}, {"kind", meta.kind},
                             {"size", hd.data_size}, {"from", hd.source_id}});
    return true;
  }

  // Payload bytes as the reply carries them: compressed unless configured
  // off, enciphered when the request was.
  void pack(const RequestHeader& hd, Outgoing& out, std::vector<uint8_t> plain) {
    out.fields.data_size = static_cast<uint32_t>(plain.size());
    if (!plain.empty() && st_.config.compress_replies) {
      plain = payload_deflate(plain);
      out.fields.flags = static_cast<uint8_t>(out.fields.flags | kReplyCompressed);
    }
    if (hd.flags & kFlagEnciphered) {
      out.fields.key_seed = static_cast<uint32_t>(rng_());
      auto key = static_cast<uint16_t>(out.fields.key_seed);
      cipher_encipher(plain.data(), plain.size(), key);
      out.fields.flags = static_cast<uint8_t>(out.fields.flags | kReplyEnciphered);
    }
    out.fields.payload = std::move(plain);
  }

  // A stored document as the reply carries it: held whole when small, else
  // streamed from its file (compressed first into an unnamed scratch file,
  // since the frame's length must be known before its first byte goes out).
  bool pack_file(const RequestHeader& hd, Outgoing& out, FileHandle file, uint64_t size) {
    if (size <= kHeldWhole) {
      std::vector<uint8_t> bytes(size);
      if (size > 0 && std::fread(bytes.data(), 1, size, file.get()) != size) return false;
      pack(hd, out, std::move(bytes));
      return true;
    }
    out.fields.data_size = static_cast<uint32_t>(size);
    out.body = std::move(file);
    out.body_size = size;
    if (st_.config.compress_replies) {
      FileHandle packed = st_.store.scratch();
      uint64_t packed_size = 0;
      if (!packed || !payload_deflate_file(out.body.get(), packed.get(), packed_size)) return false;
      // A frame's length is 32 bits: a stream that grew past it goes plain.
      if (packed_size <= UINT32_MAX - 1024) {
        std::rewind(packed.get());
        out.body = std::move(packed);
        out.body_size = packed_size;
        out.fields.flags = static_cast<uint8_t>(out.fields.flags | kReplyCompressed);
      } else {
        std::rewind(out.body.get());
      }
    }
    if (hd.flags & kFlagEnciphered) {
      out.fields.key_seed = static_cast<uint32_t>(rng_());
      out.encipher_body = true;
      out.fields.flags = static_cast<uint8_t>(out.fields.flags | kReplyEnciphered);
    }
    return true;
  }

  // The oldest waiting document that no connection holds. A document held
  // by another connection is passed by at once; only when every waiting
  // one is held does the fetch wait, once and briefly, for one to settle
  // (mostly a client that has just acknowledged or refused it and closed,
  // while that connection's thread has not yet read so): so a document is
  // neither handed out twice nor missed, and held ones never delay the rest.
  Outgoing fetch(const RequestHeader& hd, const std::string& inbox) {
    for (bool waited = false;; waited = true) {
      std::vector<std::pair<std::string, uint32_t>> held_elsewhere;
      if (std::optional<Outgoing> out = fetch_unheld(hd, inbox, held_elsewhere)) return std::move(*out);
      if (held_elsewhere.empty() || waited) return Outgoing{};  // nothing waits: an empty reply
      std::unique_lock<std::mutex> lock(st_.mutex);
      st_.changed.wait_for(lock, kHeldWait, [&] {
        return st_.stopping.load() ||
               std::any_of(held_elsewhere.begin(), held_elsewhere.end(), [&](const auto& d) { return st_.held.count(d) == 0; });
      });
    }
  }

  std::optional<Outgoing> fetch_unheld(const RequestHeader& hd, const std::string& inbox,
                                       std::vector<std::pair<std::string, uint32_t>>& held_elsewhere) {
    for (const auto& listed : st_.store.list(inbox)) {
      const auto doc = std::make_pair(inbox, listed.reference);
      if (in_flight_.count(doc)) continue;
      if (!hold(doc)) {
        held_elsewhere.push_back(doc);
        continue;
      }
      DocumentMeta meta;
      FileHandle file;
      if (!st_.store.open(inbox, listed.reference, meta, file)) {
        release(doc);
        continue;
      }
      Outgoing out;
      out.fields.text = "OK";
      // A client saving the document needs a name even when none was sent.
      out.fields.file_name = meta.file_name.empty() ? "doc" + std::to_string(meta.reference) + ".dat" : meta.file_name;
      out.fields.kind = meta.kind;
      out.fields.option = meta.option;
      out.fields.reference = meta.reference;
      if (!pack_file(hd, out, std::move(file), meta.size)) {
        release(doc);
        return error(kStatusStoreFailed, "cannot read document");
      }
      // Held from here: a delivery that never leaves is given back when
      // the connection ends.
      in_flight_.insert(doc);
      out.delivery = Delivery{Delivery::What::Document, inbox, meta.reference, meta.size, {}};
      return out;
    }
    return std::nullopt;
  }

  // Takes a document for this connection; false when another connection holds it.
  bool hold(const std::pair<std::string, uint32_t>& doc) {
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(st_.mutex);
      taken = st_.held.insert(doc).second;
    }
    if (taken) st_.changed.notify_all();
    return taken;
  }
  void release(const std::pair<std::string, uint32_t>& doc) {
    st_.note([&] { st_.held.erase(doc); });
  }

  // A sender's subject as a field of the inbox list: a bar or a line end in it
  // would split the line, and "|252|" would read as a catalogue update.
  static std::string list_field(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '|' || c == '\r' || c == '\n'; }, '?');
    return text;
  }

  Outgoing inbox_list(const RequestHeader& hd, const std::string& inbox) {
    std::string list;
    for (const auto& meta : st_.store.list(inbox))
      list += std::to_string(meta.reference) + "|" + std::to_string(meta.kind) + "|" + meta.file_name + "|" +
              list_field(meta.subject) + "|\r\n";
    if (st_.store.update_waiting(inbox) && !update_in_flight_) list += "0|252|message.cfg|\r\n";
    Outgoing out;
    out.fields.text = "OK";
    out.fields.kind = hd.request_kind;
    out.fields.file_name = st_.config.inbox_list_name;
    pack(hd, out, bytes_of(list));
    return out;
  }

  Outgoing fetch_update(const RequestHeader& hd, const std::string& inbox, const std::string& text) {
    std::vector<uint8_t> catalogue;
    if (text.rfind("252|", 0) != 0 || !st_.store.read_update(inbox, catalogue)) return Outgoing{};
    Outgoing out;
    out.fields.text = "OK";
    out.fields.kind = 252;
    out.fields.file_name = "message.cfg";
    out.delivery = Delivery{Delivery::What::Update, inbox, 0, catalogue.size(), catalogue};
    pack(hd, out, std::move(catalogue));
    return out;
  }

  // Writes the reply with the fault of this reply applied, recording the
  // request first so that a client holding the reply finds it recorded;
  // false ends the connection.
  bool send(Outgoing& out, const std::optional<Fault>& fault, RequestRecord& rec) {
    long limit = -1;
    bool bad_sum = false;
    bool short_length = false;
    if (fault) {
      if (fault->no_answer) {
        st_.record(rec);
        return true;
      }
      if (!fault->raw_reply.empty()) {
        rec.answered = true;
        st_.record(rec);
        last_ = Delivery{};
        return io_.write_all(fault->raw_reply.data(), fault->raw_reply.size());
      }
      if (fault->delay_ms > 0) {
        std::unique_lock<std::mutex> lock(st_.mutex);
        st_.changed.wait_for(lock, std::chrono::milliseconds(fault->delay_ms), [&] { return st_.stopping.load(); });
      }
      if (fault->long_error_text != 0) {
        std::string text(fault->long_error_text, 'E');
        text.replace(0, std::min<std::size_t>(text.size(), 6), std::string("ERROR ").substr(0, text.size()));
        text.back() = '$';  // the last byte shows whether a reader kept the end
        out = error(fault->error_status ? fault->error_status : uint8_t{kStatusInjected}, text);
      } else if (fault->error_status != 0) {
        out = error(fault->error_status, fault->error_text);
      }
      if (!fault->reply_file_name.empty()) out.fields.file_name = fault->reply_file_name;
      out.fields.data_size += fault->data_size_excess;
      limit = fault->close_after_bytes;
      bad_sum = fault->bad_checksum;
      short_length = fault->short_frame_length;
      rec.status = out.fields.status;
    }
    std::vector<uint8_t> frame = build_reply(out.fields);
    const std::size_t sum_at = kReplyFixed + frame[50] + frame[51];
    if (out.body) {
      // The length counts the streamed payload too, and the checksum covers the length.
      put32(frame.data(), static_cast<uint32_t>(frame.size() + out.body_size));
      frame[sum_at] = frame_sum(frame.data(), sum_at);
    }
    if (bad_sum) frame[sum_at] = static_cast<uint8_t>(frame[sum_at] + 1);
    if (short_length) put32(frame.data(), static_cast<uint32_t>(sum_at));
    rec.answered = true;
    st_.record(rec);
    const uint64_t total = frame.size() + (out.body ? out.body_size : 0);
    const bool cut = limit >= 0 && static_cast<uint64_t>(limit) < total;
    const uint64_t to_write = cut ? static_cast<uint64_t>(limit) : total;
    const std::size_t head = static_cast<std::size_t>(std::min<uint64_t>(to_write, frame.size()));
    if (!io_.write_all(frame.data(), head)) return false;
    if (out.body && !write_body(out, to_write - head)) return false;
    if (cut) return false;
    last_ = out.delivery;
    if (last_.what == Delivery::What::Update) update_in_flight_ = true;
    if (last_.what != Delivery::What::Nothing)
      st_.log.event("delivered", {{"conn", id_}, {"mailbox", last_.mailbox}, {"ref", last_.reference},
                                  {"what", last_.what == Delivery::What::Update ? "update" : "document"},
                                  {"size", last_.size}});
    return true;
  }

  // Writes n bytes of the streamed payload, enciphered when it should be.
  bool write_body(const Outgoing& out, uint64_t n) {
    auto key = static_cast<uint16_t>(out.fields.key_seed);
    std::vector<uint8_t> buf(static_cast<std::size_t>(std::min<uint64_t>(n, kPiece)));
    while (n > 0) {
      const auto k = static_cast<std::size_t>(std::min<uint64_t>(n, buf.size()));
      if (std::fread(buf.data(), 1, k, out.body.get()) != k) return false;
      if (out.encipher_body) cipher_encipher(buf.data(), k, key);
      if (!io_.write_all(buf.data(), k)) return false;
      n -= k;
    }
    return true;
  }

  SwitchState& st_;
  ByteStream& io_;
  std::mt19937 rng_;
  int id_;
  std::string peer_;
  std::string source_id_;  // the user of the last request with a right key
  int requests_ = 0;
  Delivery last_;
  std::set<std::pair<std::string, uint32_t>> in_flight_;  // delivered here, held, not confirmed
  bool update_in_flight_ = false;
};

}  // namespace

void run_session(SwitchState& state, int fd, int id) {
  const std::string peer = tcp_peer(fd);
  state.log.event("connection", {{"conn", id}, {"peer", peer}});
  std::string source;
  int requests = 0;
  bool idle = false;
  if (const auto stream = open_stream(state, fd, id, peer)) {
    Session session(state, *stream, id, peer);
    session.run();
    source = session.source_id();
    requests = session.requests();
    idle = stream->idle();
  }
  state.log.event("closed", {{"conn", id},
                             {"peer", peer},
                             {"source", source},
                             {"requests", requests},
                             {"reason", state.stopping ? "switch stopping"
                                        : idle         ? "idle time-out"
                                                       : "ended"}});
  tcp_shutdown(fd);
  state.note([&] {
    state.open_sockets.erase(fd);
    ++state.closed;
    state.finished.push_back(std::this_thread::get_id());
  });
  tcp_close(fd);
}

void run_session_on(SwitchState& state, ByteStream& stream) { Session(state, stream, 0, "serial link").run(); }

}  // namespace qvs
