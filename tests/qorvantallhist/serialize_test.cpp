/*
 * Checks the binary, base64, JSON and text forms of a histogram against literal bytes and strings,
 * and reads the first three back. The binary form is a two-byte bin count, high byte first, then
 * val, exp, a length byte and the count for each bin that is not empty. Base64 wraps those bytes
 * and JSON wraps the base64 in a string, so decoding peels the layers in reverse order. The error
 * text shows which layer failed, and the last tests break the writer at a chosen point.
 */
#include <limits>

#include <gtest/gtest.h>

#include "bins_of.h"
#include "qorvantallhist/serialize.h"

namespace qorvantallhist {
namespace {

using testing::BinaryOf;
using testing::BinCount;
using testing::BinsOf;
using testing::FromHex;
using testing::Hex;
using Bins = std::vector<BinCount>;

// A failure is noted without stopping the test, and whatever was written is still returned.
std::string B64Of(const Histogram& h) {
  std::string out;
  StringWriter w(out);
  auto s = h.SerializeB64(w);
  EXPECT_TRUE(s) << s.error().message;
  return out;
}

Decoded Read(std::string_view bytes) {
  BytesReader r(bytes);
  return DeserializeWithOptions(r);
}

// The count 300 needs two bytes and 3 needs one, so both record lengths appear in one histogram.
std::unique_ptr<Histogram> Example() {
  auto h = New();
  h->RecordIntScales(20, -3, 300);  // (20, -2)
  h->RecordIntScales(15, -1, 3);    // (15, 0)
  return h;
}

TEST(BinaryForm, MatchesTheDocumentedBytes) {
  auto empty = New();
  EXPECT_EQ(Hex(BinaryOf(*empty)), "00 00");
  EXPECT_EQ(B64Of(*empty), "AAA=");
  EXPECT_EQ(*empty->MarshalJSON(), "\"AAA=\"");

  auto one = New();
  one->RecordValues(3, 1.5);
  // This reads as one bin, val 15, exp 0, one count byte, count 3.
  EXPECT_EQ(Hex(BinaryOf(*one)), "00 01 0F 00 00 03");
  EXPECT_EQ(B64Of(*one), "AAEPAAAD");
  EXPECT_EQ(*one->MarshalJSON(), "\"AAEPAAAD\"");

  auto two = Example();
  EXPECT_EQ(Hex(BinaryOf(*two)), "00 02 14 FE 01 2C 01 0F 00 00 03");
  EXPECT_EQ(B64Of(*two), "AAIU/gEsAQ8AAAM=");
  EXPECT_EQ(*two->MarshalJSON(), "\"AAIU/gEsAQ8AAAM=\"");
}

TEST(BinaryForm, CountLengths) {
  struct Case {
    std::uint64_t count;
    std::string hex;
  };
  // The length byte is one less than the number of count bytes, which are stored low byte first
  // without leading zeros. So 256 is 01 00 01, and 2^56 takes eight bytes under a length byte of
  // 07.
  const std::vector<Case> cases = {
      {255, "00 01 0A 00 00 FF"},
      {256, "00 01 0A 00 01 00 01"},
      {65535, "00 01 0A 00 01 FF FF"},
      {65536, "00 01 0A 00 02 00 00 01"},
      {1ULL << 56, "00 01 0A 00 07 00 00 00 00 00 00 00 01"},
      {std::numeric_limits<std::uint64_t>::max(), "00 01 0A 00 07 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    auto h = New();
    h->RecordIntScales(1, 0, 0);
    // Counts above the signed range go in two steps.
    std::uint64_t left = c.count;
    // RecordIntScales takes a signed count, so each step is capped at 2^63 - 1. The largest case
    // is reached as that step twice and then 1.
    while (left > 0) {
      const auto step = std::min<std::uint64_t>(left, std::numeric_limits<std::int64_t>::max());
      h->RecordIntScales(1, 0, static_cast<std::int64_t>(step));
      left -= step;
    }
    const std::string bytes = BinaryOf(*h);
    EXPECT_EQ(Hex(bytes), c.hex) << c.count;
    auto back = Read(bytes);
    ASSERT_FALSE(back.error) << back.error->message;
    EXPECT_TRUE(back.histogram->Equals(*h)) << c.count;
  }
}

TEST(BinaryForm, SkipsEmptyBinsAndForgottenOnes) {
  auto h = New();
  h->RecordValues(0, 2.0);
  h->RecordValue(1.5);
  EXPECT_EQ(h->BinCount(), 2);
  // The empty bin is part of BinCount but is left out of the records and of the header, which says
  // 1.
  EXPECT_EQ(Hex(BinaryOf(*h)), "00 01 0F 00 00 01");

  h->Reset();
  EXPECT_EQ(Hex(BinaryOf(*h)), "00 00");
}

TEST(BinaryForm, TooManyBinsIsAnErrorNotABrokenHeader) {
  auto h = New();
  // In ascending bin order, so every new bin goes at the end.
  for (int e = 127; e >= -128; --e) {
    for (int v = 99; v >= 10; --v) h->RecordIntScale(-v, e - 1);
  }
  for (int e = -128; e <= 127; ++e) {
    for (int v = 10; v < 100; ++v) h->RecordIntScale(v, e - 1);
  }
  // The loops make 2 * 256 * 90 = 46080 bins, more than a signed 16-bit bin count can hold.
  ASSERT_GT(h->BinCount(), 32767);
  std::string out;
  StringWriter w(out);
  auto s = h->Serialize(w);
  ASSERT_FALSE(s);
  // The bin count has to be checked before the first write, or the output would hold part of a
  // form that cannot be read back.
  EXPECT_TRUE(out.empty());
}

TEST(Deserialize, ReadsAndReportsFaults) {
  struct Case {
    std::string hex;
    Bins bins;          // of the histogram returned
    bool histogram;     // whether one is returned at all
    std::string error;  // prefix of the error; empty for none
  };
  // FF FF is a bin count of -1 and reads as no bins. A fault after the header keeps the bins read
  // so far, while a missing or half header gives no histogram. A length byte of 8 would mean nine
  // count bytes, more than 64 bits hold. "unexpected EOF" marks a field that began but did not
  // finish.
  const std::vector<Case> cases = {
      {"00 00", {}, true, ""},
      {"FF FF", {}, true, ""},
      {"00 02 14 FE 01 2C 01 0F 00 00 03", {{20, -2, 300}, {15, 0, 3}}, true, ""},
      // bins in any order, and repeated ones add up
      {"00 02 0F 00 00 03 14 FE 01 2C 01", {{20, -2, 300}, {15, 0, 3}}, true, ""},
      {"00 02 0F 00 00 03 0F 00 00 04", {{15, 0, 7}}, true, ""},
      // what follows the last bin is not read
      {"00 01 0F 00 00 03 99 99", {{15, 0, 3}}, true, ""},
      {"00 01 0F 00 08 00 00 00 00 00 00 00 00 00", {}, true, "encoding error: bvl value is greater than max allowable"},
      {"00 02 0F 00 00 03", {{15, 0, 3}}, true, "read: EOF"},
      {"00 02 0F 00 00 03 14", {{15, 0, 3}}, true, "read: EOF"},
      {"00 01 0F 00 01 03", {}, true, "read: unexpected EOF"},
      {"", {}, false, "EOF"},
      {"00", {}, false, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto d = Read(FromHex(c.hex));
    ASSERT_EQ(d.histogram != nullptr, c.histogram) << c.hex;
    if (d.histogram) {
      EXPECT_EQ(BinsOf(*d.histogram), c.bins) << c.hex;
    }
    if (c.error.empty()) {
      EXPECT_FALSE(d.error) << c.hex << ": " << d.error->message;
    } else {
      ASSERT_TRUE(d.error) << c.hex;
      EXPECT_EQ(d.error->message, c.error) << c.hex;
    }
  }
}

TEST(Deserialize, FollowsTheCallersOptions) {
  Option noLookup = [](Options& o) { o.UseLookup = false; };
  const std::string bytes = FromHex("00 02 14 FE 01 2C 01 0F 00 00 03");
  BytesReader r(bytes);
  const Option options[] = {noLookup, Size(3)};
  auto d = DeserializeWithOptions(r, options);
  ASSERT_FALSE(d.error);
  // With the lookup table off, the new sample must still join the decoded bin, taking its count
  // from 3 to 4.
  d.histogram->RecordValue(1.5);
  EXPECT_EQ(BinsOf(*d.histogram), (Bins{{20, -2, 300}, {15, 0, 4}}));
}

TEST(JSONForm, DecodesIntoTheReceiver) {
  auto original = Example();
  const auto json = original->MarshalJSON();
  ASSERT_TRUE(json);

  auto fresh = New();
  ASSERT_TRUE(fresh->UnmarshalJSON(*json));
  EXPECT_TRUE(fresh->Equals(*original));
  fresh->RecordValue(0.02);  // the rebuilt lookup must find the decoded bin
  EXPECT_EQ(BinsOf(*fresh), (Bins{{20, -2, 301}, {15, 0, 3}}));

  // Decoding into a histogram that holds bins adds to them.
  auto held = New();
  held->RecordValue(1.5);
  held->RecordValue(7.0);
  // The payload is bin (15, 0) with count 3, so the held count of 1 becomes 4 and the bin for 7.0
  // stays as it was.
  ASSERT_TRUE(held->UnmarshalJSON("\"AAEPAAAD\""));
  EXPECT_EQ(BinsOf(*held), (Bins{{15, 0, 4}, {70, 0, 1}}));

  // The receiver takes the decoded histogram's settings.
  auto plain = New({[](Options& o) { o.UseLookup = false; }});
  plain->RecordValue(3.0);
  ASSERT_TRUE(plain->UnmarshalJSON("\"AAEPAAAD\""));
  plain->RecordValue(1.5);
  EXPECT_EQ(BinsOf(*plain), (Bins{{15, 0, 4}, {30, 0, 1}}));

  const Option noLookup[] = {[](Options& o) { o.UseLookup = false; }};
  auto viaOptions = New();
  ASSERT_TRUE(UnmarshalJSONWithOptions(*viaOptions, "\"AAEPAAAD\"", noLookup));
  viaOptions->RecordValue(1.5);
  EXPECT_EQ(BinsOf(*viaOptions), (Bins{{15, 0, 4}}));
}

TEST(JSONForm, Errors) {
  struct Case {
    std::string json;
    std::string prefix;
  };
  // The cases go from the outer layer inwards: text that is not one JSON string, then bad base64,
  // then bad binary. An empty string decodes to no bytes and so fails on the header. AAEPAAgA is
  // 00 01 0F 00 08 00, whose length byte of 8 is too large.
  const std::vector<Case> cases = {
      {"123", "json unmarshal: "},
      {"[\"AAA=\"]", "json unmarshal: "},
      {"\"AAA=", "json unmarshal: "},
      {"\"AAA=\" x", "json unmarshal: "},
      {"\"A\"", "b64 decode: "},
      {"\"AAA\"", "b64 decode: "},
      {"\"AA=A\"", "b64 decode: "},
      {"\"AA*=\"", "b64 decode: "},
      {"\"\"", "EOF"},
      {"\"AAEPAAgA\"", "encoding error: "},
  };
  for (const auto& c : cases) {
    auto h = New();
    h->RecordValue(1.0);
    auto s = h->UnmarshalJSON(c.json);
    ASSERT_FALSE(s) << c.json;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(s.error().message.rfind(c.prefix, 0), 0u) << c.json << " -> " << s.error().message;
    EXPECT_EQ(BinsOf(*h), (Bins{{10, 0, 1}})) << "a failed decode must leave the receiver alone";
  }
  // JSON escapes inside the string are decoded first.
  auto h = New();
  // The escape is the letter A, so the payload becomes AAA=, a histogram with no bins.
  ASSERT_TRUE(h->UnmarshalJSON("\"\\u0041AA=\""));
  EXPECT_EQ(h->BinCount(), 0);
}

TEST(TextForm, OneLinePerBin) {
  // The point goes after the first digit of val, so (20, -2) prints as 2.0e-02. The exponent has a
  // sign and at least two digits.
  EXPECT_EQ(Example()->DecStrings(), (std::vector<std::string>{"H[2.0e-02]=300", "H[1.5e+00]=3"}));
  auto h = New();
  h->RecordValue(-3.7);
  h->RecordValue(0.0);
  h->RecordValue(std::numeric_limits<double>::infinity());
  h->RecordValue(1.5e120);
  // Infinity prints as NaN because its bin is invalid, and that bin stands between the negative
  // value and zero.
  EXPECT_EQ(h->DecStrings(), (std::vector<std::string>{"H[-3.7e+00]=1", "H[NaN]=1", "H[0.0e+00]=1", "H[1.5e+120]=1"}));
  EXPECT_TRUE(New()->DecStrings().empty());
}

TEST(RoundTrip, EveryFormGivesBackAnEqualHistogram) {
  auto h = New();
  // 1.5 and 1.55 share a bin, -0.0 goes to the zero bin, and 1e-128 and 9.99e127 sit at the two
  // ends of the exponent range.
  for (double v : {-1e-100, -250.0, -0.0, 1e-128, 0.5, 1.5, 1.55, 42.0, 9.99e127}) h->RecordValue(v);
  // Both of these counts are above 65535 and need three count bytes.
  h->RecordIntScales(33, 4, 1000000);
  h->RecordIntScales(-12, -50, 70000);

  // binary
  auto viaBinary = Read(BinaryOf(*h));
  ASSERT_FALSE(viaBinary.error);
  EXPECT_TRUE(viaBinary.histogram->Equals(*h));
  // base64 inside JSON
  auto viaJSON = New();
  ASSERT_TRUE(viaJSON->UnmarshalJSON(*h->MarshalJSON()));
  EXPECT_TRUE(viaJSON->Equals(*h));
  // base64 alone
  const std::string b64 = B64Of(*h);
  auto viaB64 = New();
  ASSERT_TRUE(viaB64->UnmarshalJSON("\"" + b64 + "\""));
  EXPECT_TRUE(viaB64->Equals(*h));
  // text: equal histograms print the same lines
  EXPECT_EQ(viaJSON->DecStrings(), h->DecStrings());
  EXPECT_EQ(h->DecStrings().size(), h->BinCount());
}

// Accepts a set number of writes and then fails, keeping none of the bytes, so a test can choose
// which write breaks.
class FailingWriter final : public Writer {
 public:
  explicit FailingWriter(std::size_t okWrites) : ok_(okWrites) {}
  Status Write(std::span<const std::uint8_t>) override {
    if (ok_ == 0) return std::unexpected(Error{"disk full"});
    --ok_;
    return {};
  }

 private:
  std::size_t ok_;
};

TEST(WriteFailures, CarryTheWritersText) {
  auto h = Example();
  {
    // A failure of the first write gets the prefix "write: ", while a failure of the second passes
    // on the writer's text unchanged.
    FailingWriter w(0);
    EXPECT_EQ(h->Serialize(w).error().message, "write: disk full");
  }
  {
    FailingWriter w(1);
    EXPECT_EQ(h->Serialize(w).error().message, "disk full");
  }
  {
    FailingWriter w(0);
    EXPECT_EQ(h->SerializeB64(w).error().message, "b64 encode write: disk full");
  }
  {
    // The example is eleven bytes long. Three groups of three can be encoded as they come, but the
    // two bytes left over need padding and are written only when the encoder closes, which is
    // where this writer fails.
    FailingWriter w(1);
    EXPECT_EQ(h->SerializeB64(w).error().message, "b64 encoder close: disk full");
  }
}

}  // namespace
}  // namespace qorvantallhist
