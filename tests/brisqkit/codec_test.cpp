/*
 * Checks the message encoding byte for byte, with no socket involved. A FrameBuffer collects what
 * the write functions produce, while ScriptConn plays the other end, handing out scripted input in
 * small pieces and cutting or failing writes on demand. Expected frames are put together by hand,
 * with be32 for the lengths, so a change in field order, byte order or a limit shows as a
 * differing string. The last tests cover message construction, the id views and the arithmetic of
 * the data back-off.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brisqkit/codec.h"
#include "brisqkit/detail/backoff.h"
#include "brisqkit/protocol.h"

namespace brisqkit {
namespace {

using namespace std::chrono_literals;

// A stream that reads scripted bytes in small pieces and accepts a limited number of bytes
// before writes come up short or fail.
class ScriptConn final : public Conn {
 public:
  explicit ScriptConn(std::string input = {}, std::size_t chunk = 3) : input_(std::move(input)), chunk_(chunk) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (pos_ >= input_.size()) return Fail("EOF");
    // Never more than chunk_ bytes at a time, so a reader that does not loop fails: with 10 bytes
    // left, a buffer of 4 and a chunk of 3, it gets 3.
    std::size_t n = std::min({buffer.size(), chunk_, input_.size() - pos_});
    std::memcpy(buffer.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (failWrites_) return Fail("broken pipe");
    // Once the budget is used up, a write still succeeds but reports fewer bytes, down to zero, so
    // the caller has to compare the count. FailWrites gives a real error instead.
    std::size_t n = std::min(data.size(), budget_);
    budget_ -= n;
    written_.append(reinterpret_cast<const char*>(data.data()), n);
    return n;
  }
  void Close() override {}

  void Budget(std::size_t bytes) { budget_ = bytes; }
  void FailWrites() { failWrites_ = true; }
  const std::string& Written() const { return written_; }

 private:
  std::string input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  // The largest value of the type, which means no limit until Budget is called.
  std::size_t budget_ = static_cast<std::size_t>(-1);
  bool failWrites_ = false;
  std::string written_;
};

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frameOf(const Message& m, bool peer = false) {
  FrameBuffer buffer;
  auto st = brisq_write_msg(buffer, m, peer);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return buffer.Text();
}

TEST(BrisqCodec, ClientFrameLayout) {
  Message m = NewMessage("logging", "logs.dravik.t1", "abc");
  // NewMessage gives each message a fresh id, so it is overwritten with a known one to make the
  // frame predictable.
  m.Sender_msgid.d.fill(0x11);
  std::string expected = "\x07" "logging" "\x0e" "logs.dravik.t1" + std::string(16, '\x11') + be32(3) + "abc";
  EXPECT_EQ(frameOf(m), expected);
}

TEST(BrisqCodec, LongKeysAreCutTo127Bytes) {
  Message m = NewMessage(std::string(200, 'e'), std::string(200, 'r'), "");
  std::string frame = frameOf(m);
  // Each key takes a length byte and 127 bytes, then come 16 bytes of id and 4 of payload length:
  // 276 in all. The second length byte is therefore at index 128.
  ASSERT_EQ(frame.size(), 1 + 127 + 1 + 127 + 16 + 4u);
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 127);
  EXPECT_EQ(frame.substr(1, 127), std::string(127, 'e'));
  EXPECT_EQ(static_cast<unsigned char>(frame[128]), 127);
}

TEST(BrisqCodec, EmptyPayloadIsFourZeroBytesAndNothingElse) {
  std::string frame = frameOf(NewMessage("", "", ""));
  // Two empty keys leave one length byte each, and the id takes 16, so the payload length starts
  // at 18. Taking the rest of the frame also shows that nothing follows it.
  EXPECT_EQ(frame.substr(2 + 16), std::string(4, '\0'));
}

TEST(BrisqCodec, PeerFrameCarriesSenderAndHostOrderHops) {
  Message m = NewMessage("x", "y", "p");
  m.Sender = brisq_rk::From("srv");
  m.Hops = {1, 0x01020304};
  std::string frame = frameOf(m, true);
  std::string hops(8, '\0');
  // Hops are copied as they lie in memory, while the payload length next to them is big-endian.
  // The byte before them counts hops, 2, not their 8 bytes.
  std::memcpy(hops.data(), m.Hops.data(), 8);
  std::string tail = "\x03" "srv" "\x02" + hops + be32(1) + "p";
  // Skips the two one-letter keys with their length bytes, 4 in all, and the 16 bytes of id.
  EXPECT_EQ(frame.substr(4 + 16), tail);
}

TEST(BrisqCodec, ReadsServerFrame) {
  std::uint32_t hops[2] = {7, 0xA0B0C0D0};
  std::string raw = "\x02" "ex" "\x01" "r" + std::string(16, '\x05') + "\x03" "srv" "\x02" +
                    std::string(reinterpret_cast<const char*>(hops), 8) + be32(5) + "hello";
  ScriptConn conn(raw, 2);  // partial reads are put together
  auto m = brisq_read_msg(conn);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->Exchange.ToString(), "ex");
  EXPECT_EQ(m->Route.ToString(), "r");
  EXPECT_EQ(m->Sender.ToString(), "srv");
  EXPECT_EQ(m->Hops, (std::vector<std::uint32_t>{7, 0xA0B0C0D0}));
  // The last byte of the id, which shows that all 16 were read across the small pieces.
  EXPECT_EQ(m->Sender_msgid.d[15], 5);
  EXPECT_EQ(m->Payload, "hello");
}

TEST(BrisqCodec, RefusesBadIncomingFrames) {
  struct Case {
    const char* name;
    std::string raw;
    std::string error;
  };
  // A frame that is valid up to the payload length: the final two zeros are an empty sender and a
  // hop count of zero.
  const std::string head = "\x02" "ex" "\x01" "r" + std::string(16, '\0') + std::string(2, '\0');
  // 128 is the first length above the limit of 127. Both overlong keys are followed by enough
  // bytes, so the refusal comes from the length and not from the end of input. The huge payload
  // has no bytes behind it, so its length must be checked before reading.
  std::vector<Case> cases = {
      {"route longer than a key", std::string("\x02" "ex") + static_cast<char>(128) + std::string(200, 'r'),
       "requested buffer overrun"},
      {"exchange length 255", std::string(1, static_cast<char>(255)) + std::string(300, 'e'), "requested buffer overrun"},
      {"payload above the cap", head + be32(0xFFFFFFFF), "payload of 4294967295 bytes exceeds the limit of 67108864 bytes"},
      {"truncated payload", head + be32(10) + "abc", "EOF"},
      {"truncated id", std::string("\x02" "ex" "\x01" "r") + "12345", "EOF"},
  };
  for (const auto& c : cases) {
    ScriptConn conn(c.raw);
    auto m = brisq_read_msg(conn);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().Text(), c.error) << c.name;
  }
}

TEST(BrisqCodec, ShortAndFailedWrites) {
  struct Case {
    const char* name;
    std::size_t budget;
    std::function<Status(Conn&)> write;
    std::string error;
  };
  Message m = NewMessage("ex", "r", "payload");
  // Each budget lets the earlier parts through and runs out inside the one named. For the message
  // id, 3 bytes of exchange and 2 of route pass, then 10 of the 16 id bytes.
  std::vector<Case> cases = {
      {"uint16", 1, [](Conn& c) { return brisq_write_uint16(c, 7); }, "bad write (size)"},
      {"uint32", 3, [](Conn& c) { return brisq_write_uint32(c, 7); }, "bad write (size)"},
      {"byte field body", 2, [](Conn& c) { return brisq_write_byte_cmd(c, "abc"); }, "bad write (data)"},
      {"short field body", 3, [](Conn& c) { return brisq_write_short_cmd(c, "abc"); }, "bad write (data)"},
      {"long field body", 5, [](Conn& c) { return brisq_write_long_cmd(c, "abc"); }, "bad write (data)"},
      {"message id", 3 + 2 + 10, [&](Conn& c) { return brisq_write_msg(c, m, false); }, "bad write msgid"},
  };
  for (const auto& c : cases) {
    ScriptConn conn;
    conn.Budget(c.budget);
    auto st = c.write(conn);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
  }
  ScriptConn broken;
  broken.FailWrites();
  auto st = brisq_write_msg(broken, m, false);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "broken pipe");  // passed up unchanged
}

TEST(BrisqCodec, FieldsLongerThanTheirPrefixAreRefusedBeforeWriting) {
  ScriptConn conn;
  // The prefixes hold at most 65535 and 255. Nothing may have been written, not even the prefix,
  // or the stream would be left in the middle of a field.
  EXPECT_FALSE(brisq_write_short_cmd(conn, std::string(70000, 'x')).has_value());
  EXPECT_FALSE(brisq_write_byte_cmd(conn, std::string(256, 'x')).has_value());
  EXPECT_EQ(conn.Written(), "");
}

TEST(BrisqCodec, IntegersAreBigEndian) {
  FrameBuffer buffer;
  ASSERT_TRUE(brisq_write_uint16(buffer, 0xAA00).has_value());
  ASSERT_TRUE(brisq_write_uint32(buffer, 0xCC50CAFE).has_value());
  ASSERT_TRUE(brisq_write_short_cmd(buffer, "").has_value());
  // Two bytes, four bytes and the zero length of an empty field make eight; the length is given
  // because of the zeros inside.
  EXPECT_EQ(buffer.Text(), std::string("\xAA\x00\xCC\x50\xCA\xFE\x00\x00", 8));
  ScriptConn conn(buffer.Text(), 1);
  EXPECT_EQ(brisq_read_uint16(conn).value(), 0xAA00);
  EXPECT_EQ(brisq_read_uint32(conn).value(), 0xCC50CAFEu);
}

TEST(BrisqMessage, NewMessageIdAndKeys) {
  // Long enough to live on the heap, so moving the string hands over its buffer. A short one kept
  // inside the object would change its address.
  std::string payload(1000, 'p');
  const char* data = payload.data();
  Message m = NewMessage(std::string(150, 'e'), "route", std::move(payload));
  EXPECT_EQ(m.Exchange.Len, 127);
  EXPECT_EQ(m.Route.ToString(), "route");
  EXPECT_EQ(m.Payload.data(), data);  // taken over, not copied
  for (int i = 8; i < 16; ++i) EXPECT_EQ(m.Sender_msgid.d[i], 0) << i;
  Message other = NewMessage("e", "r");
  EXPECT_NE(m.Sender_msgid, other.Sender_msgid);
}

TEST(BrisqMessage, IdViewsUseHostOrder) {
  brisq_msgid id;
  id.SetUint32(0x01020304, 0x0A0B0C0D);
  EXPECT_EQ(id.GetUint32(), (std::array<std::uint32_t, 4>{0x01020304, 0x0A0B0C0D, 0, 0}));
  std::uint32_t first;
  std::memcpy(&first, id.d.data(), 4);
  EXPECT_EQ(first, 0x01020304u);
  id.SetUint64(0x1122334455667788ULL);
  EXPECT_EQ(id.GetUint64()[0], 0x1122334455667788ULL);
  EXPECT_EQ(id.GetUint64()[1], 0u);
}

TEST(BrisqBackoff, GrowsBySixteenthsWithJitter) {
  detail::DataBackoff backoff;
  const std::uint64_t noJitter = std::uint64_t{4096} << 32;  // (r >> 32) % 8192 == 4096
  // The jitter is 4096 ms minus the remainder, so 4096 gives none, 0 adds 4096 ms and 8191 takes
  // off 4095 ms.
  EXPECT_EQ(backoff.Next(noJitter), 0ns);  // the first attempt does not sleep
  EXPECT_EQ(backoff.Value(), 17ms);
  EXPECT_EQ(backoff.Next(noJitter), 17ms);
  // Next returns the current value and then grows it by a sixteenth: 17 ms plus 1.0625 ms.
  EXPECT_EQ(backoff.Value(), 18062500ns);
  // Jitter spans -4095 ms to +4096 ms around the back-off.
  EXPECT_EQ(backoff.Next(0), 18062500ns + 4096ms);
  for (int i = 0; i < 200; ++i) backoff.Next(noJitter);
  // About 68 steps of growth from 17 ms lead to this value, so after 200 more calls it has stopped
  // growing.
  EXPECT_EQ(backoff.Value(), 1049099261ns);
  EXPECT_EQ(backoff.Next(std::uint64_t{8191} << 32), 0ns);  // 1.05 s - 4.095 s is below zero
  backoff.Reset();
  EXPECT_EQ(backoff.Next(noJitter), 0ns);
}

}  // namespace
}  // namespace brisqkit
