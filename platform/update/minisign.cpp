/*
 * Parses minisign public key and signature files into fixed-size structures and verifies a message
 * with OpenSSL's Ed25519, over the message itself or over its BLAKE2b-512 digest. Files are split
 * into lines, each Base64 line is decoded to an exact byte count, and fields are copied out at
 * fixed offsets. verify_signature needs both parsed values: it compares key ids, checks the
 * message signature, then the global signature over the signature bytes and the trusted comment.
 */
#include "platform/update/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/update/base64.h"

namespace karvo::update {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Both "\n" and "\r\n" endings are accepted. Trailing blank lines are dropped, so a final
    // newline does not count as a line, but a blank line in the middle is kept and makes the file
    // fail its line count.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // When the last line has no newline, end equals text.size(), and min keeps the prefix removal
    // within the text.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Bytes inside the files: any fault of form is the one encoding error.
Result<std::string> decode_exact(std::string_view line, std::size_t size) {
  auto bytes = base64_decode(line);
  // The size check guarantees that copy_to's fixed offsets lie inside the bytes: 42 for a key, 74
  // for a signature and 64 for a global signature.
  if (!bytes || bytes->size() != size) return fail(std::string(kInvalidEncoding));
  return bytes;
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  // Copies exactly N bytes, so the view must hold at least N.
  std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verify(const PublicKey& key, const std::array<std::uint8_t, 64>& signature,
                    const unsigned char* message, std::size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // A key or context that could not be made counts as not verified, not as a separate error.
  if (!pkey || !ctx) return false;
  // Ed25519 takes no separate digest type, so it is null, and the whole message goes to one
  // DigestVerify call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, size) == 1;
}

bool blake2b512(std::string_view message, std::array<unsigned char, 64>& digest) {
  unsigned int size = 0;
  // The reported length is checked against 64 as well as the return value.
  return EVP_Digest(message.data(), message.size(), digest.data(), &size, EVP_blake2b512(), nullptr) == 1 &&
         size == digest.size();
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  // A key file has a comment line before the key; a bare key line is taken too.
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with("untrusted comment: ")) {
    key_line = lines[1];
  } else {
    return fail(std::string(kInvalidEncoding));
  }
  auto bytes = decode_exact(key_line, 42);
  if (!bytes) return fail(bytes.error());
  // Bytes 0-1 name the algorithm, 2-9 the key id and 10-41 the key; a key accepts only "Ed".
  if (bytes->substr(0, 2) != "Ed") return fail("Unexpected signature algorithm");
  PublicKey key;
  copy_to(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_to(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return fail(std::string(kInvalidEncoding));
  }
  auto bytes = decode_exact(lines[1], 74);
  if (!bytes) return fail(bytes.error());
  auto global = decode_exact(lines[3], 64);
  if (!global) return fail(global.error());
  Signature signature;
  const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  // Here "ED" is accepted too and marks prehashing. The layout is algorithm at 0-1, key id at 2-9
  // and signature at 10-73.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail("This signature algorithm is not supported by this implementation");
  }
  copy_to(signature.key_id, std::string_view(*bytes).substr(2, 8));
  copy_to(signature.signature, std::string_view(*bytes).substr(10, 64));
  // Stored without its prefix, because the global signature covers only the comment's text.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_to(signature.global_signature, *global);
  return signature;
}

Result<> verify_signature(const PublicKey& key, const Signature& signature, std::string_view message) {
  // Checked first, so a wrong key gets its own message rather than the generic verification
  // failure.
  if (key.key_id != signature.key_id) {
    return fail("The signature was created with a different key than the one provided");
  }
  bool valid = false;
  if (signature.prehashed) {
    std::array<unsigned char, 64> digest{};
    valid =
        blake2b512(message, digest) && ed25519_verify(key, signature.signature, digest.data(), digest.size());
  } else {
    valid = ed25519_verify(key, signature.signature, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size());
  }
  if (!valid) return fail("The signature verification failed");
  // The trusted comment (which carries the signed version) is covered by the
  // global signature; without this check it could be rewritten freely.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature,
                      reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size())) {
    return fail("The signature verification failed");
  }
  return {};
}

}  // namespace karvo::update
