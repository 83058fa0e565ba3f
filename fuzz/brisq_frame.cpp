// The brisq data link's message frames as a queue server sends them, read through a link that
// hands the bytes over in pieces of a size the first byte picks (a TCP read may stop anywhere).
// A frame that reads must write back, in peer mode, to exactly the bytes it was read from.
#include <algorithm>
#include <string>

#include "brisqkit/codec.h"
#include "brisqkit/conn.h"
#include "check.h"

namespace {

class PiecewiseConn final : public brisqkit::Conn {
 public:
  PiecewiseConn(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  brisqkit::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (pos_ == bytes_.size()) return brisqkit::Fail("EOF");
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, reinterpret_cast<char*>(buffer.data()));
    pos_ += n;
    return n;
  }
  brisqkit::Result<std::size_t> Write(std::span<const std::uint8_t>) override { return brisqkit::Fail("read only"); }
  void Close() override {}
  std::size_t Consumed() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Whether the frame at the start of the bytes claims a payload of more than 64 KiB that the bytes
// do not hold. The reader takes room for a claimed payload (up to its 64 MiB limit) before reading
// it; such frames would only repeat that allocation and end in "EOF", at a few runs a second.
bool claimsMissingBulk(std::string_view bytes) {
  std::size_t at = 0;
  auto skipKey = [&] {
    if (at < bytes.size()) at += 1 + static_cast<std::uint8_t>(bytes[at]);
  };
  skipKey();
  skipKey();
  at += 16;
  skipKey();
  if (at >= bytes.size()) return false;
  at += 1 + 4 * static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at]));
  if (at + 4 > bytes.size()) return false;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return length > 65536 && length > bytes.size() - at - 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view frames = dravik::fuzz::Text(data + 1, size - 1);
  PiecewiseConn conn(frames, data[0] % 16 + 1);
  // A link reads frame after frame until one fails.
  for (std::size_t start = 0;; start = conn.Consumed()) {
    if (claimsMissingBulk(frames.substr(start))) return 0;
    auto message = brisqkit::brisq_read_msg(conn);
    if (!message) return 0;
    brisqkit::FrameBuffer written;
    if (auto st = brisqkit::brisq_write_msg(written, *message, true); !st)
      dravik::fuzz::Mismatch("a frame read does not write", frames.substr(start), st.error().Text());
    const std::string_view read = frames.substr(start, conn.Consumed() - start);
    if (written.Text() != read) dravik::fuzz::Mismatch("frame bytes", read, written.Text());
  }
}
