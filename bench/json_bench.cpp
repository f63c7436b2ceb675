// JSON parse and write speed on a ~1 MB document shaped like inventory
// reports: records of strings (escapes, non-ASCII), numbers, nested objects
// and arrays.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <random>
#include <string>

#include "json/json.h"

namespace zv {
namespace {

// A lower bound: Document adds whole records until their compact size reaches 1048576 bytes.
constexpr size_t kTargetBytes = size_t{1} << 20;

// Builds one record from its number and the shared generator. Both decide the content, so records
// must be built in the same order for the document to repeat.
json::Value Record(std::mt19937_64& rng, int n) {
  std::uniform_int_distribution<int> octet(0, 255);
  std::uniform_real_distribution<double> unit(0, 1);
  std::string ip = fmt::format("10.{}.{}.{}", octet(rng), octet(rng), octet(rng));

  json::Value tags = json::Value::MakeArray();
  // From 0 to 4 tags, so empty arrays occur too: n = 5 gives none, n = 3 gives tag-21, tag-22 and
  // tag-23.
  for (int i = 0, k = n % 5; i < k; ++i) tags.Push(fmt::format("tag-{}", (n * 7 + i) % 97));

  json::Value samples = json::Value::MakeArray();
  for (int i = 0; i < 8; ++i) samples.Push(unit(rng) * 1000);

  json::Value metrics = json::Value::MakeObject();
  // Covers different number forms: fractions, integers beyond 32 bits, zero or negative integers,
  // and values under 1e-9. The remainder is taken unsigned before the cast, so only `delta` can be
  // negative.
  metrics.Set("cpu", unit(rng))
      .Set("rss", int64_t(rng() % 4'000'000'000))
      .Set("delta", -int64_t(rng() % 100'000))
      .Set("tiny", unit(rng) * 1e-9)
      .Set("samples", std::move(samples));

  json::Value r = json::Value::MakeObject();
  r.Set("id", n)
      .Set("hostname", fmt::format("host-{}.eu-west.example", n))
      .Set("addr", ip)
      .Set("up", n % 3 != 0)
      .Set("owner", nullptr)
      // Quotes, backslashes, control characters, HTML-sensitive characters,
      // accented Latin, CJK, an emoji and a line separator: every escape path.
      .Set("note", fmt::format("path C:\\agent\\{} said \"ok\"\n\tnext <b>&</b> caf\u00e9 \u65e5\u672c \U0001F600 "
                               "\u2028 \x01 end",
                               n))
      .Set("tags", std::move(tags))
      .Set("metrics", std::move(metrics));
  return r;
}

// Built once, on first use, and shared by the write benchmarks. The fixed seed gives them the same
// document on each run of the same build.
const json::Value& Document() {
  static const json::Value doc = [] {
    std::mt19937_64 rng(42);
    json::Value records = json::Value::MakeArray();
    size_t bytes = 0;
    for (int n = 0; bytes < kTargetBytes; ++n) {
      json::Value r = Record(rng, n);
      // The extra byte stands for the comma between records. The size is taken before the record
      // is moved away.
      bytes += json::Write(r).size() + 1;
      records.Push(std::move(r));
    }
    json::Value d = json::Value::MakeObject();
    d.Set("schema", "inventory/1").Set("records", std::move(records));
    return d;
  }();
  return doc;
}

const std::string& DocumentText() {
  static const std::string text = json::Write(Document());
  return text;
}

// Arg: 1 to keep every value's raw bytes.
void BM_Parse(benchmark::State& state) {
  // Fetched ahead of the loop, so building the document and its text isn't timed.
  const std::string& text = DocumentText();
  const bool keepRaw = state.range(0) != 0;
  for (auto _ : state) {
    auto v = json::Parse(text, json::kMaxDepth, keepRaw);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    // `v` is destroyed at the end of each iteration, so freeing the parsed tree is part of the
    // measured time.
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  // The real size, which passes kTargetBytes by up to a record plus the outer object.
  state.counters["doc_bytes"] = double(text.size());
}
BENCHMARK(BM_Parse)->ArgName("keep_raw")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Write(benchmark::State& state) {
  const json::Value& doc = Document();
  // Outlives the loop to carry the output size to the throughput figure; the document never
  // changes, so the last size holds for every iteration.
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::Write(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_WriteIndent(benchmark::State& state) {
  const json::Value& doc = Document();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::WriteIndent(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Counts the indented output, whitespace included, so this rate isn't directly comparable with
  // BM_Write's; `out_bytes` shows the size behind it.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["out_bytes"] = double(bytes);
}
BENCHMARK(BM_WriteIndent)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zv

// Defines main, so it has to stay outside the namespaces.
BENCHMARK_MAIN();
