// zlib streams for payloads, with the inflated size held to what the frame
// announced so that a small frame cannot make the switch allocate without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvs {

// Inflates one complete zlib stream; true only when it ends and yields exactly
// `expected` bytes.
bool payload_inflate(const uint8_t* data, std::size_t n, std::size_t expected, std::vector<uint8_t>& out);

// A zlib stream of the bytes (level 6).
std::vector<uint8_t> payload_deflate(const std::vector<uint8_t>& plain);

}  // namespace qvs
