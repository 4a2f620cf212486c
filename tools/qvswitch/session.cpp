// One client connection: frames in, replies out, deliveries confirmed.
//
// Delivery bookkeeping: each reply delivers at most one thing (a document or
// the catalogue update). It stays in the inbox until the client confirms it,
// either with the acknowledgement frame or by sending its next request with
// flag 0x0100 (it accepted the previous reply; can be turned off). A rejection, or a connection
// that ends, leaves it waiting for a later connection. Within one connection
// a delivered document is not offered a second time.
#include <chrono>
#include <random>
#include <set>

#include "byte_stream.h"
#include "payload_codec.h"
#include "socket_io.h"
#include "switch_cipher.h"
#include "switch_state.h"

namespace qvs {

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct Delivery {
  enum class What { Nothing, Document, Update } what = What::Nothing;
  std::string mailbox;  // the document's mailbox, or the user for an update
  uint32_t reference = 0;
  std::vector<uint8_t> update;  // the catalogue bytes delivered
};

struct Outgoing {
  ReplyFields fields;
  Delivery delivery;
};

class Session {
 public:
  Session(SwitchState& st, ByteStream& io) : st_(st), io_(io), rng_(std::random_device{}()) {}

  void run() {
    while (!st_.stopping && serve_frame()) {
    }
  }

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
    std::vector<uint8_t> wire(length - h);
    if (!wire.empty() && !io_.read_exact(wire.data(), wire.size())) return false;
    rec.wire_bytes = wire.size();
    return answer(rec, wire);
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
    if (ack) confirm();
    last_ = Delivery{};
    st_.note([&] { ++(ack ? st_.acks : st_.rejects); });
    return true;
  }

