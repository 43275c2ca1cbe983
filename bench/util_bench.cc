// Varint coding and the number parsers: the hottest paths of the record format and of type
// conversion. Inputs are fixed tables, so runs are comparable.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "util/printf.h"
#include "util/util.h"
#include "util/varint.h"

namespace {

// Values whose encodings take `bytes` bytes (1 to 9).
std::vector<std::uint64_t> valuesOfLength(int bytes) {
  // Seeding with the length gives each length its own table, identical in every run, so the
  // encoder and the decoder are timed on the same values.
  std::mt19937_64 random(bytes);
  std::vector<std::uint64_t> values(1024);
  for (auto& v : values) {
    if (bytes == 9) {
      // The formula below would stop at 2^63 for nine bytes; setting bit 63 instead keeps the
      // value above everything shorter lengths hold.
      v = random() | (1ULL << 63);
    } else {
      // Each byte carries seven bits: for two bytes low is 128 and span is 16384 - 128 = 16256,
      // giving 128 to 16383. One byte starts at 0, not 1, so that zero is included.
      std::uint64_t low = bytes == 1 ? 0 : 1ULL << (7 * (bytes - 1));
      std::uint64_t span = (1ULL << (7 * bytes)) - low;
      v = low + random() % span;
    }
  }
  return values;
}

void BM_PutVarint(benchmark::State& state) {
  auto values = valuesOfLength(static_cast<int>(state.range(0)));
  unsigned char buf[16];
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division and relies on the table holding exactly 1024
    // entries; change both together.
    benchmark::DoNotOptimize(tavrel3PutVarint(buf, values[i++ & 1023]));
    // The bytes in buf are never read back, so the compiler must be told that memory is observed
    // or it could drop the stores.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutVarint)->DenseRange(1, 9);

void BM_GetVarint(benchmark::State& state) {
  auto values = valuesOfLength(static_cast<int>(state.range(0)));
  // Nine bytes per value is the longest encoding; the extra 16 keep a decoder that reads ahead
  // inside the buffer at the last value.
  std::vector<unsigned char> encoded(values.size() * 9 + 16);
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (auto v : values) {
    // Encodings lie back to back, so the start is noted before the position advances.
    offsets.push_back(at);
    at += tavrel3PutVarint(encoded.data() + at, v);
  }
  std::size_t i = 0;
  std::uint64_t out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel3GetVarint(encoded.data() + offsets[i++ & 1023], &out));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetVarint)->DenseRange(1, 9);

void BM_GetVarint32Inline(benchmark::State& state) {
  auto values = valuesOfLength(static_cast<int>(state.range(0)));
  std::vector<unsigned char> encoded(values.size() * 9 + 16);
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (auto v : values) {
    offsets.push_back(at);
    at += tavrel3PutVarint(encoded.data() + at, v);
  }
  std::size_t i = 0;
  std::uint32_t out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(getVarint32(encoded.data() + offsets[i++ & 1023], &out));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
// Three bytes reach at most 2^21 - 1, so no value is cut off in the 32-bit result.
BENCHMARK(BM_GetVarint32Inline)->DenseRange(1, 3);

std::vector<std::string> integerTexts() {
  std::mt19937_64 random(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 1024; ++i) {
    // A shift of 0 to 62 spreads the lengths: both signs occur, from 19 digits down to -2 to 1 at
    // a shift of 62.
    std::int64_t v = static_cast<std::int64_t>(random()) >> (random() % 63);
    texts.push_back(std::to_string(v));
  }
  return texts;
}

std::vector<std::string> realTexts() {
  std::mt19937_64 random(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 1024; ++i) {
    char buf[64];
    double v = static_cast<double>(random() % 100000000) / 1000.0;
    // Every fourth value grows far beyond 15 digits, so the table mixes plain decimals with
    // exponent forms.
    if (i % 4 == 0) v *= 1e20;
    tavrel3_snprintf(sizeof(buf), buf, "%!.15g", v);
    texts.push_back(buf);
  }
  return texts;
}

void BM_Atoi64(benchmark::State& state) {
  auto texts = integerTexts();
  std::size_t i = 0;
  std::int64_t out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel3Atoi64(texts[i++ & 1023].c_str(), &out));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Atoi64);

void BM_AtoF(benchmark::State& state) {
  auto texts = realTexts();
  std::size_t i = 0;
  double out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel3AtoF(texts[i++ & 1023].c_str(), &out));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AtoF);

void BM_IsNumber(benchmark::State& state) {
  auto texts = realTexts();
  std::size_t i = 0;
  int isReal;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel3IsNumber(texts[i++ & 1023].c_str(), &isReal, 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsNumber);

// The reverse direction of type conversion: a real rendered as text the way values are.
void BM_FormatReal(benchmark::State& state) {
  std::mt19937_64 random(13);
  std::vector<double> values(1024);
  // Filled before the timed loop, so that only the formatting is measured.
  for (auto& v : values) v = static_cast<double>(random() % 100000000) / 1000.0;
  std::size_t i = 0;
  char buf[64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrel3_snprintf(sizeof(buf), buf, "%!.15g", values[i++ & 1023]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatReal);

}  // namespace
