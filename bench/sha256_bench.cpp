// SHA-256 throughput of our streaming hasher.
//
//   sha256_bench [benchmark flags]   Google Benchmark cases over in-memory buffers
//   sha256_bench --file PATH         hashes PATH in 1 MiB reads, as the install engine does;
//                                    prints "<digest>  <path>" and a throughput line
//                                    (bench/run compares this with openssl and sha256sum)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"

namespace {

using sorn::crypto::Sha256;

// Bytes per read() in --file mode; the same 1 << 20 also serves as the MiB divisor in the
// throughput line.
constexpr size_t kReadBuffer = 1 << 20;

int hashFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "sha256_bench: open %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<uint8_t> buffer(kReadBuffer);
  Sha256 hash;
  uint64_t total = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      std::fprintf(stderr, "sha256_bench: read %s: %s\n", path, std::strerror(errno));
      ::close(fd);
      return 1;
    }
    // A zero-byte read is end of file, so an empty file still prints a digest, with 0 bytes
    // counted.
    if (n == 0)
      break;
    hash.update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  // The digest is finished before the clock is read, so finalising counts in the timing but
  // close() does not.
  const std::string digest = hash.finishHex();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  std::printf("%s  %s\n", digest.c_str(), path);
  // Rate is bytes / 2^20 / seconds: 512 MiB read in 0.800 s prints 640.0 MiB/s, and a zero elapsed
  // time prints 0.0 instead of dividing by zero.
  std::printf("%.1f MiB/s (%llu bytes in %.3f s)\n",
              seconds > 0 ? static_cast<double>(total) / (1 << 20) / seconds : 0.0,
              static_cast<unsigned long long>(total), seconds);
  return 0;
}

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> data(size);
  uint32_t x = 2463534242u;  // xorshift: incompressible enough, and the same every run
  for (auto& b : data) {
    // Each xorshift step updates the whole 32-bit state; the byte keeps only its low 8 bits.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return data;
}

// A 64 MiB stream fed in pieces of the given size.
void BM_Sha256Stream(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  // The buffer is built once, outside the timed loop, so generating it is not measured.
  const std::vector<uint8_t> data = pattern(64 << 20);
  for (auto _ : state) {
    Sha256 hash;
    for (size_t pos = 0; pos < data.size(); pos += piece)
      hash.update(std::span<const uint8_t>(data).subspan(pos, std::min(piece, data.size() - pos)));
    // Keeping the digest alive stops the compiler from discarding the hashing as dead work.
    benchmark::DoNotOptimize(hash.finish());
  }
  // Each iteration hashes all 64 MiB, so the reported rate is iterations times the buffer size
  // over the time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256Stream)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// Small one-shot digests: key identifiers, instance identities.
void BM_Sha256Small(benchmark::State& state) {
  const std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(sorn::crypto::sha256(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256Small)->Arg(32)->Arg(256)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
  // A --file flag anywhere wins before Google Benchmark parses flags, and its PATH is the next
  // argument.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--file") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: sha256_bench --file PATH\n");
        return 2;
      }
      return hashFile(argv[i + 1]);
    }
  }
  benchmark::Initialize(&argc, argv);
  // Flags Google Benchmark does not recognise end the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
