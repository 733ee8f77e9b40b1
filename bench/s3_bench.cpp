// Micro-benchmarks of the S3 client's per-request and per-byte costs: SigV4
// signing of typical object writes, and the CRC-32C of bodies.
#include <benchmark/benchmark.h>

#include "object/checksum.h"
#include "object/s3_api.h"
#include "object/sigv4.h"

namespace velk::object {
namespace {

void BM_SignPutObject(benchmark::State& state) {
  SigV4Signer signer("us-east-1", "s3");
  Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", false};
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    Headers h = {{"Host", "bucket.127.0.0.1:9000"},
                 {"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"},
                 {"Content-Type", "application/octet-stream"},
                 {"X-Amz-Meta-Crc32c", "3808858755"}};
    signer.Sign("PUT", "/dir/sub/file%20name.bin", "", h, "UNSIGNED-PAYLOAD", creds, now);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_SignPutObject);

void BM_SignUploadPartWithQuery(benchmark::State& state) {
  SigV4Signer signer("eu-west-1", "s3");
  Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "token", false};
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    std::string q = EncodeQuery({{"partNumber", "17"}, {"uploadId", "VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA"}});
    Headers h = {{"Host", "s3.eu-west-1.amazonaws.com"}, {"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"}};
    signer.Sign("PUT", "/bucket/" + EscapeKey("videos/日本/clip 01.mp4"), q, h, "UNSIGNED-PAYLOAD", creds, now);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_SignUploadPartWithQuery);

// CRC-32C of object bodies (the stored checksum), in 1 MiB blocks.
void BM_Crc32c(benchmark::State& state) {
  std::string block(1 << 20, 'x');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = crc32cUpdate(crc, block.data(), block.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_Crc32c);

}  // namespace
}  // namespace velk::object

BENCHMARK_MAIN();
