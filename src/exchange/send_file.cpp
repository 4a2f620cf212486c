// Sending a file: staging it (measured, and compressed into a temporary copy
// when the connection compresses) and writing it in pieces of at most 4096
// bytes, so that a file is never held whole in memory.
#include <algorithm>
#include <cstdio>

#include <zlib.h>

#include "diag/error_state.h"
#include "exchange/cipher.h"
#include "exchange/connection.h"
#include "exchange/send.h"
#include "exchange/send_state.h"
#include "exchange/transfer.h"
#include "exchange/zlib_memory.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// The window of the file compressor, in and out.
constexpr uint32_t kDeflateWindow = 230;

const char* base_name_of(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (plat_isseparator(*p)) base = p + 1;
  return base;
}

// Size of an open file as a payload size; false when it cannot be told or does
// not fit the frame's 32-bit size field.
bool measure(std::FILE* f, uint32_t* size) {
  const long long n = plat_filesize(f);
  if (n < 0 || n > static_cast<long long>(UINT32_MAX)) return false;
  *size = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

int16_t xch_stagefile(Connection* conn, const char* path, std::FILE** file, uint32_t* data_size,
                      uint32_t* wire_size, const char** base) {
  *file = nullptr;
  std::FILE* f = plat_fopen(path, "rb");
  if (!f) return err_fail(-7, 9);
  if (!measure(f, data_size)) {
    std::fclose(f);
    return err_fail(-7, 9);
  }
  *base = base_name_of(path);
  err_report(nullptr, 8, 1020, {*base});

  if (conn->compress) {
    std::FILE* tmp = plat_tmpfile();
    if (!tmp) {
      std::fclose(f);
      return err_fail(-6, 19);
    }
    const int16_t r = xch_compressfile(f, tmp);
    std::fclose(f);
    if (r != 0) {
      std::fclose(tmp);
      return r;
    }
    f = tmp;
  }
  if (!measure(f, wire_size)) {
    std::fclose(f);
    return err_fail(-6, 19);
  }
  *file = f;
  return 0;
}

int16_t xch_compressfile(std::FILE* source, std::FILE* destination) {
  if (!source || !destination) return err_fail(-6, 10);
  std::rewind(source);
  z_stream z;
  xch_zprepare(z);
  if (deflateInit(&z, 6) != Z_OK) return err_fail(-6, 10);

  uint8_t in[kDeflateWindow];
  uint8_t out[kDeflateWindow];
  for (;;) {
    int flush = Z_NO_FLUSH;
    if (z.avail_in == 0) {
      const std::size_t n = std::fread(in, 1, sizeof in, source);
      if (std::ferror(source)) {
        deflateEnd(&z);
        return err_fail(-6, 11);
      }
      z.next_in = in;
      z.avail_in = static_cast<uInt>(n);
      flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    }
    z.next_out = out;
    z.avail_out = sizeof out;
    const int zr = deflate(&z, flush);
    if (zr < 0) {
      deflateEnd(&z);
      return err_fail(-6, 11);
    }
    const std::size_t produced = sizeof out - z.avail_out;
    // A full disk must not pass for a complete copy.
    if (produced != 0 && std::fwrite(out, 1, produced, destination) != produced) {
      deflateEnd(&z);
      return err_fail(-6, 11);
    }
    if (zr == Z_STREAM_END) {
      deflateEnd(&z);
      if (std::fflush(destination) != 0) return err_fail(-6, 11);
      return 0;
    }
  }
}

int16_t xch_sendfilechunk(Connection* conn) {
  if (conn == nullptr) return err_fail(-11, 54);
  if (conn->send_remaining == 0) {
    // Nothing (left) to write, e.g. an announced empty file.
    xch_releasesend(conn);
    return 0;
  }
  if (conn->send_file == nullptr) {
    xch_releasesend(conn);
    return err_fail(-7, 9);
  }
  if (conn->send_buffered == 0) {
    const uint32_t want = std::min(conn->send_remaining, kSendBufferSize);
    const std::size_t n = std::fread(conn->send_buffer, 1, want, conn->send_file);
    if (n == 0) {
      // The file gave out before the size it was announced with: the frame
      // can never be completed, so the send ends here.
      xch_releasesend(conn);
      return err_fail(-7, 9);
    }
    conn->send_buffered = static_cast<uint32_t>(n);
    conn->send_cursor = conn->send_buffer;
    if (conn->encrypt)
      crypt_encipher(&conn->cipher_key, conn->cipher_variant, conn->send_buffer, conn->send_buffered,
                     conn->send_buffer);
  }

  const uint32_t offer = std::min({conn->send_remaining, kSendBufferSize, conn->send_buffered});
  uint32_t put = 0;
  const int16_t r = xch_write(conn->transport, conn->send_cursor, offer, &put);
  if (r < 0) return r;
  if (put > offer) put = offer;
  if (put != 0) {
    const uint32_t done = conn->send_total - conn->send_remaining;
    const double percent = conn->send_total ? static_cast<double>(done) / conn->send_total * 100.0 : 100.0;
    err_report(nullptr, 8, 1008, {percent, done, conn->send_total});
  }
  conn->send_remaining -= put;
  conn->send_buffered -= put;
  conn->send_cursor += put;
  conn->deadline = xch_deadline(plat_now(), conn->timeout);
  if (conn->send_remaining == 0) {
    std::fclose(conn->send_file);
    conn->send_file = nullptr;
    conn->send_cursor = nullptr;
  }
  return 0;
}