  void confirm() {
    if (last_.what == Delivery::What::Document) {
      st_.store.remove(last_.mailbox, last_.reference);
      in_flight_.erase(last_.reference);
    } else if (last_.what == Delivery::What::Update) {
      st_.store.clear_update(last_.mailbox, last_.update);
      update_in_flight_ = false;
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

  bool answer(RequestRecord& rec, const std::vector<uint8_t>& wire) {
    const RequestHeader& hd = rec.header;
    std::optional<Fault> fault = st_.faults.take();
    Outgoing out;
    std::string inbox;
    bool replaced = fault && (fault->no_answer || fault->error_status != 0 || fault->long_error_text != 0 ||
                              !fault->raw_reply.empty());
    if (!hd.checksum_ok) {
      out = error(kStatusBadChecksum, "bad checksum");
    } else if (auto user = st_.users.find(hd.source_id); !user) {
      out = error(kStatusUnknownUser, "unknown user");
    } else if (hd.transfer_key != cipher_transferkey(user->source_id, user->password)) {
      out = error(kStatusBadKey, "bad transfer key");
    } else {
      inbox = user->source_id.substr(0, 8);
      // The client took the previous reply in full: its delivery is done.
      if ((hd.flags & kFlagReplySeen) && st_.config.confirm_on_reply_seen) confirm();
      if (!replaced) out = handle(hd, inbox, wire, rec.payload);
    }
    const bool update_leaving = update_in_flight_ || out.delivery.what == Delivery::What::Update;
    if (!replaced && !inbox.empty() && !update_leaving && st_.store.update_waiting(inbox))
      out.fields.flags = static_cast<uint8_t>(out.fields.flags | kReplyUpdate);
    rec.status = out.fields.status;
    return send(out, fault, rec);
  }

  // The request's payload as the client meant it; false when it does not
  // match the size the frame announced.
  bool unpack(const RequestHeader& hd, std::vector<uint8_t> wire, std::vector<uint8_t>& plain) const {
    if ((hd.flags & kFlagEnciphered) && hd.cipher_variant == 0) {
      auto key = static_cast<uint16_t>(hd.transfer_key);
      cipher_decipher(wire.data(), wire.size(), key);
    }
    if (hd.flags & kFlagCompressed) return payload_inflate(wire.data(), wire.size(), hd.data_size, plain);
    if (wire.size() != hd.data_size) return false;
    plain = std::move(wire);
    return true;
  }

  Outgoing handle(const RequestHeader& hd, const std::string& inbox, const std::vector<uint8_t>& wire,
                  std::vector<uint8_t>& plain) {
    if (hd.flags & kFlagAnnouncement) {
      if (hd.data_size > st_.config.max_document_size) return error(kStatusTooLarge, "document too large");
      return Outgoing{};
    }
    if (hd.data_size > st_.config.max_document_size) return error(kStatusTooLarge, "document too large");
    if (!unpack(hd, wire, plain)) return error(kStatusBadPayload, "payload does not match its size");
    const std::string text(plain.begin(), plain.end());
    // Typed documents first: their subject is the sender's own text.
    if (hd.request_kind > 256) return store(hd, plain);
    if (hd.subject == "InboxList") return inbox_list(hd, inbox);
    if (hd.subject == "FetchUpdate") return fetch_update(hd, inbox, text);
    if (hd.request_kind == 0 && text == "Fetch") return fetch(hd, inbox);
    return Outgoing{};  // other commands: accepted, nothing to say
  }

  Outgoing store(const RequestHeader& hd, const std::vector<uint8_t>& plain) {
    const std::string mailbox = hd.items.empty() ? std::string() : hd.items[0].name;
    DocumentMeta meta;
    meta.kind = hd.request_kind;
    meta.option = hd.request_option;
    meta.subject = hd.subject;
    meta.file_name = hd.file_name;
    meta.from = hd.source_id;
    switch (st_.store.store(mailbox, meta, plain)) {
      case StoreResult::NoMailbox: return error(kStatusNoMailbox, "no such mailbox");
      case StoreResult::Failed: return error(kStatusStoreFailed, "cannot store document");
      case StoreResult::Stored: break;
    }
    Outgoing out;
    out.fields.text = "OK";
    out.fields.kind = hd.request_kind;
    out.fields.reference = meta.reference;
    out.fields.flags = kReplyResult;
    return out;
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

  Outgoing fetch(const RequestHeader& hd, const std::string& inbox) {
    for (const auto& meta : st_.store.list(inbox)) {
      if (in_flight_.count(meta.reference)) continue;
      StoredDocument doc;
      if (!st_.store.read(inbox, meta.reference, doc)) continue;
      Outgoing out;
      out.fields.text = "OK";
      // A client saving the document needs a name even when none was sent.
      out.fields.file_name = meta.file_name.empty() ? "doc" + std::to_string(meta.reference) + ".dat" : meta.file_name;
      out.fields.kind = meta.kind;
      out.fields.option = meta.option;
      out.fields.reference = meta.reference;
      pack(hd, out, std::move(doc.bytes));
      out.delivery = Delivery{Delivery::What::Document, inbox, meta.reference, {}};
      return out;
    }
    return Outgoing{};  // nothing waits: an empty reply
  }

  Outgoing inbox_list(const RequestHeader& hd, const std::string& inbox) {
    std::string list;
    for (const auto& meta : st_.store.list(inbox))
      list += std::to_string(meta.reference) + "|" + std::to_string(meta.kind) + "|" + meta.file_name + "|\r\n";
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
    out.delivery = Delivery{Delivery::What::Update, inbox, 0, catalogue};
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
        st_.note([&] { st_.requests.push_back(rec); });
        return true;
      }
      if (!fault->raw_reply.empty()) {
        rec.answered = true;
        st_.note([&] { st_.requests.push_back(rec); });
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
    if (bad_sum) frame[sum_at] = static_cast<uint8_t>(frame[sum_at] + 1);
    if (short_length) put32(frame.data(), static_cast<uint32_t>(sum_at));
    rec.answered = true;
    st_.note([&] { st_.requests.push_back(rec); });
    if (limit >= 0 && static_cast<std::size_t>(limit) < frame.size()) {
      io_.write_all(frame.data(), static_cast<std::size_t>(limit));
      return false;
    }
    if (!io_.write_all(frame.data(), frame.size())) return false;
    last_ = out.delivery;
    if (last_.what == Delivery::What::Document) in_flight_.insert(last_.reference);
    if (last_.what == Delivery::What::Update) update_in_flight_ = true;
    return true;
  }

  SwitchState& st_;
  ByteStream& io_;
  std::mt19937 rng_;
  Delivery last_;
  std::set<uint32_t> in_flight_;
  bool update_in_flight_ = false;
};

}  // namespace

void run_session(SwitchState& state, int fd) {
  SocketStream stream(fd);
  Session(state, stream).run();
  tcp_shutdown(fd);
  state.note([&] {
    state.open_sockets.erase(fd);
    ++state.closed;
  });
  tcp_close(fd);
}

void run_session_on(SwitchState& state, ByteStream& stream) { Session(state, stream).run(); }

}  // namespace qvs
