/*
 * Fills and converts the protocol's value types. NewMessage combines the other parts: it cuts both
 * keys to size with brisq_rk::From and takes its id from RandomUint64, the one function here with
 * state shared between threads.
 */
#include "brisqkit/protocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace brisqkit {

brisq_rk brisq_rk::From(std::string_view text) {
  brisq_rk rk;
  // The minimum is taken before the cast: a text of 300 bytes gives 127, where casting first would
  // give 44.
  rk.Len = static_cast<std::uint8_t>(std::min(text.size(), BRISQ_MAX_RK_LEN));
  std::memcpy(rk.Name.data(), text.data(), rk.Len);
  return rk;
}

std::string brisq_rk::ToString() const { return std::string(View()); }

// The numeric views copy the words as the host stores them, so they use its native byte order.
void brisq_msgid::SetUint32(std::uint32_t a, std::uint32_t b) {
  // Only bytes 0 to 7 are set; bytes 8 to 15 keep their value.
  std::memcpy(d.data(), &a, 4);
  std::memcpy(d.data() + 4, &b, 4);
}

void brisq_msgid::SetUint64(std::uint64_t a) { std::memcpy(d.data(), &a, 8); }

std::array<std::uint32_t, 4> brisq_msgid::GetUint32() const {
  std::array<std::uint32_t, 4> words{};
  std::memcpy(words.data(), d.data(), 16);
  return words;
}

std::array<std::uint64_t, 2> brisq_msgid::GetUint64() const {
  std::array<std::uint64_t, 2> words{};
  std::memcpy(words.data(), d.data(), 16);
  return words;
}

std::uint64_t RandomUint64() {
  static std::mutex mu;
  static std::mt19937_64 source(static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  // Each draw changes the generator's state, so draws must not overlap.
  std::lock_guard lock(mu);
  return source();
}

Message NewMessage(std::string_view exchange, std::string_view route, std::string payload) {
  Message m;
  m.Exchange = brisq_rk::From(exchange);
  m.Route = brisq_rk::From(route);
  m.Payload = std::move(payload);
  m.Sender_msgid.SetUint64(RandomUint64());
  return m;
}

}  // namespace brisqkit
