/*
 * Recomputes topology hashes and ring positions with plain SHA-256 and compares them with what
 * compile produces, then checks owner lookup and the XML form. The hash covers the node list and
 * identifies the topology; the ring holds one slot per unit of weight, sorted by digest. A
 * Topology must be compiled before FindN can return owners, because compile is what fills the
 * ring.
 */
#include <fmt/format.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "tolvarkit/topology.h"

namespace tolvarkit {
namespace {

// Lower-case hex, two digits for each of the 32 digest bytes, to match the text form of
// Topology::Hash.
std::string hexSHA(std::string_view bytes) {
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  for (unsigned char b : d) out += fmt::format("{:02x}", b);
  return out;
}

std::array<std::uint8_t, 32> digest(std::string_view bytes) {
  std::array<std::uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

TopologyNode node(std::string id, std::uint16_t weight, TopoSide side = TopoSideBoth) {
  TopologyNode n;
  n.ID = std::move(id);
  n.Address = "127.0.0.1";
  n.APIPort = 8112;
  n.Weight = weight;
  n.Side = side;
  return n;
}

// Compiles and returns the topology. A failed compile is recorded as a non-fatal failure and the
// caller carries on with the result, since a fatal assertion cannot be used in a function that
// returns a value.
Topology compiled(std::vector<TopologyNode> nodes, std::uint8_t writeCopies, std::uint8_t n = 0) {
  Topology t;
  t.WriteCopies = writeCopies;
  t.OldWriteCopies = n;
  t.Nodes = std::move(nodes);
  EXPECT_TRUE(t.compile().has_value());
  return t;
}

// Builds raw bytes, zeros included, which a string literal converted to std::string would cut at
// the first zero.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// Each node adds its id, four bytes with the weight and, as sides are in use, two with the side: A
// with weight 2 gives 0 0 0 2 0 1. Three copies add a trailer of 38 zero bytes and the count. The
// weights 2 and 1 make three ring slots.
TEST(TopologyHash, WorkedExampleWithSidesAndThreeCopies) {
  Topology t = compiled({node("A", 2, TopoSideA), node("B", 1, TopoSideB)}, 3);
  const std::string hashed = "A" + bytes({0, 0, 0, 2, 0, 1}) + "B" + bytes({0, 0, 0, 1, 0, 2}) + std::string(38, '\0') +
                             bytes({0, 3, 0, 0});
  EXPECT_EQ(t.Hash, hexSHA(hashed));
  ASSERT_EQ(t.Ring().size(), 3u);
  // A slot is hashed from 38 bytes: the id padded with zeros to 36, then the slot number in two
  // bytes.
  std::string a0 = "A" + std::string(35, '\0') + bytes({0, 0});
  std::string a1 = "A" + std::string(35, '\0') + bytes({0, 1});
  std::string b0 = "B" + std::string(35, '\0') + bytes({0, 0});
  auto da0 = digest(a0), da1 = digest(a1), db0 = digest(b0);
  // The top bit of the digest is given over to the side: cleared for A, set for B. Side A thus
  // fills the lower half of the ring and side B the upper half.
  da0[0] &= 0x7f;
  da1[0] &= 0x7f;
  db0[0] |= 0x80;
  std::vector<std::array<std::uint8_t, 32>> want{da0, da1, db0};
  std::sort(want.begin(), want.end());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(t.Ring()[i].Location, want[i]) << i;
}

TEST(TopologyHash, WriteCopiesTrailerAndFallback) {
  // write_copies 0 takes n, and the trailer carries it.
  Topology t = compiled({node("A", 1)}, 0, 3);
  // Both counts end up as 3, and without sides the trailer is two bytes shorter than in the
  // example above.
  EXPECT_EQ(t.WriteCopies, 3);
  EXPECT_EQ(t.OldWriteCopies, 3);
  EXPECT_EQ(t.Hash, hexSHA("A" + bytes({0, 0, 0, 1}) + std::string(38, '\0') + bytes({0, 3})));
  // Two copies leave the trailer out, sides or not.
  EXPECT_EQ(compiled({node("A", 1)}, 2).Hash, hexSHA("A" + bytes({0, 0, 0, 1})));
  EXPECT_EQ(compiled({node("A", 1, TopoSideA)}, 2).Hash, hexSHA("A" + bytes({0, 0, 0, 1, 0, 1})));
}

TEST(TopologyHash, PresetHashIsChecked) {
  Topology t;
  t.WriteCopies = 2;
  t.Nodes = {node("A", 1)};
  // A hash set beforehand is compared with the computed one. On a mismatch the ring stays empty,
  // so no owners can be looked up from it; with the right hash the same object then compiles.
  t.Hash = "00";
  auto s = t.compile();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "bad topology hash");
  EXPECT_TRUE(t.Ring().empty());
  t.Hash = hexSHA("A" + bytes({0, 0, 0, 1}));
  EXPECT_TRUE(t.compile());
}

TEST(TopologyRing, NoSidesKeepsDigestsAndIgnoresSides) {
  Topology t = compiled({node("A", 1), node("B", 1)}, 2);
  EXPECT_FALSE(t.UsesSides());
  EXPECT_EQ(t.Hash, hexSHA("A" + bytes({0, 0, 0, 1}) + "B" + bytes({0, 0, 0, 1})));
  // 37 zero bytes are 35 of padding for a one-letter id plus the two-byte slot number 0. With no
  // sides in use the digest is taken unchanged.
  std::vector<std::array<std::uint8_t, 32>> want{digest("A" + std::string(37, '\0')), digest("B" + std::string(37, '\0'))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(t.Ring()[0].Location, want[0]);
  EXPECT_EQ(t.Ring()[1].Location, want[1]);
  auto owners = t.FindN("any key", 2);
  ASSERT_TRUE(owners);
  EXPECT_EQ(owners->size(), 2u);
}

TEST(TopologyRing, ZeroWeights) {
  // A node of weight 0 gets no slot and can never own a key, yet it still counts in the hash.
  Topology t = compiled({node("A", 0), node("B", 1)}, 2);
  EXPECT_EQ(t.Hash, hexSHA("A" + bytes({0, 0, 0, 0}) + "B" + bytes({0, 0, 0, 1})));
  EXPECT_EQ(t.Ring().size(), 1u);
  // Asking for more owners than there are nodes with slots returns a shorter list, not an error.
  // With an empty ring the lookup fails instead.
  auto one = t.FindN("k", 2);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().ID, "B");

  Topology empty = compiled({node("A", 0)}, 2);
  auto none = empty.FindN("k", 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unable to find n nodes: empty topology");
  EXPECT_FALSE(Topology().FindN("k", 1));
}

// A key whose digest has the highest bit as wanted.
std::string keyWithTopBit(bool set) {
  // Has no upper limit: the top bit of a digest is set for about half of all keys, so a match
  // turns up after a few tries.
  for (int i = 0;; ++i) {
    std::string key = fmt::format("key-{}", i);
    if (((digest(key)[0] & 0x80) != 0) == set) return key;
  }
}

TEST(TopologyRing, SidesAlternateAndStayDistinct) {
  Topology t = compiled({node("a1", 4, TopoSideA), node("a2", 4, TopoSideA), node("b1", 4, TopoSideB),
                         node("b2", 4, TopoSideB)},
                        3);
  // Relies on the ids used here, whose first letter names the side.
  auto sideOf = [](const TopologyNode& n) { return n.ID.front(); };
  for (bool top : {false, true}) {
    // A key with a clear top bit falls in the lower half of the ring, so its first owner is on
    // side a, the next on b and the third on a again. That third owner must be a different node
    // from the first.
    auto owners = t.FindN(keyWithTopBit(top), 3);
    ASSERT_TRUE(owners);
    ASSERT_EQ(owners->size(), 3u);
    const char first = top ? 'b' : 'a';
    const char second = top ? 'a' : 'b';
    EXPECT_EQ(sideOf((*owners)[0]), first);
    EXPECT_EQ(sideOf((*owners)[1]), second);
    EXPECT_EQ(sideOf((*owners)[2]), first);
    EXPECT_NE((*owners)[0].ID, (*owners)[2].ID);
  }
  // One node on side a: a third owner on that side cannot be found.
  Topology few = compiled({node("a1", 2, TopoSideA), node("b1", 2, TopoSideB), node("b2", 2, TopoSideB)}, 3);
  auto owners = few.FindN(keyWithTopBit(false), 3);
  ASSERT_TRUE(owners);
  // The lookup still succeeds, returning the two owners it could place.
  EXPECT_EQ(owners->size(), 2u);
  EXPECT_EQ(few.FindN("x", 0)->size(), 0u);
}

TEST(TopologyRing, MetricKeysAndIds) {
  std::vector<TopologyNode> nodes;
  // The twelve-digit number brings each id to 36 characters, the length that places slots.
  for (int i = 0; i < 12; ++i) nodes.push_back(node(fmt::format("00000000-0000-4000-8000-{:012}", i), 8));
  Topology t = compiled(nodes, 3);
  // The check id is lowered and the metric name keeps its case, so differently written ids lead to
  // the same owners.
  EXPECT_EQ(MetricKey("ABCDEF01-aa", "Metric|ST[a:b]"), "abcdef01-aa-Metric|ST[a:b]");
  auto lower = t.FindMetricNodeIDs("9e1a2b3c-0000-4000-8000-00000000abcd", "cpu");
  auto upper = t.FindMetricNodeIDs("9E1A2B3C-0000-4000-8000-00000000ABCD", "cpu");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->size(), 3u);
  EXPECT_EQ(*lower, *upper);

  // Ids are hashed as written; only their first 36 bytes place the slots.
  Topology caseA = compiled({node("abc", 1)}, 2);
  Topology caseB = compiled({node("ABC", 1)}, 2);
  EXPECT_NE(caseA.Ring()[0].Location, caseB.Ring()[0].Location);
  // The ids differ only in character 37, which slot placement ignores and the topology hash
  // includes.
  const std::string base(36, 'x');
  Topology longA = compiled({node(base + "1", 1)}, 2);
  Topology longB = compiled({node(base + "2", 1)}, 2);
  EXPECT_EQ(longA.Ring()[0].Location, longB.Ring()[0].Location);
  EXPECT_NE(longA.Hash, longB.Hash);
}

TEST(TopologyXML, DecodesAndRejects) {
  // The attribute n goes to OldWriteCopies and write_copies to WriteCopies. An empty port reads as
  // 0, unlike the malformed port 12x below. Decoding does not compute the hash.
  auto t = decodeTopologyXML(
      R"(<nodes n="2" write_copies="3"><node id="n1" address="10.0.0.1" port="8111" apiport="8112" weight="32" side="A"/>)"
      R"(<node id="n2" address="h2" port="" apiport="8112" weight="1" side="both"/></nodes>)");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->OldWriteCopies, 2);
  EXPECT_EQ(t->WriteCopies, 3);
  ASSERT_EQ(t->Nodes.size(), 2u);
  EXPECT_EQ(t->Nodes[0].Side, TopoSideA);
  EXPECT_EQ(t->Nodes[0].Weight, 32);
  EXPECT_EQ(t->Nodes[1].Port, 0);
  EXPECT_EQ(t->Nodes[1].Side, TopoSideBoth);
  EXPECT_TRUE(t->Hash.empty());

  // The inputs cover a copy count over 8 bits, a negative weight, a port over 16 bits, trailing
  // text in a number, a wrong root element, an unclosed element and empty input.
  for (std::string bad : {R"(<nodes n="256"/>)", R"(<nodes><node weight="-1"/></nodes>)",
                          R"(<nodes><node apiport="70000"/></nodes>)", R"(<nodes><node port="12x"/></nodes>)",
                          R"(<other/>)", R"(<nodes>)", ""}) {
    auto r = decodeTopologyXML(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("failed to decode XML: ")) << r.error().Text();
  }

  auto xml = encodeTopologyXML(*t);
  ASSERT_TRUE(xml);
  EXPECT_FALSE(xml->starts_with("<?xml"));
  auto back = decodeTopologyXML(*xml);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Nodes, t->Nodes);
}

}  // namespace
}  // namespace tolvarkit
