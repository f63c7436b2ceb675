#pragma once
// User-based security (RFC 3414) with the SHA-2 authentication of RFC 7860
// and AES privacy: AES-128 CFB (RFC 3826) and AES-192/256 CFB with the key
// extension of draft-blumenthal-aes-usm-04 (what net-snmp calls AES-192 and
// AES-256). OpenSSL 3 EVP underneath; no process-wide state.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zv::snmp {

enum class AuthProto { None, MD5, SHA1, SHA224, SHA256, SHA384, SHA512 };
enum class PrivProto { None, AES128, AES192, AES256 };

// Digest length of the hash, and the length of the truncated MAC carried in
// msgAuthenticationParameters (MD5/SHA1 12, SHA-224 16, SHA-256 24,
// SHA-384 32, SHA-512 48).
size_t DigestLength(AuthProto p);
size_t MacLength(AuthProto p);
size_t PrivKeyLength(PrivProto p);  // 16, 24, 32

// RFC 3414 A.2: the 1 MB password expansion hashed; empty for None.
Result<std::string> PasswordToKey(AuthProto p, std::string_view password);
// RFC 3414 2.6: H(Ku || engineID || Ku).
Result<std::string> LocalizeKey(AuthProto p, std::string_view ku, std::string_view engineId);
// The localized privacy key of the needed length: the localized key cut to
// length, or, when it is too short (AES-192/256 with a shorter hash),
// extended by the Blumenthal procedure: Kul' = Kul || H(Kul) || H(H(Kul))...
Result<std::string> PrivKeyFromPassword(AuthProto hash, PrivProto p, std::string_view password,
                                        std::string_view engineId);

// The truncated HMAC of the whole message (computed with the MAC
// placeholder zeroed).
Result<std::string> ComputeMac(AuthProto p, std::string_view localizedAuthKey, std::string_view wholeMsg);
// Constant-time comparison of the received MAC with the computed one.
bool VerifyMac(AuthProto p, std::string_view localizedAuthKey, std::string_view wholeMsgZeroed,
               std::string_view receivedMac);

// AES CFB-128 with IV = engineBoots (4 bytes, big endian) || engineTime (4)
// || salt (8). The salt is msgPrivacyParameters.
Result<std::string> AesEncrypt(PrivProto p, std::string_view privKey, int32_t engineBoots, int32_t engineTime,
                               std::string_view salt, std::string_view plaintext);
Result<std::string> AesDecrypt(PrivProto p, std::string_view privKey, int32_t engineBoots, int32_t engineTime,
                               std::string_view salt, std::string_view ciphertext);

}  // namespace zv::snmp
