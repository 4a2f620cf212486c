#include "mailbox.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qvs {

namespace {

// Data and size on disk before anything names the file as done.
bool sync_file(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

// A rename or a new entry is on disk only once its directory is flushed.
bool sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool write_file(const fs::path& path, const void* data, std::size_t n) {
  FileHandle out(std::fopen(path.c_str(), "wb"));
  if (!out) return false;
  if (n > 0 && std::fwrite(data, 1, n, out.get()) != n) return false;
  if (!sync_file(out.get())) return false;
  return std::fclose(out.release()) == 0;
}

// Writes and flushes beside the target under a hidden temporary name, then
// renames; the caller flushes the directory.
bool write_atomic(const fs::path& path, const void* data, std::size_t n) {
  fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  if (!write_file(tmp, data, n)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
  return !ec;
}

// What a switch stopped part-way leaves: its hidden temporary files (".*.tmp",
// ".scratch-*"). Never anything a client was told is stored.
bool is_temporary(const std::string& name) {
  return name.size() > 1 && name[0] == '.' &&
         ((name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) || name.rfind(".scratch-", 0) == 0);
}

bool read_file(const fs::path& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Metadata texts may hold any byte: escape what would break a line.
std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == '%' || c >= 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ref_name(uint32_t reference) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010u", reference);
  return buf;
}

bool parse_meta(const fs::path& path, DocumentMeta& meta) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    try {
      if (key == "reference") meta.reference = static_cast<uint32_t>(std::stoul(value));
      else if (key == "kind") meta.kind = static_cast<uint16_t>(std::stoul(value));
      else if (key == "option") meta.option = static_cast<uint8_t>(std::stoul(value));
      else if (key == "size") meta.size = static_cast<uint32_t>(std::stoul(value));
      else if (key == "subject") meta.subject = unescape(value);
      else if (key == "file") meta.file_name = unescape(value);
      else if (key == "from") meta.from = unescape(value);
    } catch (const std::exception&) {
      return false;
    }
  }
  return meta.reference != 0;
}

}  // namespace

MailStore::MailStore(std::string root) : root_(std::move(root)) {}

bool MailStore::open(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (!fs::is_directory(root_, ec)) {
    error = "cannot use mailbox directory " + root_;
    return false;
  }
  std::vector<uint8_t> counter;
  if (read_file(fs::path(root_) / ".reference", counter)) {
    try {
      last_reference_ = static_cast<uint32_t>(std::stoul(std::string(counter.begin(), counter.end())));
    } catch (const std::exception&) {
      last_reference_ = 0;
    }
  }
  reserved_ = 0;
  removed_at_open_.clear();
  remove_leftovers(root_);
  // Never hand out a number already on disk, even if the counter file is lost.
  for (const auto& box : fs::directory_iterator(root_, ec)) {
    if (!box.is_directory() || box.path().filename().string()[0] == '.') continue;
    remove_leftovers(box.path());
    for (const auto& f : fs::directory_iterator(box.path(), ec)) {
      if (f.path().extension() != ".meta" || f.path().filename().string()[0] == '.') continue;
      try {
        last_reference_ = std::max(last_reference_, static_cast<uint32_t>(std::stoul(f.path().stem().string())));
      } catch (const std::exception&) {
      }
    }
  }
  return true;
}

void MailStore::remove_leftovers(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (const auto& f : fs::directory_iterator(dir, ec)) {
    if (!f.is_regular_file(ec)) continue;
    const std::string name = f.path().filename().string();
    // A document whose .meta never landed was never answered "stored" (and
    // one whose .meta went first was being removed): its sender still has it.
    const bool orphan = name[0] != '.' && f.path().extension() == ".doc" &&
                        !fs::exists(fs::path(f.path()).replace_extension(".meta"), ec);
    if (is_temporary(name) || orphan) gone.push_back(f.path());
  }
  for (const auto& path : gone) {
    if (fs::remove(path, ec)) removed_at_open_.push_back(path.string());
  }
  if (!gone.empty()) sync_dir(dir);
}

bool MailStore::valid_name(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

StoreResult MailStore::store(const std::string& mailbox, DocumentMeta& meta, const std::vector<uint8_t>& bytes) {
  StoreResult result = StoreResult::Failed;
  auto doc = begin(mailbox, true, result);
  if (!doc) return result;
  if (!doc->write(bytes.data(), bytes.size())) return StoreResult::Failed;
  return commit(*doc, meta);
}

IncomingDocument::~IncomingDocument() {
  file_.reset();
  if (!committed_) {
    std::error_code ec;
    fs::remove(temp_, ec);
  }
}

bool IncomingDocument::write(const uint8_t* data, std::size_t n) {
  if (n == 0) return true;
  if (!file_ || std::fwrite(data, 1, n, file_.get()) != n) return false;
  size_ += n;
  return true;
}

std::unique_ptr<IncomingDocument> MailStore::begin(const std::string& mailbox, bool create, StoreResult& result) {
  result = StoreResult::NoMailbox;
  if (!valid_name(mailbox)) return nullptr;
  const fs::path box = fs::path(root_) / mailbox;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    if (!fs::is_directory(box, ec)) {
      if (!create) return nullptr;
      result = StoreResult::Failed;
      fs::create_directories(box, ec);
      // The new mailbox must outlive a crash as surely as what goes into it.
      if (ec || !sync_dir(root_)) return nullptr;
    }
  }
  result = StoreResult::Failed;
  // Hidden and unique: list() passes it over, and sessions never share one.
  const fs::path temp = box / (".in-" + std::to_string(::getpid()) + "-" + std::to_string(++temp_counter_) + ".tmp");
  FileHandle file(std::fopen(temp.c_str(), "wb"));
  if (!file) return nullptr;
  return std::unique_ptr<IncomingDocument>(new IncomingDocument(box, temp, std::move(file)));
}

