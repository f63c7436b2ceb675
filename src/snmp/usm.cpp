/*
 * Derives SNMPv3 USM keys from passwords, computes and checks message MACs, and encrypts or
 * decrypts data with AES in CFB mode through OpenSSL. A password is stretched into a digest-sized
 * key, which is then bound to one engine ID; the result serves as the authentication key, or is
 * extended and cut to the cipher's key size for privacy. The length tables tie these steps
 * together, since they size the buffers and check the keys passed between them. No state is kept
 * between calls, and failures come back as an Error, or as false from the MAC check.
 */
#include "snmp/usm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <memory>

namespace zv::snmp {
namespace {

// EVP_sha256() and friends return static method tables that OpenSSL 3
// resolves through the default provider on each init: safe from any thread.
const EVP_MD* Md(AuthProto p) {
  switch (p) {
    case AuthProto::MD5: return EVP_md5();
    case AuthProto::SHA1: return EVP_sha1();
    case AuthProto::SHA224: return EVP_sha224();
    case AuthProto::SHA256: return EVP_sha256();
    case AuthProto::SHA384: return EVP_sha384();
    case AuthProto::SHA512: return EVP_sha512();
    case AuthProto::None: break;
  }
  return nullptr;
}

// CFB turns the block cipher into a stream, so data of any length needs no padding and the
// ciphertext is as long as the plaintext. A null result means there is no cipher to use.
const EVP_CIPHER* Cipher(PrivProto p) {
  switch (p) {
    case PrivProto::AES128: return EVP_aes_128_cfb128();
    case PrivProto::AES192: return EVP_aes_192_cfb128();
    case PrivProto::AES256: return EVP_aes_256_cfb128();
    case PrivProto::None: break;
  }
  return nullptr;
}

// These deleters let the early error returns below release the OpenSSL contexts without cleanup
// code of their own.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Error NoAuth() { return Error::New("usm: no authentication protocol"); }

// Hashes the concatenation of parts.
Result<std::string> Hash(AuthProto p, std::initializer_list<std::string_view> parts) {
  const EVP_MD* md = Md(p);
  if (!md) return NoAuth();
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Error::New("usm: digest init failed");
  for (std::string_view s : parts)
    if (EVP_DigestUpdate(ctx.get(), s.data(), s.size()) != 1) return Error::New("usm: digest failed");
  // The final call writes the full digest into this buffer, so DigestLength must agree with the
  // digest that Md picks.
  std::string out(DigestLength(p), '\0');
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != out.size())
    return Error::New("usm: digest failed");
  return out;
}

Result<std::string> AesCrypt(PrivProto p, std::string_view privKey, int32_t engineBoots, int32_t engineTime,
                             std::string_view salt, std::string_view in, bool encrypt) {
  const EVP_CIPHER* cipher = Cipher(p);
  if (!cipher) return Error::New("usm: no privacy protocol");
  // RFC 3826 takes the first 16 octets of a longer localized key; the same
  // rule serves AES-192/256.
  if (privKey.size() < PrivKeyLength(p)) return Error::New("usm: privacy key too short");
  if (salt.size() != 8) return Error::New("usm: privacy parameters (salt) must be 8 bytes");
  // The casts to uint32_t below would turn a negative value into a large counter, for example -1
  // into 4294967295.
  if (engineBoots < 0 || engineTime < 0) return Error::New("usm: negative engine boots or time");
  // EVP_CipherUpdate takes its length as an int, so a larger size would not survive the cast.
  if (in.size() > static_cast<size_t>(INT_MAX)) return Error::New("usm: data too large to encrypt");

  // The IV is boots (4 bytes), time (4 bytes) and salt (8 bytes), with both integers in big-endian
  // order. Boots 1 and time 258 give 00 00 00 01 00 00 01 02, followed by the salt. Both sides
  // must use the same three values, or the data will not decrypt.
  unsigned char iv[16];
  const auto put32 = [&iv](int at, uint32_t v) {
    iv[at] = static_cast<unsigned char>(v >> 24);
    iv[at + 1] = static_cast<unsigned char>(v >> 16);
    iv[at + 2] = static_cast<unsigned char>(v >> 8);
    iv[at + 3] = static_cast<unsigned char>(v);
  };
  put32(0, static_cast<uint32_t>(engineBoots));
  put32(4, static_cast<uint32_t>(engineTime));
  for (size_t i = 0; i < 8; ++i) iv[8 + i] = static_cast<unsigned char>(salt[i]);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // OpenSSL reads only as many key bytes as the cipher needs, so a longer privKey is cut to its
  // leading bytes implicitly.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(privKey.data()),
                                iv, encrypt ? 1 : 0) != 1)
    return Error::New("usm: cipher init failed");
  std::string out(in.size(), '\0');
  int n = 0;
  int fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &fin) != 1 || static_cast<size_t>(n + fin) != in.size())
    return Error::New(encrypt ? "usm: encryption failed" : "usm: decryption failed");
  return out;
}

}  // namespace

