#include "toolkit/uuid.h"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "toolkit/hex_digit.h"

namespace dravik::toolkit {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Reads 32 hex digits, skipping the hyphens at the canonical positions when hyphenated.
std::expected<UUIDBytes, UUIDError> readDigits(std::string_view text, bool hyphenated) {
  UUIDBytes out{};
  std::size_t pos = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (text[pos] != '-') return std::unexpected(UUIDError{"invalid UUID format"});
      ++pos;
    }
    int hi = HexDigitValue(text[pos]);
    int lo = HexDigitValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(UUIDError{"invalid UUID format"});
    out[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

}  // namespace

std::expected<UUIDBytes, UUIDError> ParseUUID(std::string_view text) {
  switch (text.size()) {
    case 36:
      return readDigits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::unexpected(UUIDError{"invalid UUID format"});
      return readDigits(text.substr(1, 36), true);
    case 45:
      if (!equalsIgnoreCase(text.substr(0, 9), "urn:uuid:")) {
        return std::unexpected(UUIDError{"invalid urn prefix"});
      }
      return readDigits(text.substr(9), true);
    case 32:
      return readDigits(text, false);
    default:
      return std::unexpected(UUIDError{"invalid UUID length: " + std::to_string(text.size())});
  }
}

std::string FormatUUID(const UUIDBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

namespace {

// The kernel's generator, for the moment OpenSSL's cannot serve; it blocks only until the
// kernel's pool is first seeded.
bool kernelRandom(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Random bytes for UUIDs, drawn from OpenSSL in blocks: each draw asks the kernel for the process
// id (OpenSSL's check for a fork), which costs more than the draw itself. A thread keeps the rest
// of its block; a forked child, which would hand out its parent's next UUIDs, drops it.
std::atomic<unsigned> forkGeneration{0};

class RandomBlock {
 public:
  RandomBlock() {
    static const int registered = pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
    (void)registered;
  }
  ~RandomBlock() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  RandomBlock(const RandomBlock&) = delete;
  RandomBlock& operator=(const RandomBlock&) = delete;

  void Take(std::uint8_t* out, std::size_t size) {
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (generation != generation_ || bytes_.size() - used_ < size) refill(generation);
    std::memcpy(out, bytes_.data() + used_, size);
    // What was handed out is not kept.
    OPENSSL_cleanse(bytes_.data() + used_, size);
    used_ += size;
  }

 private:
  void refill(unsigned generation) {
    if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1 &&
        !kernelRandom(bytes_.data(), bytes_.size())) {
      // Neither secure source answers: a guessable token would be worse than no answer.
      std::abort();
    }
    used_ = 0;
    generation_ = generation;
  }

  std::array<std::uint8_t, 512> bytes_{};
  std::size_t used_ = 512;
  unsigned generation_ = 0;
};

}  // namespace

std::string NewUUID() {
  thread_local RandomBlock block;
  UUIDBytes bytes{};
  block.Take(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // the variant of RFC 4122
  return FormatUUID(bytes);
}

}  // namespace dravik::toolkit