// The order is what makes "stored" true after a crash: the document's data
// is flushed before its name appears, its .meta (which makes it visible) is
// flushed before it is renamed, and the mailbox directory (both renames) is
// flushed before the caller answers. Sessions flush in parallel: only the
// reference is taken under the lock.
StoreResult MailStore::commit(IncomingDocument& doc, DocumentMeta& meta) {
  if (doc.committed_ || !doc.file_ || doc.size_ > UINT32_MAX) return StoreResult::Failed;
  if (!sync_file(doc.file_.get())) return StoreResult::Failed;
  if (std::fclose(doc.file_.release()) != 0) return StoreResult::Failed;
  if (!next_reference(meta.reference)) return StoreResult::Failed;
  meta.size = static_cast<uint32_t>(doc.size_);
  const std::string name = ref_name(meta.reference);
  const fs::path final_doc = doc.box_ / (name + ".doc");
  std::error_code ec;
  fs::rename(doc.temp_, final_doc, ec);
  if (ec) return StoreResult::Failed;
  doc.committed_ = true;
  std::ostringstream m;
  m << "reference=" << meta.reference << "\nkind=" << meta.kind << "\noption=" << unsigned{meta.option}
    << "\nsize=" << meta.size << "\nsubject=" << escape(meta.subject) << "\nfile=" << escape(meta.file_name)
    << "\nfrom=" << escape(meta.from) << "\n";
  const std::string text = m.str();
  const fs::path final_meta = doc.box_ / (name + ".meta");
  if (!write_atomic(final_meta, text.data(), text.size()) || !sync_dir(doc.box_)) {
    // Not known to be on disk: not stored, and nothing half there stays visible.
    fs::remove(final_meta, ec);
    fs::remove(final_doc, ec);
    return StoreResult::Failed;
  }
  return StoreResult::Stored;
}

// References are reserved on disk a block at a time, before any of them is
// given out: after a crash numbers may skip, but one a host has seen (and
// may recognise a document by) is never given out again, and the flush
// costs one per block rather than one per document.
bool MailStore::next_reference(uint32_t& reference) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_reference_ == UINT32_MAX) return false;
  if (last_reference_ >= reserved_) {
    const uint32_t upto = last_reference_ + std::min<uint32_t>(kReservedBlock, UINT32_MAX - last_reference_);
    const std::string counter = std::to_string(upto);
    if (!write_atomic(fs::path(root_) / ".reference", counter.data(), counter.size()) || !sync_dir(root_))
      return false;
    reserved_ = upto;
  }
  reference = ++last_reference_;
  return true;
}

bool MailStore::open(const std::string& mailbox, uint32_t reference, DocumentMeta& meta, FileHandle& file) const {
  if (!valid_name(mailbox)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const fs::path base = fs::path(root_) / mailbox / ref_name(reference);
  meta = DocumentMeta{};
  if (!parse_meta(fs::path(base.string() + ".meta"), meta)) return false;
  // Once open, a removal by another session no longer takes the bytes away.
  file.reset(std::fopen((base.string() + ".doc").c_str(), "rb"));
  return file != nullptr;
}

FileHandle MailStore::scratch() const {
  std::string name = (fs::path(root_) / ".scratch-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return nullptr;
  ::unlink(name.c_str());
  FileHandle file(::fdopen(fd, "w+b"));
  if (!file) ::close(fd);
  return file;
}

std::vector<DocumentMeta> MailStore::list(const std::string& mailbox) const {
  std::vector<DocumentMeta> out;
  if (!valid_name(mailbox)) return out;
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(fs::path(root_) / mailbox, ec)) {
    if (f.path().extension() != ".meta" || f.path().filename().string()[0] == '.') continue;
    DocumentMeta meta;
    if (parse_meta(f.path(), meta)) out.push_back(meta);
  }
  std::sort(out.begin(), out.end(),
            [](const DocumentMeta& a, const DocumentMeta& b) { return a.reference < b.reference; });
  return out;
}

bool MailStore::read(const std::string& mailbox, uint32_t reference, StoredDocument& out) const {
  if (!valid_name(mailbox)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const fs::path base = fs::path(root_) / mailbox / ref_name(reference);
  out = StoredDocument{};
  if (!parse_meta(fs::path(base.string() + ".meta"), out.meta)) return false;
  return read_file(fs::path(base.string() + ".doc"), out.bytes);
}

bool MailStore::remove(const std::string& mailbox, uint32_t reference) {
  if (!valid_name(mailbox)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const fs::path base = fs::path(root_) / mailbox / ref_name(reference);
  std::error_code ec;
  const bool gone = fs::remove(fs::path(base.string() + ".meta"), ec);
  fs::remove(fs::path(base.string() + ".doc"), ec);
  return gone;
}

bool MailStore::update_waiting(const std::string& user) const {
  if (!valid_name(user)) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(root_) / (user + ".update"), ec);
}

bool MailStore::read_update(const std::string& user, std::vector<uint8_t>& out) const {
  if (!valid_name(user)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return read_file(fs::path(root_) / (user + ".update"), out);
}

bool MailStore::put_update(const std::string& user, const std::vector<uint8_t>& catalogue) {
  if (!valid_name(user)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return write_atomic(fs::path(root_) / (user + ".update"), catalogue.data(), catalogue.size()) && sync_dir(root_);
}

bool MailStore::clear_update(const std::string& user, const std::vector<uint8_t>& delivered) {
  if (!valid_name(user)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const fs::path path = fs::path(root_) / (user + ".update");
  std::vector<uint8_t> now;
  if (!read_file(path, now) || now != delivered) return false;
  std::error_code ec;
  return fs::remove(path, ec);
}

}  // namespace qvs