size_t DigestLength(AuthProto p) {
  switch (p) {
    case AuthProto::MD5: return 16;
    case AuthProto::SHA1: return 20;
    case AuthProto::SHA224: return 28;
    case AuthProto::SHA256: return 32;
    case AuthProto::SHA384: return 48;
    case AuthProto::SHA512: return 64;
    case AuthProto::None: break;
  }
  return 0;
}

// MACs are sent truncated, so these values are shorter than DigestLength: SHA256 yields 32 bytes,
// of which 24 are used.
size_t MacLength(AuthProto p) {
  switch (p) {
    case AuthProto::MD5:
    case AuthProto::SHA1: return 12;
    case AuthProto::SHA224: return 16;
    case AuthProto::SHA256: return 24;
    case AuthProto::SHA384: return 32;
    case AuthProto::SHA512: return 48;
    case AuthProto::None: break;
  }
  return 0;
}

size_t PrivKeyLength(PrivProto p) {
  switch (p) {
    case PrivProto::AES128: return 16;
    case PrivProto::AES192: return 24;
    case PrivProto::AES256: return 32;
    case PrivProto::None: break;
  }
  return 0;
}

// With None this succeeds and returns an empty key, whereas ComputeMac reports an error for the
// same value.
Result<std::string> PasswordToKey(AuthProto p, std::string_view password) {
  if (p == AuthProto::None) return std::string();
  const EVP_MD* md = Md(p);
  if (!md) return NoAuth();
  // An empty password would break the loop below: password[0] does not exist, and the incremented
  // index would never equal a size of 0.
  if (password.empty()) return Error::New("usm: empty password (at least 8 characters are recommended)");

  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return Error::New("usm: digest init failed");
  // The password repeated to fill 1 MiB, fed 64 bytes at a time as in
  // RFC 3414 A.2 instead of materialising the whole megabyte.
  constexpr size_t kTotal = 1048576;
  unsigned char chunk[64];
  size_t index = 0;
  // Runs 16384 times (1048576 / 64). The index carries over between chunks, so the repetition is
  // seamless: a 10-character password fills the first chunk with six copies and 4 characters, and
  // the next chunk starts at its fifth character.
  for (size_t count = 0; count < kTotal; count += sizeof chunk) {
    for (unsigned char& c : chunk) {
      c = static_cast<unsigned char>(password[index]);
      if (++index == password.size()) index = 0;
    }
    if (EVP_DigestUpdate(ctx.get(), chunk, sizeof chunk) != 1) return Error::New("usm: digest failed");
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  std::string out(DigestLength(p), '\0');
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n) != 1 || n != out.size())
    return Error::New("usm: digest failed");
  return out;
}

// Mixing in the engine ID gives the same password a different key on each engine. The ku argument
// must be the output of PasswordToKey for the same protocol, which the length check can only
// partly confirm.
Result<std::string> LocalizeKey(AuthProto p, std::string_view ku, std::string_view engineId) {
  if (p == AuthProto::None) return std::string();
  if (!Md(p)) return NoAuth();
  if (ku.size() != DigestLength(p)) return Error::New("usm: key length does not match the hash");
  if (engineId.empty()) return Error::New("usm: empty engine ID");
  return Hash(p, {ku, engineId, ku});
}

