/*
 * Computes keyed SHA-256 hashes through OpenSSL and turns raw bytes into hexadecimal or base64
 * text and back. The functions share no changing state and can be called in any order. A typical
 * path hashes a message, encodes the raw result as text, and compares it with a presented text;
 * alternatively the presented text is decoded first and the raw bytes are compared. Failures come
 * back as an error or an empty optional.
 */
#include "auth/sign/sign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace dravik::auth::sign {

errors::Result<std::string> HMACSHA256(std::string_view key, std::string_view message) {
  if (key.empty()) return std::unexpected(errors::New(errors::ErrServer, "empty signing key"));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kEmpty = 0;
  // An empty view may carry a null pointer, so an empty message is passed as a valid address with
  // length 0.
  const auto* data = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, message.size(), out, &length) == nullptr)
    return std::unexpected(errors::New(errors::ErrServer, "HMAC-SHA256 failed"));
  // The buffer has room for the largest digest, so the length that HMAC reports, 32 for SHA-256,
  // decides how much is copied.
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading as unsigned char keeps bytes from 0x80 up from becoming negative indexes. 0xAF gives
  // "a" from its high half and "f" from its low half.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: the position of the character there, or -1 when it is absent. "=" also
// gives -1, so the decoder handles padding before calling this.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Std(std::string_view bytes, bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may remain. They fill the top of the 24-bit group: "M" becomes "TQ==" and
  // "Ma" becomes "TWE=", or "TQ" and "TWE" without padding.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

std::optional<std::string> Base64StdDecode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  // Counted after line breaks are dropped. Unpadded text is refused here unless its length happens
  // to be a multiple of four.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pads = 0;
    int v[4];
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding may stand only in the last two places of the last group, because one byte
        // already needs two characters.
        if (!last || j < 2) return std::nullopt;
        ++pads;
        v[j] = 0;
        continue;
      }
      if (pads > 0) return std::nullopt;  // data after padding
      v[j] = sextet(c);
      if (v[j] < 0) return std::nullopt;
    }
    unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((triple >> 16) & 0xff);
    // Each "=" drops one byte: "TQ==" has two pads and yields only "M", while a group without
    // padding yields three bytes.
    if (pads < 2) out += static_cast<char>((triple >> 8) & 0xff);
    if (pads < 1) out += static_cast<char>(triple & 0xff);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dravik::auth::sign
