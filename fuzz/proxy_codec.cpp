// The proxy's gzip and deflate codec on the bodies time-series nodes answer with. The proxy
// decodes a body up to its size limit, looks into it and encodes it again for the caller, so
// whatever it decoded must come back unchanged through its own encoding.
#include "check.h"
#include "server/proxy/codec.h"

namespace {

// Small enough that an input inflating without end costs little time per run.
constexpr std::size_t kLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik::server::proxy;
  if (size == 0) return 0;
  const BodyEncoding encoding = data[0] % 3 == 0 ? BodyEncoding::Gzip
                                : data[0] % 3 == 1 ? BodyEncoding::Deflate
                                                   : BodyEncoding::Identity;
  const std::string_view bytes = dravik::fuzz::Text(data + 1, size - 1);
  Decoded first = Decode(encoding, bytes, kLimit);
  if (first.body.size() > kLimit) dravik::fuzz::Mismatch("decoded body passed the limit", bytes, first.body);
  if (first.outcome == Decoded::Outcome::NotOpened && first.body != bytes)
    dravik::fuzz::Mismatch("an unopened body changed", bytes, first.body);
  if (first.outcome == Decoded::Outcome::TooLarge || first.outcome == Decoded::Outcome::NotOpened) return 0;

  Encoded encoded = Encode(encoding, first.body);
  if (encoded.failure) dravik::fuzz::Mismatch("encoding failed", first.body, *encoded.failure);
  Decoded second = Decode(encoding, encoded.body, kLimit);
  if (second.outcome != Decoded::Outcome::Complete || second.body != first.body)
    dravik::fuzz::Mismatch("body changed through encode and decode", first.body, second.body);
  return 0;
}