Result<std::string> PrivKeyFromPassword(AuthProto hash, PrivProto p, std::string_view password,
                                        std::string_view engineId) {
  // None has to be refused here, because PasswordToKey and LocalizeKey both treat it as success
  // and return an empty key.
  if (hash == AuthProto::None) return NoAuth();
  if (p == PrivProto::None) return Error::New("usm: no privacy protocol");
  auto ku = PasswordToKey(hash, password);
  if (!ku.ok()) return ku.error();
  auto kul = LocalizeKey(hash, *ku, engineId);
  // Wiped before the result of LocalizeKey is checked, so the intermediate key is cleared on
  // success and failure alike.
  OPENSSL_cleanse(ku->data(), ku->size());
  if (!kul.ok()) return kul.error();
  std::string key = std::move(*kul);
  const size_t need = PrivKeyLength(p);
  // Each appended block hashes the previous one. With digests of at least
  // 16 bytes and keys of at most 32 one block always suffices, where this
  // and hashing the whole key so far agree.
  std::string block = key;
  // SHA1 with AES192 starts at 20 bytes, grows to 40 in one pass and is cut to 24 below. SHA256
  // already gives 32 bytes, so the loop is skipped.
  while (key.size() < need) {
    auto next = Hash(hash, {block});
    if (!next.ok()) return next.error();
    OPENSSL_cleanse(block.data(), block.size());
    block = std::move(*next);
    key += block;
  }
  OPENSSL_cleanse(block.data(), block.size());
  // The surplus is wiped before resize, which only shortens the string and would leave those bytes
  // in its buffer. The loop guarantees key.size() >= need, so the subtraction cannot wrap.
  OPENSSL_cleanse(key.data() + need, key.size() - need);
  key.resize(need);
  return key;
}

Result<std::string> ComputeMac(AuthProto p, std::string_view localizedAuthKey, std::string_view wholeMsg) {
  const EVP_MD* md = Md(p);
  if (!md) return NoAuth();
  if (localizedAuthKey.size() != DigestLength(p))
    return Error::New("usm: authentication key length does not match the hash");
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(md, localizedAuthKey.data(), static_cast<int>(localizedAuthKey.size()),
            reinterpret_cast<const unsigned char*>(wholeMsg.data()), wholeMsg.size(), mac, &n) ||
      n != DigestLength(p))
    return Error::New("usm: HMAC failed");
  // Keeps the leading bytes of the HMAC, the part that goes into the message.
  return std::string(reinterpret_cast<const char*>(mac), MacLength(p));
}

// The caller must pass the message with its MAC field already zeroed, as it was when the sender
// computed the MAC; nothing here clears it. A false result covers a mismatch as well as a wrong
// key length or the None protocol.
bool VerifyMac(AuthProto p, std::string_view localizedAuthKey, std::string_view wholeMsgZeroed,
               std::string_view receivedMac) {
  auto mac = ComputeMac(p, localizedAuthKey, wholeMsgZeroed);
  // The length must match exactly before comparing, since CRYPTO_memcmp reads mac->size() bytes
  // from both buffers.
  if (!mac.ok() || receivedMac.size() != mac->size()) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how many leading bytes were right.
  return CRYPTO_memcmp(mac->data(), receivedMac.data(), mac->size()) == 0;
}

Result<std::string> AesEncrypt(PrivProto p, std::string_view privKey, int32_t engineBoots, int32_t engineTime,
                               std::string_view salt, std::string_view plaintext) {
  return AesCrypt(p, privKey, engineBoots, engineTime, salt, plaintext, true);
}

// Success does not prove that the key, salt or counters were right: CFB has no padding or tag to
// check, so wrong inputs yield garbage of the same length. Integrity has to come from VerifyMac.
Result<std::string> AesDecrypt(PrivProto p, std::string_view privKey, int32_t engineBoots, int32_t engineTime,
                               std::string_view salt, std::string_view ciphertext) {
  return AesCrypt(p, privKey, engineBoots, engineTime, salt, ciphertext, false);
}

}  // namespace zv::snmp
