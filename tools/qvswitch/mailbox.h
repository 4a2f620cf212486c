// The switch's mailboxes: subdirectories of one root directory.
//
//   <root>/<MAILBOX>/<reference>.doc    the document as received (plain bytes)
//   <root>/<MAILBOX>/<reference>.meta   kind, option, subject, file name, sender
//   <root>/<SOURCEID>.update            a catalogue waiting for that user
//   <root>/.reference                   the last reference number given out
//
// Everything is written to a temporary name first and then renamed, so a
// document is never seen (nor acknowledged to its sender) half written. A
// document exists once its .meta file exists; the .meta is renamed last.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qvs {

struct DocumentMeta {
  uint32_t reference = 0;
  uint16_t kind = 0;
  uint8_t option = 0;
  std::string subject;
  std::string file_name;
  std::string from;
  uint32_t size = 0;
};

struct StoredDocument {
  DocumentMeta meta;
  std::vector<uint8_t> bytes;
};

enum class StoreResult { Stored, NoMailbox, Failed };

class MailStore {
 public:
  MailStore(std::string root, bool create_mailboxes);
  // Creates the root when needed and picks up the reference counter.
  bool open(std::string& error);

  // A mailbox or user name must stay inside the root: no separators, no
  // leading dot, no control characters.
  static bool valid_name(const std::string& name);

  StoreResult store(const std::string& mailbox, DocumentMeta& meta, const std::vector<uint8_t>& bytes);
  std::vector<DocumentMeta> list(const std::string& mailbox) const;  // oldest first
  bool read(const std::string& mailbox, uint32_t reference, StoredDocument& out) const;
  bool remove(const std::string& mailbox, uint32_t reference);

  bool update_waiting(const std::string& user) const;
  bool read_update(const std::string& user, std::vector<uint8_t>& out) const;
  bool put_update(const std::string& user, const std::vector<uint8_t>& catalogue);
  // Clears the update only when it still holds these bytes (a newer one stays).
  bool clear_update(const std::string& user, const std::vector<uint8_t>& delivered);

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  bool create_mailboxes_;
  uint32_t last_reference_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace qvs
