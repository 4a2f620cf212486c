/*
 * Wraps zlib for payloads in four ways. payload_inflate and payload_deflate work on a whole buffer
 * in one call. StreamInflater keeps one z_stream across feed calls, passes each piece of output to
 * a sink and counts it against the announced size. payload_deflate_file compresses the rest of one
 * file into another through two fixed buffers. Both inflating forms refuse a stream that ends
 * short, runs long or leaves input unread.
 */
#include "payload_codec.h"

namespace qvs {

namespace {
// Size of each work buffer, so one inflate call hands a sink at most this many bytes.
constexpr std::size_t kPiece = 64 * 1024;
}

bool payload_inflate(const uint8_t* data, std::size_t n, std::size_t expected, std::vector<uint8_t>& out) {
  // One byte more than announced: a stream that overfills it is refused.
  out.assign(expected + 1, 0);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    out.clear();
    return false;
  }
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  // All three must hold. The buffer is one byte larger than expected, so overfilling shows as
  // total_out above it: with expected 10, an 11-byte stream gives 11 and fails. Unread input means
  // trailing bytes after the stream's end.
  const bool ok = rc == Z_STREAM_END && zs.total_out == expected && zs.avail_in == 0;
  inflateEnd(&zs);
  if (ok) {
    out.resize(expected);
  } else {
    out.clear();
  }
  return ok;
}

std::vector<uint8_t> payload_deflate(const std::vector<uint8_t>& plain) {
  uLongf room = compressBound(static_cast<uLong>(plain.size()));
  std::vector<uint8_t> out(room);
  // An empty vector may give a null data(); the literal gives compress2 a non-null source for zero
  // bytes.
  const Bytef* src = plain.empty() ? reinterpret_cast<const Bytef*>("") : plain.data();
  if (compress2(out.data(), &room, src, static_cast<uLong>(plain.size()), 6) != Z_OK) return {};
  out.resize(room);
  return out;
}

StreamInflater::StreamInflater(uint64_t expected) : expected_(expected), out_(kPiece) {
  ready_ = inflateInit(&zs_) == Z_OK;
}

StreamInflater::~StreamInflater() {
  if (ready_) inflateEnd(&zs_);
}

bool StreamInflater::feed(const uint8_t* data, std::size_t n, const PieceSink& sink) {
  if (!ready_) return false;
  // An empty piece is accepted even after the stream has ended.
  if (n == 0) return true;
  if (ended_) return false;  // bytes after the end of the stream
  zs_.next_in = const_cast<Bytef*>(data);
  zs_.avail_in = static_cast<uInt>(n);
  while (zs_.avail_in > 0 && !ended_) {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return false;
    const std::size_t got = out_.size() - zs_.avail_out;
    produced_ += got;
    // Checked before the sink is called, so the piece that crosses the limit is never handed on.
    if (produced_ > expected_) return false;
    if (got > 0 && !sink(out_.data(), got)) return false;
    if (rc == Z_STREAM_END) ended_ = true;
  }
  // False when the stream ended with input still left in this piece.
  return zs_.avail_in == 0;
}

bool payload_deflate_file(std::FILE* in, std::FILE* out, uint64_t& written) {
  z_stream zs{};
  if (deflateInit(&zs, 6) != Z_OK) return false;
  std::vector<uint8_t> src(kPiece), dst(kPiece);
  written = 0;
  bool ok = true;
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    const std::size_t n = std::fread(src.data(), 1, src.size(), in);
    // A short read means end of file or an error, and ferror tells them apart. At end of file this
    // last block goes in with Z_FINISH, which also ends the outer loop. A 100 KiB file reads 65536
    // bytes with Z_NO_FLUSH, then 36864 with Z_FINISH.
    if (n < src.size()) {
      if (std::ferror(in)) {
        ok = false;
        break;
      }
      flush = Z_FINISH;
    }
    zs.next_in = src.data();
    zs.avail_in = static_cast<uInt>(n);
    // Repeats until deflate leaves output room, which shows it has consumed all of this block's
    // input.
    do {
      zs.next_out = dst.data();
      zs.avail_out = static_cast<uInt>(dst.size());
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      const std::size_t got = dst.size() - zs.avail_out;
      if (got > 0 && std::fwrite(dst.data(), 1, got, out) != got) {
        ok = false;
        break;
      }
      written += got;
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  // Flushing makes buffered write failures show in the result.
  return ok && std::fflush(out) == 0;
}

}  // namespace qvs
