/*
 * Tests the gzip functions on round trips, damaged input, optional header fields, several members
 * in one body, and the output limit. Inputs are built in memory, by GzipCompress or by zlib
 * directly, and compared with exact results or error texts. The global operator new and delete are
 * replaced to count live heap bytes, which the bomb test reads to bound peak memory. Two further
 * tests run the system's gzip command through temporary files to check both directions against
 * another program.
 */
#include "compress/gzip.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

// Live heap bytes through operator new, so a test can bound the peak a call reaches.
namespace {
std::atomic<size_t> gLiveHeap{0};
// Highest value gLiveHeap has reached since a test last reset it.
std::atomic<size_t> gPeakHeap{0};
}  // namespace

// Counts the usable size of the block, not n, because delete knows only the pointer and has to
// subtract the same figure. Memory that zlib takes with malloc is not counted.
void* operator new(size_t n) {
  // malloc(0) may return null, which would look like a failed allocation.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const size_t live = gLiveHeap += malloc_usable_size(p);
  size_t peak = gPeakHeap.load();
  // A failed exchange reloads peak, so the loop ends once this thread's value is stored or another
  // thread has recorded one at least as high.
  while (live > peak && !gPeakHeap.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, while the block still exists.
  gLiveHeap -= malloc_usable_size(p);
  std::free(p);
}
// Sized deletes go through the same counter; otherwise gLiveHeap would drift upwards.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace zv {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// JSON-like lines: compresses well but is not one repeated byte.
std::string Compressible(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++)
    s += fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"inventory.list\",\"params\":{{\"page\":{}}}}}\n", i,
                     i % 97);
  // The last line usually overshoots n; cutting it makes the size exact.
  s.resize(n);
  return s;
}

// gzip of n zero bytes, deflated a chunk at a time so the plain body never exists.
std::string GzipOfZeros(size_t n) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string zeros(kMiB, '\0');
  std::string out;
  char buf[64 << 10];
  for (size_t left = n;;) {
    // For 100,000,000 bytes this makes 95 full chunks of 1 MiB and a last one of 385,280 bytes.
    const size_t step = std::min(left, zeros.size());
    left -= step;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = uInt(step);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full buffer may mean that deflate holds more output, so it is called again until it leaves
    // room. Only then may next_in move on to the next chunk.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return out;
}

// With GzipCompress as each, the parts become concatenated members; with Same they become the
// plain text those members should inflate to.
std::string Concat(const std::vector<std::string>& parts, std::string (*each)(std::string_view)) {
  std::string s;
  for (const std::string& p : parts) s += each(p);
  return s;
}
std::string Same(std::string_view s) { return std::string(s); }

// A success reads "<ok>", so it fails a comparison with an expected error text visibly.
std::string ErrorText(const Result<std::string>& r) { return r.ok() ? "<ok>" : r.error().Message(); }

TEST(GzipTest, RoundTrip) {
  struct Case {
    const char* name;
    std::string in;
    // Upper bound on the gzip size. Empty input takes 20 bytes: a 10-byte header, 2 bytes of
    // deflate data and an 8-byte trailer. Random data may grow by at most 1%, while the
    // compressible text has to shrink to a tenth.
    size_t maxCompressed;
  };
  const std::vector<Case> cases = {
      {"empty", "", 20},
      {"small", "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}", 64},
      {"random 5MB", RandomBytes(5 * kMiB, 1), 5 * kMiB + 5 * kMiB / 100},
      {"compressible 5MB", Compressible(5 * kMiB), 5 * kMiB / 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string z = GzipCompress(c.in);
    EXPECT_TRUE(GzipIsCompressed(z));
    EXPECT_LE(z.size(), c.maxCompressed);
    Result<std::string> r = GzipUncompress(z);
    // Has to stop the test on failure, since *r below holds no value then.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Compared as a bool so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(*r == c.in);
    EXPECT_TRUE(GzipTryUncompress(z) == c.in);
  }
}

TEST(GzipTest, IsCompressed) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string in;
    bool want;
  };
  // The 9 and 10 byte rows sit on either side of the length test, which asks for room for a whole
  // fixed header.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"9 bytes", "\x1f\x8b\x08"s + std::string(6, '\0'), false},
      {"10 bytes", "\x1f\x8b\x08"s + std::string(7, '\0'), true},
      {"method not deflate", "\x1f\x8b\x07"s + std::string(7, '\0'), false},
      {"magic swapped", "\x8b\x1f\x08"s + std::string(7, '\0'), false},
      {"json", R"({"jsonrpc":"2.0","id":1})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GzipIsCompressed(c.in), c.want) << c.name;
    if (!c.want) {
      EXPECT_EQ(GzipTryUncompress(c.in), c.in) << c.name;
    }
  }
}

