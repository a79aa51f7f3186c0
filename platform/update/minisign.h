#pragma once
// Minisign keys and signatures, and the check of a signature over a message.
//
// Public key file: an untrusted comment line, then the Base64 of 42 bytes:
// "Ed", the 8-byte key id and the 32-byte Ed25519 key.
// Signature file: an untrusted comment line; the Base64 of 74 bytes: the
// algorithm ("Ed": Ed25519 over the message, "ED": over its BLAKE2b-512
// hash), the key id and the 64-byte signature; "trusted comment: " and the
// comment; the Base64 of the global signature over the signature and the
// trusted comment.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace karvo::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file, or its key line alone.
Result<PublicKey> parse_public_key(std::string_view file_text);
Result<Signature> parse_signature(std::string_view file_text);

// Key id, then the signature over `message`, then the global signature.
Result<> verify_signature(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace karvo::update
