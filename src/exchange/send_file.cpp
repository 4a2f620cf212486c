// Staging a file to be sent: measured, and compressed into a temporary copy
// when the connection compresses.
#include "exchange/send_file.h"

#include <cstdio>

#include <zlib.h>

#include "diag/error_codes.h"
#include "diag/error_state.h"
#include "exchange/connection.h"
#include "exchange/zlib_memory.h"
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
  if (!f) return err_fail(QV_ERR_FILE, kErrSendFile);
  if (!measure(f, data_size)) {
    std::fclose(f);
    return err_fail(QV_ERR_FILE, kErrSendFile);
  }
  *base = base_name_of(path);
  err_report(8, 1020, {*base});

  if (conn->compress) {
    std::FILE* tmp = plat_tmpfile();
    if (!tmp) {
      std::fclose(f);
      return err_fail(QV_ERR_RESOURCE, kErrTempFile);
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
    return err_fail(QV_ERR_RESOURCE, kErrTempFile);
  }
  *file = f;
  return 0;
}

int16_t xch_compressfile(std::FILE* source, std::FILE* destination) {
  if (!source || !destination) return err_fail(QV_ERR_RESOURCE, kErrDeflateStart);
  std::rewind(source);
  z_stream z;
  xch_zprepare(z);
  if (deflateInit(&z, 6) != Z_OK) return err_fail(QV_ERR_RESOURCE, kErrDeflateStart);

  uint8_t in[kDeflateWindow];
  uint8_t out[kDeflateWindow];
  for (;;) {
    int flush = Z_NO_FLUSH;
    if (z.avail_in == 0) {
      const std::size_t n = std::fread(in, 1, sizeof in, source);
      if (std::ferror(source)) {
        deflateEnd(&z);
        return err_fail(QV_ERR_RESOURCE, kErrCompress);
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
      return err_fail(QV_ERR_RESOURCE, kErrCompress);
    }
    const std::size_t produced = sizeof out - z.avail_out;
    // A full disk must not pass for a complete copy.
    if (produced != 0 && std::fwrite(out, 1, produced, destination) != produced) {
      deflateEnd(&z);
      return err_fail(QV_ERR_RESOURCE, kErrCompress);
    }
    if (zr == Z_STREAM_END) {
      deflateEnd(&z);
      if (std::fflush(destination) != 0) return err_fail(QV_ERR_RESOURCE, kErrCompress);
      return 0;
    }
  }
}