TEST(GzipTest, Truncated) {
  const std::string z = GzipCompress(Compressible(200 << 10));
  // Keeps the cut at half the size well past the 10-byte header, inside the deflate data.
  ASSERT_GT(z.size(), 100u);
  struct Case {
    size_t cut;
    const char* want;
  };
  // The prefix changes at 10 bytes, where the header is complete and only the data is missing.
  // Cutting 8 bytes off the end removes exactly the trailer; cutting 1 leaves 7 of its 8 bytes.
  const std::vector<Case> cases = {
      {0, "could not create gzip reader: EOF"},
      {5, "could not create gzip reader: unexpected EOF"},
      {10, "unzip error: unexpected EOF"},
      {z.size() / 2, "unzip error: unexpected EOF"},
      {z.size() - 8, "unzip error: unexpected EOF"},
      {z.size() - 1, "unzip error: unexpected EOF"},
  };
  for (const Case& c : cases) {
    const std::string cut = z.substr(0, c.cut);
    EXPECT_EQ(ErrorText(GzipUncompress(cut)), c.want) << "cut at " << c.cut;
    // Cuts of 0 and 5 bytes are too short to be taken for gzip; the longer ones are tried, fail,
    // and come back unchanged.
    EXPECT_EQ(GzipTryUncompress(cut), cut) << "cut at " << c.cut;
  }
}

TEST(GzipTest, Corrupt) {
  const std::string z = GzipCompress(Compressible(10 << 10));
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  // Returns a copy of z with a single byte replaced.
  auto with = [&](size_t at, char c) {
    std::string s = z;
    s[at] = c;
    return s;
  };
  // The trailer is the CRC followed by the length, both little-endian, so size - 8 hits the CRC's
  // low byte and size - 1 the length's high byte. Bytes after the trailer are read as another
  // header: one newline is too short for that and counts as truncated, while 16 zeros are long
  // enough to be checked and rejected.
  const std::vector<Case> cases = {
      {"crc", with(z.size() - 8, char(z[z.size() - 8] ^ 1)), "unzip error: invalid checksum"},
      {"length", with(z.size() - 1, char(z[z.size() - 1] ^ 0x80)), "unzip error: invalid checksum"},
      // Final block of the reserved type 3.
      {"deflate data", with(10, '\x07'), "unzip error: invalid block type"},
      {"method", with(2, '\x07'), "could not create gzip reader: invalid header"},
      {"trailing garbage", z + "garbage after the member", "unzip error: invalid header"},
      {"trailing newline", z + "\n", "unzip error: unexpected EOF"},
      {"trailing zeros", z + std::string(16, '\0'), "unzip error: invalid header"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(GzipUncompress(c.in)), c.want) << c.name;
    EXPECT_EQ(GzipTryUncompress(c.in), c.in) << c.name;
  }
}

