// Payload coding: compressing and enciphering a request payload as the send
// path does, against zlib alone; inflating and deciphering a reply against
// zlib's inflate alone.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "bench_support.h"
#include "exchange/cipher.h"

namespace {

std::vector<uint8_t> deflated(const std::vector<uint8_t>& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::vector<uint8_t> out(n);
  compress(out.data(), &n, in.data(), static_cast<uLong>(in.size()));
  out.resize(n);
  return out;
}

// zlib allocates and frees its state (some 256 KiB) on every call. Until the
// process has freed one large mapped block, the C library hands the top of its
// heap back after each call and page-faults it in again on the next, which
// would weigh on whichever benchmark happens to run first. One large block
// freed before any benchmark settles that.
const bool warmed_up = [] {
  std::vector<uint8_t> block(8u << 20, 1);
  benchmark::DoNotOptimize(block.data());
  return true;
}();

void RawCompress(benchmark::State& state) {
  benchmark::DoNotOptimize(warmed_up);
  auto in = bench::text_bytes(static_cast<std::size_t>(state.range(0)));
  std::vector<uint8_t> out(in.size() + 20 + in.size() / 500 + 64);
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    compress(out.data(), &n, in.data(), static_cast<uLong>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void LibCompress(benchmark::State& state) {
  auto in = bench::text_bytes(static_cast<std::size_t>(state.range(0)));
  std::vector<uint8_t> out(in.size() + 20 + in.size() / 500 + 64);
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    compress(out.data(), &n, in.data(), static_cast<uLong>(in.size()));
    CipherKey key = 0x1234;
    crypt_encipher(&key, 0, out.data(), static_cast<uint32_t>(n), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawInflate(benchmark::State& state) {
  auto plain = bench::text_bytes(static_cast<std::size_t>(state.range(0)));
  auto packed = deflated(plain);
  std::vector<uint8_t> out(plain.size());
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(out.size());
    uncompress(out.data(), &n, packed.data(), static_cast<uLong>(packed.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void LibInflate(benchmark::State& state) {
  auto plain = bench::text_bytes(static_cast<std::size_t>(state.range(0)));
  auto packed = deflated(plain);
  CipherKey key = 0x4321;
  crypt_encipher(&key, 0, packed.data(), static_cast<uint32_t>(packed.size()), packed.data());
  std::vector<uint8_t> work(packed.size()), out(plain.size());
  for (auto _ : state) {
    CipherKey k = 0x4321;
    crypt_decipher(&k, 0, packed.data(), static_cast<uint32_t>(packed.size()), work.data());
    uLongf n = static_cast<uLongf>(out.size());
    uncompress(out.data(), &n, work.data(), static_cast<uLong>(work.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(RawCompress)->Arg(4096)->Arg(1 << 20);
BENCHMARK(LibCompress)->Arg(4096)->Arg(1 << 20);
BENCHMARK(RawInflate)->Arg(4096)->Arg(1 << 20);
BENCHMARK(LibInflate)->Arg(4096)->Arg(1 << 20);
