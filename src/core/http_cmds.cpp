// Plain control paths served on the HTTP threads.
#include <ctime>

#include "core/rpc.h"
#include "json/decode.h"

namespace zv {

namespace {

// Set during static initialisation, so the "m=+" figure counts from about process start.
const auto kProcessStart = std::chrono::steady_clock::now();

// Local time in the long form operators know from Go services:
// "2026-12-15 09:10:11.123456789 +0100 CET m=+12.345678901".
std::string LongTimestamp() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Padding to nine digits comes before the zeros are cut: 120000000 ns becomes "12", and 5000000
  // ns becomes "005". A whole second leaves nothing, and the dot is dropped with it.
  std::string frac = fmt::format("{:09}", ns % 1000000000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  char zone[16], abbr[16];
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::strftime(abbr, sizeof abbr, "%Z", &tm);
  // Taken from the steady clock, so setting the system time does not disturb it.
  double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{} {} {} m=+{:.9f}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac.empty() ? "" : ".", frac, zone, abbr, mono);
}

}  // namespace

// Registers a fixed greeting and a ping that echoes the caller's number with the local time and
// the thread context's tick count.
void RegisterCoreHttpPaths() {
  RegisterHttpPath("/helloworld", [](CThreadCtx&, const PlainRequest&, PlainResponse& res) {
    res.Set(200, "Hello World!", "text/plain; charset=utf-8");
  });
  RegisterHttpPath("/ping", [](CThreadCtx& tctx, const PlainRequest& req, PlainResponse& res) {
    int64_t ping = 0;
    auto doc = json::Parse(req.body);
    // A body that is not JSON and one that does not decode end in the same err, so both answer 400
    // with the message as plain text.
    Error err = doc.ok() ? json::ObjectDecoder(*doc, "ApiHttpPingParams").Field("ping", ping).Err() : doc.error();
    if (err) {
      res.Set(400, err.Message() + "\n", "text/plain; charset=utf-8");
      return;
    }
    json::Value out = json::Value::MakeObject();
    out.Set("timestamp", LongTimestamp()).Set("pong", ping).Set("ticks", tctx.GetTimerCtx().GetTicks());
    res.Set(200, json::Write(out) + "\n", "application/json");
  });
}

}  // namespace zv