TEST(GzipTest, HeaderFields) {
  const std::string payload = "header fields are skipped";
  const std::string z = GzipCompress(payload);
  // With no flags set the header is exactly 10 bytes, which the split at offset 10 below relies
  // on.
  ASSERT_EQ(z[3], '\0') << "expected a bare header from zlib";
  constexpr unsigned char kHcrc = 0x02, kExtra = 0x04, kName = 0x08, kComment = 0x10;
  // Rebuilds z with the chosen optional fields, appended in the order parseHeader reads them. The
  // trailer covers only the plain data, so the rest of z stays valid behind a changed header.
  auto member = [&](unsigned char flags, bool badHcrc) {
    std::string h = z.substr(0, 10);
    h[3] = char(flags);
    // A little-endian length of 4, then the four bytes it announces.
    if (flags & kExtra) h += std::string{'\x04', '\0', 'a', 'b', 'c', 'd'};
    // The explicit length keeps the terminating zero byte, which ends the field.
    if (flags & kName) h += std::string("body.json\0", 10);
    if (flags & kComment) h += std::string("sent by a test\0", 15);
    if (flags & kHcrc) {
      // The header CRC is the low 16 bits of the CRC-32 over the header so far, so it has to be
      // computed after the other fields are added. Flipping its lowest bit makes it wrong.
      uLong crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), uInt(h.size())) ^ (badHcrc ? 1 : 0);
      h += char(crc & 0xff);
      h += char((crc >> 8) & 0xff);
    }
    return h + z.substr(10);
  };
  // Its layout is the fixed header at 0 to 9, extra at 10 to 15, name at 16 to 25, comment at 26
  // to 40 and header CRC at 41 and 42. The cuts at 14, 22 and 41 below depend on these offsets.
  const std::string all = member(kExtra | kName | kComment | kHcrc, false);
  struct Case {
    const char* name;
    std::string in;
    const char* want;  // nullptr: decodes to payload
  };
  const std::vector<Case> cases = {
      {"extra", member(kExtra, false), nullptr},
      {"name and comment", member(kName | kComment, false), nullptr},
      {"all with header crc", all, nullptr},
      {"reserved flag bit", member(0x20, false), nullptr},
      {"bad header crc", member(kName | kHcrc, true), "could not create gzip reader: invalid header"},
      {"cut in extra", all.substr(0, 14), "could not create gzip reader: unexpected EOF"},
      {"cut in name", all.substr(0, 22), "could not create gzip reader: unexpected EOF"},
      {"cut before header crc", all.substr(0, 41), "could not create gzip reader: unexpected EOF"},
      {"bad header crc in second member", z + member(kHcrc, true), "unzip error: invalid header"},
  };
  // Confirms the offsets, so that a changed field cannot silently move the cuts elsewhere.
  ASSERT_EQ(all.substr(16, 10), std::string("body.json\0", 10));
  ASSERT_EQ(all[40], '\0');  // end of the comment
  for (const Case& c : cases) {
    Result<std::string> r = GzipUncompress(c.in);
    if (c.want) {
      EXPECT_EQ(ErrorText(r), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, payload) << c.name;
  }
}

TEST(GzipTest, ConcatenatedMembers) {
  // The empty middle part checks that a member without output does not end the loop. In the last
  // case the first member ends at 300 KiB, inside the third output piece, which spans 192 to 448
  // KiB.
  const std::vector<std::vector<std::string>> cases = {
      {"first ", "second"},
      {"one", "", "three"},
      {RandomBytes(300 << 10, 2), Compressible(300 << 10)},
  };
  for (const auto& parts : cases) {
    Result<std::string> r = GzipUncompress(Concat(parts, GzipCompress));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(*r == Concat(parts, Same)) << parts.size() << " members";
  }
}

