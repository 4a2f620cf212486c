#include "payload_codec.h"

#include <zlib.h>

namespace qvs {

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
  const Bytef* src = plain.empty() ? reinterpret_cast<const Bytef*>("") : plain.data();
  if (compress2(out.data(), &room, src, static_cast<uLong>(plain.size()), 6) != Z_OK) return {};
  out.resize(room);
  return out;
}

}  // namespace qvs
