/*
 * Checks the USM key derivation, MAC and AES functions against fixed vectors, by properties such
 * as round trips and equal results across threads, and against a running net-snmp agent. For the
 * last part the fixture starts one snmpd for the whole suite and keeps its port, directory and
 * process id in static members. A test then runs snmpget with packet dumps on, ParseDump turns the
 * text back into bytes, and ParseV3 finds the fields of the last message in each direction.
 * CheckPacket derives the keys from the passwords and the engine ID, verifies the MAC, decrypts,
 * and lets ParseScopedGet judge the plaintext. Where the net-snmp tools are not installed, the
 * peer tests are skipped.
 */
#include "snmp/usm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable; SetUpTestSuite copies it so that snmpd
// inherits the environment.
extern char** environ;

namespace zv::snmp {
namespace {

// Takes two digits at a time, and an odd last digit is dropped: "0a1" gives the single byte 0x0a.
// std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Writes lower-case digits, so expected values in the tables must be lower case too.
std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: with a signed char, 0xf0 would be negative and c >> 4
  // would index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

const char* Name(AuthProto p) {
  switch (p) {
    case AuthProto::MD5: return "MD5";
    case AuthProto::SHA1: return "SHA1";
    case AuthProto::SHA224: return "SHA224";
    case AuthProto::SHA256: return "SHA256";
    case AuthProto::SHA384: return "SHA384";
    case AuthProto::SHA512: return "SHA512";
    case AuthProto::None: break;
  }
  return "None";
}

// Twelve bytes. It relies on standing in the same source file as the constants and tests that use
// it, since it is filled by a call at startup.
const std::string kEngine2 = Unhex("000000000000000000000002");

// Ku and Kul for "maplesyrup" and engine 00..02. MD5 and SHA1 are RFC 3414
// A.3.1 and A.3.2; the SHA-2 rows were computed with python3 hashlib:
//   exp = (pw * 104858)[:1048576]; ku = H(exp); kul = H(ku + eid + ku)
TEST(UsmVectors, PasswordToKeyAndLocalize) {
  struct Row {
    AuthProto p;
    const char* ku;
    const char* kul;
  };
  const Row rows[] = {
      {AuthProto::MD5, "9faf3283884e92834ebc9847d8edd963", "526f5eed9fcce26f8964c2930787d82b"},
      {AuthProto::SHA1, "9fb5cc0381497b3793528939ff788d5d79145211", "6695febc9288e36282235fc7151f128497b38f3f"},
      {AuthProto::SHA224, "282a5867ee9aac639ad59df9572c7d3ac0fbc13a905b6df07dbbf00b",
       "0bd8827c6e29f8065e08e09237f177e410f69b90e1782be682075674"},
      {AuthProto::SHA256, "ab51014d1e077f6017df2b12bee5f5aa72993177e9bb569c4dff5a4ca0b4afac",
       "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b"},
      {AuthProto::SHA384,
       "e06eccdf2c68a06ed034723c9c26e0db3b669e1e2efed49150b55377a2e98f383c86fb836857444654b287c93f51ff64",
       "3b298f16164a11184279d5432bf169e2d2a48307de02b3d3f7e2b4f36eb6f0455a53689a3937eea07319a633d2ccba78"},
      {AuthProto::SHA512,
       "7e4396de5aadc77be853819b98c9406265b3a9c37cc3176569847a4e4f6fba63dd3a73d04924d31a63f95a601f9385af6be4ed1b37f8"
       "7d040f7c6ed6f8d38a91",
       "22a5a36cedfcc085807a128d7bc6c2382167ad6c0dbc5fdff856740f3d84c099ad1ea87a8db096714d9788bd544047c9021e4229ce27"
       "e4c0a69250adfcffbb0b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(Name(r.p));
    auto ku = PasswordToKey(r.p, "maplesyrup");
    ASSERT_TRUE(ku.ok()) << ku.error().Message();
    // Ku is checked on its own before it is localized, so a failure tells which of the two steps
    // went wrong.
    EXPECT_EQ(Hex(*ku), r.ku);
    auto kul = LocalizeKey(r.p, *ku, kEngine2);
    ASSERT_TRUE(kul.ok()) << kul.error().Message();
    EXPECT_EQ(Hex(*kul), r.kul);
  }
}

// Same password and engine; python3: kul cut, or (kul + H(kul)) cut when the
// digest is shorter than the AES key.
TEST(UsmVectors, PrivKeyFromPassword) {
  struct Row {
    AuthProto hash;
    PrivProto priv;
    const char* key;
  };
  // The MD5 rows show the extension: the 16 bytes of Kul come first unchanged, AES-192 adds 8
  // bytes of H(Kul) and AES-256 all 16. SHA-224 has 28 bytes and needs 4 more for AES-256, while
  // the SHA-384 and SHA-512 rows are plain cuts of Kul.
  const Row rows[] = {
      {AuthProto::MD5, PrivProto::AES128, "526f5eed9fcce26f8964c2930787d82b"},
      {AuthProto::MD5, PrivProto::AES192, "526f5eed9fcce26f8964c2930787d82bfa24a92467426c2f"},
      {AuthProto::MD5, PrivProto::AES256, "526f5eed9fcce26f8964c2930787d82bfa24a92467426c2f4b09192be10dfaec"},
      {AuthProto::SHA1, PrivProto::AES128, "6695febc9288e36282235fc7151f1284"},
      {AuthProto::SHA1, PrivProto::AES256, "6695febc9288e36282235fc7151f128497b38f3f505e07eb9af25568fa1f5dbe"},
      {AuthProto::SHA224, PrivProto::AES256, "0bd8827c6e29f8065e08e09237f177e410f69b90e1782be682075674e82d9bf0"},
      {AuthProto::SHA256, PrivProto::AES192, "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a"},
      {AuthProto::SHA384, PrivProto::AES256, "3b298f16164a11184279d5432bf169e2d2a48307de02b3d3f7e2b4f36eb6f045"},
      {AuthProto::SHA512, PrivProto::AES256, "22a5a36cedfcc085807a128d7bc6c2382167ad6c0dbc5fdff856740f3d84c099"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(Name(r.hash)) + "/" + std::to_string(PrivKeyLength(r.priv) * 8));
    auto k = PrivKeyFromPassword(r.hash, r.priv, "maplesyrup", kEngine2);
    ASSERT_TRUE(k.ok()) << k.error().Message();
    EXPECT_EQ(Hex(*k), r.key);
  }
}

// HMAC of bytes(range(256))*3 keyed with the localized "maplesyrup" key,
// truncated; python3 hmac.new(kul, msg, h).digest()[:n].
TEST(UsmVectors, MacLengthsAndValues) {
  struct Row {
    AuthProto p;
    size_t digest, mac;
    const char* value;
  };
  const Row rows[] = {
      {AuthProto::MD5, 16, 12, "f5eb8166f70429e8831e1517"},
      {AuthProto::SHA1, 20, 12, "21876fac98a83c570bcdc9a8"},
      {AuthProto::SHA224, 28, 16, "f8146ee211836cc6d4a9980b0aca96de"},
      {AuthProto::SHA256, 32, 24, "e1dfa4a557ba0a1f136ada565bd50427bb4664b970c4f992"},
      {AuthProto::SHA384, 48, 32, "6e753ad4f87295e41e5e3dfc5cb555a9c8342a204559610ef67109b04c5de41f"},
      {AuthProto::SHA512, 64, 48,
       "db0ad54ebfbac5ae3c444ad4e4c6e4404920b1e9033d9ae5fd0b09a977e7e56e6ab807ac6be9df057dff06f32d18175b"},
  };
  // 768 bytes holding each byte value three times. The zero bytes would expose code that treats
  // the message as a C string, and the values from 0x80 up would expose sign errors.
  std::string msg;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) msg += static_cast<char>(b);
  for (const Row& r : rows) {
    SCOPED_TRACE(Name(r.p));
    EXPECT_EQ(DigestLength(r.p), r.digest);
    EXPECT_EQ(MacLength(r.p), r.mac);
    auto kul = LocalizeKey(r.p, *PasswordToKey(r.p, "maplesyrup"), kEngine2);
    ASSERT_TRUE(kul.ok());
    auto mac = ComputeMac(r.p, *kul, msg);
    ASSERT_TRUE(mac.ok()) << mac.error().Message();
    EXPECT_EQ(mac->size(), r.mac);
    EXPECT_EQ(Hex(*mac), r.value);
    EXPECT_TRUE(VerifyMac(r.p, *kul, msg, *mac));
    std::string bad = *mac;
    // One changed bit in the last byte shows that the comparison runs to the end of the MAC.
    bad.back() ^= 1;
    EXPECT_FALSE(VerifyMac(r.p, *kul, msg, bad));
    // A MAC that is one byte short must fail even though the bytes it has are right; otherwise a
    // shorter prefix would be enough to pass.
    EXPECT_FALSE(VerifyMac(r.p, *kul, msg, mac->substr(0, mac->size() - 1)));
    EXPECT_FALSE(VerifyMac(r.p, *kul, msg + "x", *mac));
  }
  // None gives length 0 instead of an error, so callers can compare lengths without a special
  // case.
  EXPECT_EQ(DigestLength(AuthProto::None), 0u);
  EXPECT_EQ(MacLength(AuthProto::None), 0u);
  EXPECT_EQ(PrivKeyLength(PrivProto::AES128), 16u);
  EXPECT_EQ(PrivKeyLength(PrivProto::AES192), 24u);
  EXPECT_EQ(PrivKeyLength(PrivProto::AES256), 32u);
  EXPECT_EQ(PrivKeyLength(PrivProto::None), 0u);
}

TEST(UsmErrors, ClearTextsWithoutSecrets) {
  auto empty = PasswordToKey(AuthProto::SHA256, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().Message().find("empty password"), std::string::npos);
  // None is no error here: it yields an empty key, unlike an empty password with a real hash.
  auto none = PasswordToKey(AuthProto::None, "whatever");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Five characters are accepted, so a minimum password length is not enforced by this function.
  EXPECT_TRUE(PasswordToKey(AuthProto::MD5, "short").ok());

  // Ku must be as long as the digest: 20 bytes do not fit SHA-256, which needs 32. The next line
  // has the right length for SHA-1 and fails because of the empty engine ID.
  EXPECT_FALSE(LocalizeKey(AuthProto::SHA256, std::string(20, 'k'), kEngine2).ok());
  EXPECT_FALSE(LocalizeKey(AuthProto::SHA1, std::string(20, 'k'), "").ok());
  auto noPriv = PrivKeyFromPassword(AuthProto::SHA256, PrivProto::None, "secretpw1", kEngine2);
  ASSERT_FALSE(noPriv.ok());
  // The password must not leak into the error text, which may end up in logs.
  EXPECT_EQ(noPriv.error().Message().find("secretpw1"), std::string::npos);
  EXPECT_FALSE(PrivKeyFromPassword(AuthProto::None, PrivProto::AES128, "secretpw1", kEngine2).ok());

  EXPECT_FALSE(ComputeMac(AuthProto::None, "", "m").ok());
  // 31 bytes is one less than the SHA-256 digest, the nearest wrong key length.
  EXPECT_FALSE(ComputeMac(AuthProto::SHA256, std::string(31, 'k'), "m").ok());
  // VerifyMac returns a plain bool, so a bad key has to come out as false. The MAC passed has the
  // correct 24 bytes, so its length cannot be the cause.
  EXPECT_FALSE(VerifyMac(AuthProto::SHA256, std::string(31, 'k'), "m", std::string(24, '\0')));

  const std::string salt(8, 's');
  auto shortKey = AesEncrypt(PrivProto::AES256, std::string(31, 'k'), 1, 1, salt, "x");
  ASSERT_FALSE(shortKey.ok());
  EXPECT_EQ(shortKey.error().Message(), "usm: privacy key too short");
  // The salt here has seven bytes. With 4 bytes of boots and 4 of time, eight are needed to fill
  // the 16-byte IV.
  EXPECT_FALSE(AesEncrypt(PrivProto::AES128, std::string(16, 'k'), 1, 1, "1234567", "x").ok());
  // Negative boots are refused. ParseV3 relies on this when it stores -1 for boots it could not
  // read.
  EXPECT_FALSE(AesDecrypt(PrivProto::AES128, std::string(16, 'k'), -1, 1, salt, "x").ok());
  EXPECT_FALSE(AesDecrypt(PrivProto::None, std::string(16, 'k'), 1, 1, salt, "x").ok());
}

// NIST SP 800-38A F.3.13/15/17 (CFB128 encrypt): IV 000102..0f is boots
// 0x00010203, time 0x04050607 and salt 08..0f.
TEST(UsmAes, KnownAnswers) {
  const std::string pt = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Row {
    PrivProto p;
    const char* key;
    const char* ct;
  };
  const Row rows[] = {
      {PrivProto::AES128, "2b7e151628aed2a6abf7158809cf4f3c",
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
       "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
      {PrivProto::AES192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
       "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
      {PrivProto::AES256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
       "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
  };
  const std::string salt = Unhex("08090a0b0c0d0e0f");
  for (const Row& r : rows) {
    SCOPED_TRACE(PrivKeyLength(r.p) * 8);
    auto ct = AesEncrypt(r.p, Unhex(r.key), 0x00010203, 0x04050607, salt, pt);
    ASSERT_TRUE(ct.ok()) << ct.error().Message();
    EXPECT_EQ(Hex(*ct), r.ct);
    // A stream mode: any prefix encrypts to the same prefix, with no padding.
    auto part = AesEncrypt(r.p, Unhex(r.key), 0x00010203, 0x04050607, salt, pt.substr(0, 21));
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(*part, ct->substr(0, 21));
  }
}

TEST(UsmAes, RoundTripEachSize) {
  const std::string salt = Unhex("0102030405060708");
  for (PrivProto p : {PrivProto::AES128, PrivProto::AES192, PrivProto::AES256}) {
    // SHA-1 gives 20 bytes, so the AES-192 and AES-256 keys here go through the extension and the
    // AES-128 key is a cut.
    auto key = PrivKeyFromPassword(AuthProto::SHA1, p, "privpass123", kEngine2);
    ASSERT_TRUE(key.ok());
    // The lengths cover empty input, both sides of the 16-byte block boundary, and a message about
    // the size of an Ethernet payload.
    for (size_t len : {0, 1, 15, 16, 17, 100, 1500}) {
      SCOPED_TRACE(std::to_string(PrivKeyLength(p)) + " bytes key, length " + std::to_string(len));
      std::string pt;
      // The bytes run 3, 10, 17 and so on, and wrap modulo 256, so neighbouring blocks differ and
      // a swapped or repeated block would show.
      for (size_t i = 0; i < len; ++i) pt += static_cast<char>(i * 7 + 3);
      auto ct = AesEncrypt(p, *key, 7, 123456, salt, pt);
      ASSERT_TRUE(ct.ok()) << ct.error().Message();
      EXPECT_EQ(ct->size(), pt.size());
      // Short texts are left out because they can encrypt to themselves: an empty one must, and a
      // single byte does so for one keystream byte in 256. At 16 bytes a match by chance is
      // negligible.
      if (len >= 16) {
        EXPECT_NE(*ct, pt);
      }
      auto back = AesDecrypt(p, *key, 7, 123456, salt, *ct);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ(*back, pt);
    }
  }
}

// CFB carries no integrity check, so decrypting with a wrong key or IV still succeeds and returns
// other bytes. That is why the results are dereferenced and compared with the plaintext instead of
// being tested for an error.
TEST(UsmAes, WrongKeyOrIvGivesOtherPlaintext) {
  const std::string salt = Unhex("0102030405060708");
  const std::string pt(64, 'p');
  for (PrivProto p : {PrivProto::AES128, PrivProto::AES192, PrivProto::AES256}) {
    SCOPED_TRACE(PrivKeyLength(p));
    auto key = PrivKeyFromPassword(AuthProto::SHA256, p, "privpass123", kEngine2);
    auto other = PrivKeyFromPassword(AuthProto::SHA256, p, "privpass124", kEngine2);
    ASSERT_TRUE(key.ok() && other.ok());
    auto ct = AesEncrypt(p, *key, 1, 2, salt, pt);
    ASSERT_TRUE(ct.ok());
    EXPECT_NE(*AesDecrypt(p, *other, 1, 2, salt, *ct), pt);
    // The next three checks change boots, time and salt one at a time, so an input left out of the
    // IV would be noticed.
    EXPECT_NE(*AesDecrypt(p, *key, 2, 2, salt, *ct), pt);
    EXPECT_NE(*AesDecrypt(p, *key, 1, 3, salt, *ct), pt);
    EXPECT_NE(*AesDecrypt(p, *key, 1, 2, Unhex("0102030405060709"), *ct), pt);
    // Only the last key byte differs: AES-192/256 must use the whole key.
    std::string flipped = *key;
    flipped.back() ^= 1;
    EXPECT_NE(*AesDecrypt(p, flipped, 1, 2, salt, *ct), pt);
  }
}

struct Derived {
  std::string authKey, privKey, mac, ct;
  // The defaulted operator compares the four strings, so a single wrong byte in a key, MAC or
  // ciphertext fails the thread test.
  bool operator==(const Derived&) const = default;
};

// Runs the full chain from password to ciphertext. The results are dereferenced unchecked, so the
// arguments must be valid: a non-empty password and real protocols. The salt literal has the eight
// bytes required.
Derived DeriveAndEncrypt(AuthProto a, PrivProto p, const std::string& pw) {
  Derived d;
  d.authKey = *LocalizeKey(a, *PasswordToKey(a, pw), kEngine2);
  d.privKey = *PrivKeyFromPassword(a, p, pw + "-priv", kEngine2);
  d.mac = *ComputeMac(a, d.authKey, "message " + pw);
  d.ct = *AesEncrypt(p, d.privKey, 3, 4, "saltsalt", "plaintext of " + pw);
  return d;
}

TEST(UsmThreads, ConcurrentMatchesSerial) {
  const std::pair<AuthProto, PrivProto> combos[] = {
      {AuthProto::MD5, PrivProto::AES256},    {AuthProto::SHA1, PrivProto::AES128},
      {AuthProto::SHA224, PrivProto::AES256}, {AuthProto::SHA256, PrivProto::AES192},
      {AuthProto::SHA384, PrivProto::AES256}, {AuthProto::SHA512, PrivProto::AES128},
  };
  constexpr size_t kCombos = std::size(combos);
  constexpr int kThreads = 8;
  std::vector<Derived> serial;
  for (const auto& [a, p] : combos) serial.push_back(DeriveAndEncrypt(a, p, "pw-" + std::string(Name(a))));

  // Sized in full before the threads start. Each thread writes into its own inner vector and
  // nothing is resized meanwhile, so no lock is needed.
  std::vector<std::vector<Derived>> got(kThreads, std::vector<Derived>(kCombos));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread starts at a different combination so that different
      // hashes and ciphers run at the same time.
      for (size_t i = 0; i < kCombos; ++i) {
        // With six combinations, thread 2 starts at 2 and its last step, i = 5, gives (5 + 2) % 6
        // = 1. Threads 6 and 7 start where 0 and 1 do, so equal combinations also run side by
        // side.
        size_t c = (i + static_cast<size_t>(t)) % kCombos;
        got[t][c] = DeriveAndEncrypt(combos[c].first, combos[c].second, "pw-" + std::string(Name(combos[c].first)));
      }
    });
  // The results may be read once the threads are joined; reading earlier would be a data race.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (size_t c = 0; c < kCombos; ++c) EXPECT_TRUE(got[t][c] == serial[c]) << "thread " << t << " combo " << c;
}

// ---- A real peer: net-snmp's snmpd and snmpget -d packet dumps. ----

struct Tlv {
  uint8_t tag = 0;
  size_t start = 0;  // of the tag
  size_t value = 0;  // of the contents
  size_t len = 0;
  // One past the contents, which is also where the next sibling starts. The parsers walk from
  // field to field with it.
  size_t end() const { return value + len; }
};

// One definite-length TLV at pos, bounded by limit; nullopt on anything odd.
std::optional<Tlv> ReadTlv(std::string_view b, size_t pos, size_t limit) {
  // At least the tag and one length byte must lie below limit, which must itself lie inside the
  // buffer. The reads below depend on both.
  if (limit > b.size() || pos + 2 > limit) return std::nullopt;
  Tlv t;
  t.tag = static_cast<uint8_t>(b[pos]);
  t.start = pos;
  size_t i = pos + 1;
  size_t n = static_cast<uint8_t>(b[i++]);
  // Long form: the low seven bits give the number of length bytes. 82 01 00 has k = 2 and yields n
  // = 256.
  if (n & 0x80) {
    size_t k = n & 0x7f;
    // k = 0 is the indefinite form, which is refused. At most three length bytes keep n below
    // 2^24, so i + n cannot overflow.
    if (k == 0 || k > 3 || i + k > limit) return std::nullopt;
    n = 0;
    for (size_t j = 0; j < k; ++j) n = (n << 8) | static_cast<uint8_t>(b[i++]);
  }
  // The contents must end within limit. Callers pass the parent's end, so a child cannot reach out
  // of its parent.
  if (i + n > limit) return std::nullopt;
  t.value = i;
  t.len = n;
  return t;
}

std::optional<int64_t> IntOf(std::string_view b, const Tlv& t) {
  if (t.tag != 0x02 || t.len == 0 || t.len > 8) return std::nullopt;
  // The first byte carries the sign and the rest are appended unsigned. ff 7f gives -1 * 256 + 127
  // = -129, and 00 80 gives 128. The limit of eight bytes keeps the value within int64_t.
  int64_t v = static_cast<int8_t>(b[t.value]);
  for (size_t i = 1; i < t.len; ++i) v = v * 256 + static_cast<uint8_t>(b[t.value + i]);
  return v;
}

struct V3 {
  int flags = 0;
  std::string engineId, user, salt, encrypted;
  int32_t boots = 0, time = 0;
  // Kept as a position in the message instead of a copy, because CheckPacket has to zero these
  // bytes in place.
  Tlv mac;
};

// Walks the message from the outside in, bounding each read by the end of the enclosing element. A
// wrong tag or a length that does not fit in the structure gives nullopt.
std::optional<V3> ParseV3(std::string_view m) {
  auto top = ReadTlv(m, 0, m.size());
  // The outer sequence must cover the buffer exactly, so a dump with missing or surplus bytes is
  // rejected here.
  if (!top || top->tag != 0x30 || top->end() != m.size()) return std::nullopt;
  auto ver = ReadTlv(m, top->value, top->end());
  // An empty optional compares unequal to 3, so this also rejects a version field that is not an
  // integer.
  if (!ver || IntOf(m, *ver) != 3) return std::nullopt;
  auto global = ReadTlv(m, ver->end(), top->end());
  if (!global || global->tag != 0x30) return std::nullopt;
  auto id = ReadTlv(m, global->value, global->end());
  // Each step is tried only if the one before it succeeded; a failure passes down the chain to the
  // check of flags.
  auto maxSize = id ? ReadTlv(m, id->end(), global->end()) : std::nullopt;
  auto flags = maxSize ? ReadTlv(m, maxSize->end(), global->end()) : std::nullopt;
  if (!flags || flags->tag != 0x04 || flags->len != 1) return std::nullopt;
  V3 v;
  v.flags = static_cast<uint8_t>(m[flags->value]);
  auto sec = ReadTlv(m, global->end(), top->end());
  if (!sec || sec->tag != 0x04) return std::nullopt;
  // The security parameters are an octet string whose contents are again a BER sequence, hence the
  // second read inside sec.
  auto usm = ReadTlv(m, sec->value, sec->end());
  if (!usm || usm->tag != 0x30) return std::nullopt;
  std::vector<Tlv> f;
  for (size_t pos = usm->value; pos < usm->end();) {
    auto t = ReadTlv(m, pos, usm->end());
    if (!t) return std::nullopt;
    f.push_back(*t);
    pos = t->end();
  }
  // Exactly six fields in fixed order: engine ID, boots, time, user, MAC, salt. The indexes below
  // rely on this count.
  if (f.size() != 6) return std::nullopt;
  auto str = [&](const Tlv& t) { return std::string(m.substr(t.value, t.len)); };
  v.engineId = str(f[0]);
  v.boots = static_cast<int32_t>(IntOf(m, f[1]).value_or(-1));
  v.time = static_cast<int32_t>(IntOf(m, f[2]).value_or(-1));
  v.user = str(f[3]);
  v.mac = f[4];
  v.salt = str(f[5]);
  auto data = ReadTlv(m, sec->end(), top->end());
  // Encrypted data travels as an octet string. A message with a plain scoped PDU has a sequence
  // here instead and is refused.
  if (!data || data->tag != 0x04 || data->end() != top->end()) return std::nullopt;
  v.encrypted = str(*data);
  return v;
}

struct ScopedGet {
  std::string contextEngineId;
  uint8_t pduTag = 0;
  std::string oid;    // encoded contents
  uint8_t valueTag = 0;
  std::string value;  // contents
};

// The plaintext must be exactly one scoped PDU with one varbind.
std::optional<ScopedGet> ParseScopedGet(std::string_view b) {
  // Exact lengths at the nested levels are what make this a test of decryption: bytes from a wrong
  // key will practically not form a matching set of tags and lengths.
  auto seq = ReadTlv(b, 0, b.size());
  if (!seq || seq->tag != 0x30 || seq->end() != b.size()) return std::nullopt;
  auto ctxId = ReadTlv(b, seq->value, seq->end());
  if (!ctxId || ctxId->tag != 0x04) return std::nullopt;
  auto ctxName = ReadTlv(b, ctxId->end(), seq->end());
  if (!ctxName || ctxName->tag != 0x04) return std::nullopt;
  auto pdu = ReadTlv(b, ctxName->end(), seq->end());
  if (!pdu || pdu->end() != seq->end()) return std::nullopt;
  auto reqId = ReadTlv(b, pdu->value, pdu->end());
  auto err = reqId ? ReadTlv(b, reqId->end(), pdu->end()) : std::nullopt;
  auto idx = err ? ReadTlv(b, err->end(), pdu->end()) : std::nullopt;
  auto list = idx ? ReadTlv(b, idx->end(), pdu->end()) : std::nullopt;
  // A valid list implies that err was read, so *err can be dereferenced once !list has been
  // tested. A nonzero error status rejects the PDU.
  if (!list || list->tag != 0x30 || list->end() != pdu->end() || IntOf(b, *err) != 0) return std::nullopt;
  auto vb = ReadTlv(b, list->value, list->end());
  if (!vb || vb->tag != 0x30 || vb->end() != list->end()) return std::nullopt;
  auto oid = ReadTlv(b, vb->value, vb->end());
  if (!oid || oid->tag != 0x06) return std::nullopt;
  auto val = ReadTlv(b, oid->end(), vb->end());
  if (!val || val->end() != vb->end()) return std::nullopt;
  ScopedGet g;
  g.contextEngineId = std::string(b.substr(ctxId->value, ctxId->len));
  g.pduTag = pdu->tag;
  g.oid = std::string(b.substr(oid->value, oid->len));
  g.valueTag = val->tag;
  g.value = std::string(b.substr(val->value, val->len));
  return g;
}

struct Packet {
  bool sent = false;
  std::string bytes;
};

// snmpget -d prints "Sending N bytes to ..." or "Received N byte packet
// from ..." and then rows of "OOOO: hex bytes   ascii".
std::vector<Packet> ParseDump(const std::string& text) {
  std::vector<Packet> out;
  std::istringstream in(text);
  std::string line;
  // Byte count announced by the latest header line. It tells when the packet is complete and how
  // much of the last row is data.
  size_t want = 0;
  while (std::getline(in, line)) {
    size_t n = 0;
    // "Received %zu byte" is a prefix of both the singular and the plural wording, so either form
    // matches.
    if (sscanf(line.c_str(), "Sending %zu bytes", &n) == 1 || sscanf(line.c_str(), "Received %zu byte", &n) == 1) {
      // rfind with position 0 tests for a prefix without searching the rest of the line.
      out.push_back(Packet{line.rfind("Sending", 0) == 0, {}});
      want = n;
      continue;
    }
    // Skips text before the first header, lines after a packet is full, and lines without a colon
    // after a four-digit offset. Without the size test, later output of similar shape would be
    // added to the packet.
    if (out.empty() || out.back().bytes.size() >= want || line.size() < 6 || line[4] != ':') continue;
    std::istringstream row(line.substr(5));
    std::string tok;
    // The row holds at most 16 bytes; the ASCII column after them is skipped.
    size_t take = std::min<size_t>(16, want - out.back().bytes.size());
    for (size_t i = 0; i < take && row >> tok; ++i) out.back().bytes += static_cast<char>(std::stoi(tok, nullptr, 16));
  }
  return out;
}

// Returns standard output; the command must redirect standard error itself if that is wanted. A
// failed popen gives an empty string, and the exit status is not looked at.
std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// Directories from PATH are put in front of the fixed ones, which serve as a fallback because the
// sbin directories are often absent from a user's PATH. An empty result means that the tool was
// not found.
std::string FindTool(const std::string& name) {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin"};
  if (const char* path = getenv("PATH")) {
    std::istringstream ps(path);
    std::string d;
    while (std::getline(ps, d, ':')) dirs.insert(dirs.begin(), d);
  }
  for (const auto& d : dirs) {
    std::string p = d + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Binds to port 0, so the kernel picks a free port, and reads the choice back with getsockname.
// The socket is closed again because snmpd must bind the port itself. Returns 0 on failure.
int FreeUdpPort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

struct PeerCombo {
  // Also used as the test name suffix, so it must be unique and alphanumeric. Like the protocol
  // names, it goes unquoted into snmpd.conf and a shell command.
  const char* user;
  const char* authName;  // as net-snmp spells it
  AuthProto auth;
  const char* privName;
  PrivProto priv;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; otherwise
// it would show the raw bytes of the struct.
void PrintTo(const PeerCombo& c, std::ostream* os) { *os << c.user << " " << c.authName << "/" << c.privName; }

// The first four are the usual pairs; the rest need the key extension
// because the digest is shorter than the AES key.
const PeerCombo kPeerCombos[] = {
    {"u128", "SHA-256", AuthProto::SHA256, "AES", PrivProto::AES128},
    {"u192", "SHA-256", AuthProto::SHA256, "AES-192", PrivProto::AES192},
    {"u384", "SHA-384", AuthProto::SHA384, "AES-256", PrivProto::AES256},
    {"u512", "SHA-512", AuthProto::SHA512, "AES-256", PrivProto::AES256},
    {"usha128", "SHA", AuthProto::SHA1, "AES", PrivProto::AES128},
    {"umd5x192", "MD5", AuthProto::MD5, "AES-192", PrivProto::AES192},
    {"umd5x256", "MD5", AuthProto::MD5, "AES-256", PrivProto::AES256},
    {"ushax256", "SHA", AuthProto::SHA1, "AES-256", PrivProto::AES256},
    {"u224x256", "SHA-224", AuthProto::SHA224, "AES-256", PrivProto::AES256},
};

// The two passwords differ so that mixing up the authentication and privacy keys makes a test
// fail. Both have 11 characters, above the eight net-snmp demands.
constexpr const char* kAuthPass = "authpass123";
constexpr const char* kPrivPass = "privpass123";
constexpr const char* kSysName = "zv-usm-peer";

// One agent serves the suite, as starting it per test would be slow. The static setup cannot skip
// or fail the single tests, so it leaves a reason in skip_ when the environment lacks something,
// or in fail_ when snmpd started but did not come up.
class UsmPeer : public ::testing::TestWithParam<PeerCombo> {
 protected:
  static void SetUpTestSuite() {
    snmpget_ = FindTool("snmpget");
    std::string snmpd = FindTool("snmpd");
    if (snmpget_.empty() || snmpd.empty()) {
      skip_ = "net-snmp's snmpd and snmpget are not installed";
      return;
    }
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zv-usm-peer-XXXXXX";
    if (!mkdtemp(tmpl)) {
      skip_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/persist");
    std::filesystem::create_directories(dir_ + "/client");
    port_ = FreeUdpPort();
    {
      // The stream lives in its own block so that it is flushed and closed before snmpd reads the
      // file.
      std::ofstream conf(dir_ + "/snmpd.conf");
      conf << "agentaddress udp:127.0.0.1:" << port_ << "\n"
           << "engineID usmtest\n"
           << "sysName " << kSysName << "\n"
           << "[snmp] persistentDir " << dir_ << "/persist\n";
      // Each user gets its own protocols with the shared passwords; "priv" makes the agent refuse
      // that user's unencrypted requests.
      for (const auto& c : kPeerCombos)
        conf << "createUser " << c.user << " " << c.authName << " " << kAuthPass << " " << c.privName << " "
             << kPrivPass << "\nrouser " << c.user << " priv\n";
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("MIBS=");
    env.push_back("SNMPCONFPATH=" + dir_ + "/client");
    // Pointers are taken once env is complete: a later push_back could move the strings and leave
    // them dangling. The same holds for args and argv, and both arrays need the closing null
    // pointer.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string conf = dir_ + "/snmpd.conf";
    // -f keeps snmpd in the foreground, so pid_ is the agent itself and can be signalled and
    // waited for. -Lo logs to standard output, which is sent to the file polled below, and -C with
    // -c limits the configuration to ours.
    std::vector<std::string> args = {snmpd, "-f", "-Lo", "-I", "-smux", "-C", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/snmpd.log";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of descriptor 1, so that standard error goes to the same log file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, snmpd.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself. pid_ is reset because its value is unspecified
    // after a failure.
    if (rc != 0) {
      pid_ = 0;
      skip_ = "could not start snmpd";
      return;
    }
    // snmpd logs its version line once it serves requests.
    for (int i = 0; i < 100; ++i) {
      // The log is read afresh in each round, up to 100 rounds with pauses of 100 ms, so the wait
      // is about ten seconds.
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find("NET-SNMP version") != std::string::npos) return;
      int status;
      // Notices an agent that has already exited, for example over a bad configuration. This call
      // reaps it, so pid_ is cleared lest teardown signal a process that later got the same id.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        fail_ = "snmpd exited: " + text;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // pid_ stays set, so TearDownTestSuite still stops the process.
    fail_ = "snmpd did not come up";
  }

  static void TearDownTestSuite() {
    // The test for a positive id matters: kill with 0 would signal our own process group.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      // Waiting for the exit ensures that snmpd no longer writes to its persistent directory when
      // it is removed.
      waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(fail_.empty()) << fail_;
  }

  static std::string Get(const PeerCombo& c) {
    std::string env = "MIBS= SNMPCONFPATH=" + dir_ + "/client SNMP_PERSISTENT_DIR=" + dir_ + "/client ";
    // Asks for sysName.0 with -d, which dumps the packets. 2>&1 brings the diagnostics into the
    // same pipe, and -t 3 -r 1 bounds the wait to one retry of three seconds.
    return RunCapture(env + snmpget_ + " -v3 -l authPriv -u " + c.user + " -a " + c.authName + " -A " + kAuthPass + " -x " +
               c.privName + " -X " + kPrivPass + " -t 3 -r 1 -d 127.0.0.1:" + std::to_string(port_) +
               " 1.3.6.1.2.1.1.5.0 2>&1");
  }

  static inline std::string snmpget_, dir_, skip_, fail_;
  static inline int port_ = 0;
  static inline pid_t pid_ = 0;
};

// BER form of 1.3.6.1.2.1.1.5.0, the object Get asks for. The first two arcs share one byte: 1 *
// 40 + 3 = 0x2b.
const std::string kSysNameOid = Unhex("2b06010201010500");
// net-snmp's text engine ID: enterprise 8072, format 4 (text), "usmtest".
const std::string kPeerEngineId = Unhex("80001f8804") + "usmtest";

// Checks one authPriv packet of the exchange with our functions alone: the
// MAC over the message with the MAC field zeroed, and the decryption into a
// well-formed scoped PDU, which re-encrypts to the same bytes.
void CheckPacket(const PeerCombo& c, const std::string& msg, bool response) {
  auto v = ParseV3(msg);
  ASSERT_TRUE(v) << "not an SNMPv3 message: " << Hex(msg);
  // The low two bits stand for authentication and privacy. A request may also set the reportable
  // bit, so flags of 7 pass as well as 3.
  EXPECT_EQ(v->flags & 3, 3) << "not authPriv";
  EXPECT_EQ(v->user, c.user);
  ASSERT_EQ(v->engineId, kPeerEngineId);
  // A wrong length must stop the check here, before that range is zeroed and compared.
  ASSERT_EQ(v->mac.len, MacLength(c.auth));
  ASSERT_EQ(v->salt.size(), 8u);

  auto authKey = LocalizeKey(c.auth, *PasswordToKey(c.auth, kAuthPass), v->engineId);
  ASSERT_TRUE(authKey.ok()) << authKey.error().Message();
  // Copied out before the field is zeroed. Zeroing keeps the length, so the positions from ParseV3
  // hold for the copy as well.
  const std::string received = msg.substr(v->mac.value, v->mac.len);
  std::string zeroed = msg;
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(v->mac.value),
            zeroed.begin() + static_cast<std::ptrdiff_t>(v->mac.end()), '\0');
  EXPECT_TRUE(VerifyMac(c.auth, *authKey, zeroed, received)) << "MAC mismatch";
  // Repeats the check with both values in hex, so a mismatch shows what was computed and what was
  // received.
  EXPECT_EQ(Hex(*ComputeMac(c.auth, *authKey, zeroed)), Hex(received));
  std::string tampered = zeroed;
  // The last byte belongs to the encrypted data, which ParseV3 requires to end the message, so the
  // change lies outside the zeroed MAC field.
  tampered.back() ^= 1;
  EXPECT_FALSE(VerifyMac(c.auth, *authKey, tampered, received));

  auto privKey = PrivKeyFromPassword(c.auth, c.priv, kPrivPass, v->engineId);
  ASSERT_TRUE(privKey.ok()) << privKey.error().Message();
  auto plain = AesDecrypt(c.priv, *privKey, v->boots, v->time, v->salt, v->encrypted);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  auto g = ParseScopedGet(*plain);
  ASSERT_TRUE(g) << "decrypted bytes are not a scoped PDU: " << Hex(*plain);
  EXPECT_EQ(g->contextEngineId, kPeerEngineId);
  EXPECT_EQ(g->oid, kSysNameOid);
  if (response) {
    EXPECT_EQ(g->pduTag, 0xa2);
    EXPECT_EQ(g->valueTag, 0x04);
    EXPECT_EQ(g->value, kSysName);
  } else {
    // A get request carries tag 0xa0 and a null value (0x05) in its varbind; the response above
    // has 0xa2 and an octet string.
    EXPECT_EQ(g->pduTag, 0xa0);
    EXPECT_EQ(g->valueTag, 0x05);
  }
  auto again = AesEncrypt(c.priv, *privKey, v->boots, v->time, v->salt, *plain);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, v->encrypted);

  // A key extended the other known way (the localized key fed back through
  // password-to-key and localization) must not decrypt: the peer uses ours.
  if (DigestLength(c.auth) < PrivKeyLength(c.priv)) {
    auto kul = LocalizeKey(c.auth, *PasswordToKey(c.auth, kPrivPass), v->engineId);
    auto more = LocalizeKey(c.auth, *PasswordToKey(c.auth, *kul), v->engineId);
    // For MD5 with AES-192 this joins 16 + 16 bytes and cuts them to 24. The first 16 equal those
    // of privKey; the tails differ.
    std::string other = (*kul + *more).substr(0, PrivKeyLength(c.priv));
    // If both extensions gave the same key, the check below would prove nothing.
    ASSERT_NE(other, *privKey);
    auto wrong = AesDecrypt(c.priv, other, v->boots, v->time, v->salt, v->encrypted);
    // Decryption itself still succeeds with the wrong key; the failure has to show in the parsed
    // plaintext.
    ASSERT_TRUE(wrong.ok());
    EXPECT_FALSE(ParseScopedGet(*wrong)) << "the other extension decrypted too";
  }
}

TEST_P(UsmPeer, NetSnmpPacketsVerifyAndDecrypt) {
  const PeerCombo& c = GetParam();
  const std::string out = Get(c);
  // Checked first, so that a failed exchange is reported with snmpget's own output instead of as a
  // parsing error.
  ASSERT_NE(out.find(std::string("STRING: \"") + kSysName + "\""), std::string::npos)
      << "snmpget did not get sysName:\n"
      << out;
  const Packet* request = nullptr;
  const Packet* response = nullptr;
  auto packets = ParseDump(out);
  // Discovery comes first; the last packet each way is the authPriv get.
  for (const auto& p : packets) (p.sent ? request : response) = &p;
  ASSERT_TRUE(request && response) << out;
  {
    SCOPED_TRACE("request");
    // A failed ASSERT inside CheckPacket returns from that function alone, so the response is
    // still checked after a bad request.
    CheckPacket(c, request->bytes, false);
  }
  {
    SCOPED_TRACE("response");
    CheckPacket(c, response->bytes, true);
  }
}

INSTANTIATE_TEST_SUITE_P(UsmNetSnmp, UsmPeer, ::testing::ValuesIn(kPeerCombos),
                         [](const ::testing::TestParamInfo<PeerCombo>& info) { return std::string(info.param.user); });

}  // namespace
}  // namespace zv::snmp