TEST(GzipTest, LimitCountsEveryMember) {
  struct Case {
    std::vector<std::string> parts;
    size_t limit;
    bool ok;
  };
  // The limit applies to the sum: 600 + 400 fits in 1000, while 999 fails in the second member. A
  // limit of 0 still admits an empty body, because inflate then writes nothing to the one-byte
  // probe; "a" does write to it and fails.
  const std::vector<Case> cases = {
      {{std::string(600, 'x'), std::string(400, 'y')}, 1000, true},
      {{std::string(600, 'x'), std::string(400, 'y')}, 999, false},
      {{std::string(1000, 'x')}, 999, false},
      {{""}, 0, true},
      {{"a"}, 0, false},
  };
  for (const Case& c : cases) {
    Result<std::string> r = GzipUncompress(Concat(c.parts, GzipCompress), c.limit);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, Concat(c.parts, Same));
      continue;
    }
    ASSERT_FALSE(r.ok()) << "limit " << c.limit;
    EXPECT_TRUE(r.error().Is(errGzipTooLarge()));
    EXPECT_EQ(r.error().Message(), fmt::format("unzip error: inflated body exceeds {} bytes", c.limit));
  }
}

TEST(GzipTest, BombStopsAtLimit) {
  const std::string bomb = GzipOfZeros(100'000'000);
  ASSERT_LT(bomb.size(), 200u << 10);
  // Both limits, 67,108,864 and 1,048,576 bytes, lie below the 100,000,000 the bomb inflates to.
  for (size_t limit : {kGzipMaxInflated, kMiB}) {
    SCOPED_TRACE(limit);
    const size_t before = gLiveHeap.load();
    // Restarts the peak at the current level, so that only growth during the call is measured.
    gPeakHeap = before;
    Result<std::string> r = GzipUncompress(bomb, limit);
    // Read before the checks below, whose own strings would otherwise raise the peak.
    const size_t peak = gPeakHeap.load() - before;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(errGzipTooLarge())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), fmt::format("unzip error: inflated body exceeds {} bytes", limit));
    // The 64 KiB on top leaves room for bookkeeping and the error text. A single buffer grown by
    // copying would exceed it.
    EXPECT_LE(peak, limit + 64 * 1024);
  }
  EXPECT_TRUE(GzipTryUncompress(bomb) == bomb);
}

// Owns a uniquely named file for the length of a test; commands that use the path have to finish
// before the object goes out of scope.
class TempFile {
 public:
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gzip_test.XXXXXX").string();
    // mkstemp creates the file and replaces the X characters in place, so tmpl has to be writable.
    // Only the name is needed afterwards, so the descriptor is closed.
    const int fd = mkstemp(tmpl.data());
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  // The temporary stream closes at the end of the statement, so the data is flushed before a
  // command opens the file.
  void Write(const std::string& data) const { std::ofstream(path_, std::ios::binary) << data; }

 private:
  std::string path_;
};

// Stdout of a shell command and whether it exited 0.
std::pair<std::string, bool> RunCommand(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return {"", false};
  std::string out;
  char buf[64 << 10];
  // Reads until the command closes its output; pclose then waits for it and yields the exit
  // status.
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int status = pclose(f);
  // WIFEXITED rules out a command ended by a signal, for which WEXITSTATUS has no meaning.
  return {out, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

TEST(GzipTest, SystemGzipReadsOurOutput) {
  // Joins compressible text and random bytes so that one stream carries both kinds of data.
  const std::string in = Compressible(kMiB) + RandomBytes(64 << 10, 3);
  TempFile file;
  file.Write(GzipCompress(in));
  const auto [out, ok] = RunCommand(fmt::format("gzip -dc '{}'", file.path()));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(out == in) << "gzip -dc gave " << out.size() << " bytes";
}

TEST(GzipTest, ReadsSystemGzipOutput) {
  const std::string in = Compressible(kMiB) + RandomBytes(64 << 10, 4);
  TempFile file;
  file.Write(in);
  // Given a file, gzip stores its name in the header.
  const auto [z, ok] = RunCommand(fmt::format("gzip -c '{}'", file.path()));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(GzipIsCompressed(z));
  // Makes sure the input has a name field, so the test covers skipping one written by another
  // program.
  ASSERT_TRUE(z[3] & 0x08) << "no name stored";
  Result<std::string> r = GzipUncompress(z);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*r == in);
}

}  // namespace
}  // namespace zv
