// The switch's mailboxes: subdirectories of one root directory.
//
//   <root>/<MAILBOX>/<reference>.doc    the document as received (plain bytes)
//   <root>/<MAILBOX>/<reference>.meta   kind, option, subject, file name, sender
//   <root>/<SOURCEID>.update            a catalogue waiting for that user
//   <root>/.reference                   the highest reference number reserved
//
// Everything is written to a temporary name first, flushed, and then renamed,
// and the directory is flushed before the sender is told "stored", so a
// document is never seen (nor acknowledged to its sender) half written, nor
// lost by a crash after "stored". A document exists once its .meta file
// exists; the .meta is renamed last. Opening the store removes what a switch
// stopped part-way left: temporary files and a .doc without its .meta.
// Documents stream: one arriving is written to its file piece by piece as it
// comes off the wire, and one delivered is read from its file the same way.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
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

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// A document on its way in: a hidden temporary file in its mailbox, given a
// reference and made visible only by MailStore::commit. Dropped uncommitted,
// it leaves nothing behind.
class IncomingDocument {
 public:
  ~IncomingDocument();
  IncomingDocument(const IncomingDocument&) = delete;
  IncomingDocument& operator=(const IncomingDocument&) = delete;

  bool write(const uint8_t* data, std::size_t n);
  uint64_t size() const { return size_; }

 private:
  friend class MailStore;
  IncomingDocument(std::filesystem::path box, std::filesystem::path temp, FileHandle file)
      : box_(std::move(box)), temp_(std::move(temp)), file_(std::move(file)) {}
  std::filesystem::path box_, temp_;
  FileHandle file_;
  uint64_t size_ = 0;
  bool committed_ = false;
};

class MailStore {
 public:
  explicit MailStore(std::string root);
  // Creates the root when needed, removes leftovers of an interrupted run
  // (see removed_at_open) and picks up the reference counter.
  bool open(std::string& error);
  const std::vector<std::string>& removed_at_open() const { return removed_at_open_; }

  // A mailbox or user name must stay inside the root: no separators, no
  // leading dot, no control characters.
  static bool valid_name(const std::string& name);

  // Stores a whole document, creating its mailbox when needed.
  StoreResult store(const std::string& mailbox, DocumentMeta& meta, const std::vector<uint8_t>& bytes);
  // The streaming form of store: begin, write the pieces, commit. begin gives
  // nothing (and says why in `result`) when the mailbox cannot take it; a
  // missing mailbox is created only when `create` is set.
  std::unique_ptr<IncomingDocument> begin(const std::string& mailbox, bool create, StoreResult& result);
  // Gives the document its reference (into meta, with its size) and makes it visible.
  StoreResult commit(IncomingDocument& doc, DocumentMeta& meta);
  // A stored document opened for reading, with its metadata; false when it is gone.
  bool open(const std::string& mailbox, uint32_t reference, DocumentMeta& meta, FileHandle& file) const;
  // A scratch file in the root that vanishes when closed (it has no name).
  FileHandle scratch() const;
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
  void remove_leftovers(const std::filesystem::path& dir);
  bool next_reference(uint32_t& reference);

  static constexpr uint32_t kReservedBlock = 1000;

  std::string root_;
  std::vector<std::string> removed_at_open_;
  uint32_t last_reference_ = 0;
  uint32_t reserved_ = 0;  // .reference holds this: the highest number that may have gone out
  mutable std::atomic<uint64_t> temp_counter_{0};
  mutable std::mutex mutex_;
};

}  // namespace qvs
