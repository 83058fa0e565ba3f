/*
 * Packs native structs into FlatBuffers bytes, or builds bytes with the generated functions and
 * unpacks them, then checks what the buffer holds. Much of the checking goes below the accessors:
 * an accessor returns the schema default for a missing scalar, so stored and table look into the
 * vtable to tell a field left out from one that was written. Pointers read from a buffer, such as
 * root, point into the builder's memory, so the builder must stay alive and untouched while they
 * are in use.
 */
#include <gtest/gtest.h>

#include "tolvarkit/fetch/records.h"
#include "tolvarkit/nntbs/records.h"
#include "tolvarkit/tavo/records.h"

namespace tolvarkit {
namespace {

// Whether the table stores the field at the vtable offset 4 + 2 * slot.
bool stored(const flatbuffers::Table* t, int slot) { return t->GetOptionalFieldOffset(static_cast<flatbuffers::voffset_t>(4 + 2 * slot)) != 0; }

// Generated table classes inherit privately from flatbuffers::Table, so the base cannot be reached
// by an implicit conversion. They add no data members, which is why the cast lands on the same
// address and the same vtable.
template <class T>
const flatbuffers::Table* table(const T* t) {
  return reinterpret_cast<const flatbuffers::Table*>(t);
}

TEST(FetchRecords, PackStoresOnlyWhatIsGiven) {
  flatbuffers::FlatBufferBuilder b;
  fetch::FetchT q;
  q.PeriodMs = 60000;
  q.Count = 3;
  // Engages the optional with an empty vector, which must be written as a list of length 0. In
  // bare below Streams is never engaged, and slot 3 stays out of the vtable.
  q.Reduce.emplace();
  fetch::StreamRequestT s;
  s.Name = "cpu";
  q.Streams = std::vector<fetch::StreamRequestT>{s};
  b.Finish(fetch::FetchPack(b, &q));
  const auto* root = flatbuffers::GetRoot<fetch::fb::Fetch>(b.GetBufferPointer());
  // Slot 0 is looked up at vtable offset 4, slot 4 at offset 12. A scalar equal to its default is
  // skipped by the builder, yet the accessor still answers 0, so the value alone could not show
  // the omission.
  EXPECT_FALSE(stored(table(root), 0));  // StartMs 0
  EXPECT_EQ(root->start_ms(), 0u);
  EXPECT_EQ(root->period_ms(), 60000u);
  // Fatal on purpose: reduce() returns null for an absent list, and the next check dereferences
  // it.
  ASSERT_TRUE(stored(table(root), 4));
  EXPECT_EQ(root->reduce()->size(), 0u);
  const auto* stream = root->streams()->Get(0);
  EXPECT_FALSE(stored(table(stream), 0));  // no CheckUuid
  EXPECT_FALSE(stored(table(stream), 2));  // Kind UNKNOWN
  EXPECT_TRUE(stored(table(stream), 3));   // empty Transform still written
  EXPECT_EQ(stream->transform()->str(), "");
  EXPECT_FALSE(stored(table(stream), 4));

  flatbuffers::FlatBufferBuilder b2;
  fetch::FetchT bare;
  b2.Finish(fetch::FetchPack(b2, &bare));
  EXPECT_FALSE(stored(table(flatbuffers::GetRoot<fetch::fb::Fetch>(b2.GetBufferPointer())), 3));
  // A null struct packs to the null offset, which FlatBuffers treats as an absent child when it is
  // added to a table.
  EXPECT_TRUE(fetch::FetchPack(b2, nullptr).IsNull());
}

// Builds a DF4 answer with four columns: numbers, texts, a histogram kind with no data, and a
// histogram kind whose union tag is unknown. With withHead false the same answer lacks its head.
// Strings, vectors and child tables are finished before the table that refers to them, because a
// FlatBufferBuilder does not allow one to be created while another table is open.
std::string df4Buffer(bool withHead) {
  namespace f = fetch::fb;
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<f::SeriesContainer>> columns;
  auto numbers = f::CreateNumericSeries(b, b.CreateVector(std::vector<double>{1.5, 2.5}));
  columns.push_back(f::CreateSeriesContainer(b, f::Kind_NUMERIC, f::Series_NumericSeries, numbers.Union()));
  auto entry = f::CreateTextEntry(b, 5, b.CreateString("up"));
  auto multi = f::CreateTextMultiValue(b, b.CreateVector(std::vector{entry}));
  auto textSeries = f::CreateTextSeries(b, b.CreateVector(std::vector{multi}));
  columns.push_back(f::CreateSeriesContainer(b, f::Kind_TEXT, f::Series_TextSeries, textSeries.Union()));
  columns.push_back(f::CreateSeriesContainer(b, f::Kind_HIST, f::Series_NONE, 0));
  auto bucket = f::CreateHistogramBucket(b, 12, -1, 7);
  auto hist = f::CreateHistogram(b, b.CreateVector(std::vector{bucket}));
  auto histSeries = f::CreateHistSeries(b, b.CreateVector(std::vector{hist}));
  // The payload is a well-formed HistSeries, but tag 9 names no known member, so a reader has no
  // type to read it as. The unpacker must leave the column's data empty and still keep the column.
  columns.push_back(f::CreateSeriesContainer(b, f::Kind_HIST, static_cast<f::Series>(9), histSeries.Union()));
  // A zero offset makes CreateDF4 leave the field out, so this start value is what the headless
  // variant relies on.
  flatbuffers::Offset<f::GlobalMetaData> head = 0;
  if (withHead) {
    head = f::CreateGlobalMetaData(b, 1000, 60000, 2, b.CreateVectorOfStrings({"e"}), 0,
                                   b.CreateVector(std::vector{f::CreateKVPair(b, b.CreateString("k"), b.CreateString("v"))}));
  }
  auto cols = b.CreateVector(columns);
  b.Finish(f::CreateDF4(b, 4, head, 0, cols));
  // Copies the bytes with their explicit length, since they contain zeros and the builder frees
  // its buffer when the function returns.
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

TEST(FetchRecords, UnpackDF4) {
  // The input string is a temporary that is gone after this statement. The checks below therefore
  // also depend on the unpacked result owning its texts and lists instead of pointing into the
  // buffer.
  auto df4 = fetch::UnPackDF4Buffer(df4Buffer(true));
  ASSERT_TRUE(df4) << df4.error().Text();
  EXPECT_EQ(df4->Version, 4u);
  ASSERT_TRUE(df4->Head);
  EXPECT_EQ(df4->Head->Error, std::vector<std::string>{"e"});
  // The head was built with offset 0 for its warnings; a missing vector unpacks to an empty one,
  // as does the missing Meta of the DF4 itself.
  EXPECT_TRUE(df4->Head->Warning.empty());
  EXPECT_EQ(df4->Head->Meta, (std::vector<fetch::KVPairT>{{"k", "v"}}));
  EXPECT_TRUE(df4->Meta.empty());
  ASSERT_EQ(df4->Columns.size(), 4u);
  // std::get throws if the variant holds another alternative, so this line checks the union tag
  // together with the values.
  EXPECT_EQ(std::get<fetch::NumericSeriesT>(df4->Columns[0].Data->Value).Values, (std::vector<double>{1.5, 2.5}));
  const auto& text = std::get<fetch::TextSeriesT>(df4->Columns[1].Data->Value);
  EXPECT_EQ(text.Values[0].Entries[0], (fetch::TextEntryT{5, "up"}));
  EXPECT_EQ(df4->Columns[2].Kind, fetch::fb::Kind_HIST);
  // Series_NONE and an unknown tag end alike, with no Data, while Kind is still read from its own
  // field.
  EXPECT_FALSE(df4->Columns[2].Data);
  EXPECT_FALSE(df4->Columns[3].Data);  // tag above 3

  auto headless = fetch::UnPackDF4Buffer(df4Buffer(false));
  ASSERT_TRUE(headless);
  EXPECT_FALSE(headless->Head);

  // Short and corrupt answers are refused without reading outside them.
  EXPECT_FALSE(fetch::UnPackDF4Buffer("abc"));
  std::string corrupt = df4Buffer(true);
  // The first four bytes are the little-endian offset of the root table. Setting the low two to ff
  // 7f makes it 32767, far past the end of this small buffer.
  corrupt[0] = '\xff';
  corrupt[1] = '\x7f';
  EXPECT_FALSE(fetch::UnPackDF4Buffer(corrupt));
  // Forty bytes keep the start of the buffer but cut off data that its offsets lead to.
  EXPECT_FALSE(fetch::UnPackDF4Buffer(df4Buffer(true).substr(0, 40)));
}

// Known values print as their bare names and unknown ones as the type name with the number in
// brackets. The cases -1 and 200 pin the signedness: Kind must print a negative number, and Series
// must not turn 200 into -56.
TEST(FetchRecords, EnumTexts) {
  EXPECT_EQ(fetch::String(static_cast<fetch::Kind>(7)), "Kind(7)");
  EXPECT_EQ(fetch::String(static_cast<fetch::Kind>(-1)), "Kind(-1)");
  EXPECT_EQ(fetch::String(fetch::fb::Kind_HIST_CUMULATIVE), "HIST_CUMULATIVE");
  EXPECT_EQ(fetch::String(static_cast<fetch::Series>(200)), "Series(200)");
  EXPECT_EQ(fetch::EnumValuesKind().at("TEXT"), fetch::fb::Kind_TEXT);
  EXPECT_EQ(tavo::String(static_cast<tavo::MetricValueUnion>(7)), "Histogram");
  EXPECT_EQ(tavo::String(static_cast<tavo::MetricValueUnion>(11)), "MetricValueUnion(11)");
  EXPECT_EQ(nntbs::String(nntbs::fb::BlockType_Derivative), "Derivative");
  EXPECT_EQ(nntbs::String(static_cast<nntbs::NumericValue>(9)), "NumericValue(9)");
}

// Packs four metrics that differ in their value: an absent string, an empty string, an empty
// histogram and no value. Reading them back shows that an empty union member is not the same as a
// missing one.
TEST(TavoRecords, UnionsAndAbsentLists) {
  flatbuffers::FlatBufferBuilder b;
  tavo::MetricListT list;
  // The optional list must be engaged before the push_back calls below reach through it.
  list.Metrics.emplace();
  tavo::MetricT m;
  m.CheckUuid = "u";
  tavo::MetricValueT v;
  v.Value = tavo::MetricValueUnionT{tavo::fb::MetricValueUnion_AbsentStringValue, tavo::AbsentStringValueT{}};
  m.Value = v;
  list.Metrics->push_back(m);
  tavo::MetricT s;
  tavo::MetricValueT sv;
  sv.Value = tavo::MetricValueUnionT{tavo::fb::MetricValueUnion_StringValue, tavo::StringValueT{}};
  // An engaged but empty tag list; the reader must find a vector of size 0 and not a null pointer.
  sv.StreamTags = std::vector<std::string>{};
  s.Value = sv;
  list.Metrics->push_back(s);
  tavo::MetricT h;
  tavo::MetricValueT hv;
  hv.Value = tavo::MetricValueUnionT{tavo::fb::MetricValueUnion_Histogram, tavo::HistogramT{}};
  h.Value = hv;
  list.Metrics->push_back(h);
  list.Metrics->push_back(tavo::MetricT{});
  b.Finish(tavo::MetricListPack(b, &list), tavo::kMetricListIdentifier);
  ASSERT_TRUE(tavo::fb::MetricListBufferHasIdentifier(b.GetBufferPointer()));
  flatbuffers::Verifier verifier(b.GetBufferPointer(), b.GetSize());
  // Verification comes before the accessors are used, since they follow offsets without bounds
  // checks.
  ASSERT_TRUE(tavo::fb::VerifyMetricListBuffer(verifier));
  const auto* root = tavo::fb::GetMetricList(b.GetBufferPointer());
  ASSERT_EQ(root->metrics()->size(), 4u);

  const auto* absent = root->metrics()->Get(0)->value();
  EXPECT_EQ(absent->value_type(), tavo::fb::MetricValueUnion_AbsentStringValue);
  // AbsentStringValueT carries nothing, yet its slot in the value table is written, so a reader
  // can tell it from a metric without a value.
  EXPECT_TRUE(stored(table(absent), 3));
  EXPECT_FALSE(stored(table(absent), 4));  // Generation 0
  EXPECT_FALSE(stored(table(absent), 5));
  EXPECT_EQ(root->metrics()->Get(0)->check_uuid()->str(), "u");

  const auto* text = root->metrics()->Get(1)->value();
  ASSERT_NE(text->value_as_StringValue(), nullptr);
  EXPECT_TRUE(stored(table(text->value_as_StringValue()), 0));
  EXPECT_EQ(text->stream_tags()->size(), 0u);

  const auto* hist = root->metrics()->Get(2)->value()->value_as_Histogram();
  ASSERT_NE(hist, nullptr);
  // Both slots of a default HistogramT stay out, while the table itself exists and the union cast
  // above succeeds.
  EXPECT_FALSE(stored(table(hist), 0));
  EXPECT_FALSE(stored(table(hist), 1));

  const auto* none = root->metrics()->Get(3);
  EXPECT_FALSE(stored(table(none), 4));
  EXPECT_TRUE(stored(table(none), 1));  // texts are always written

  flatbuffers::FlatBufferBuilder empty;
  tavo::MetricListT absentList;
  empty.Finish(tavo::MetricListPack(empty, &absentList));
  EXPECT_FALSE(stored(table(tavo::fb::GetMetricList(empty.GetBufferPointer())), 0));
}

TEST(NNTBSRecords, DatumValuesAndIdentifier) {
  flatbuffers::FlatBufferBuilder b;
  nntbs::NNTMergeT merge;
  nntbs::NNTMergeOpT op;
  op.Metric = nntbs::MetricInfoT{nntbs::MetricLocatorT{std::vector<std::uint8_t>{1, 2}, "m", std::nullopt}, 7, "c", 0};
  nntbs::NNTT nnt;
  nntbs::NNTBlockT block;
  nntbs::NNTDatumT withValue;
  withValue.Value = nntbs::NumericValueT{nntbs::fb::NumericValue_DoubleValue, nntbs::DoubleValueT{2.5}};
  nntbs::NNTDatumT nullValue;
  nullValue.Value = nntbs::NumericValueT{nntbs::fb::NumericValue_NullValue, nntbs::NullValueT{}};
  // Three datums cover the three states: a number, no value set, and an explicit NullValue. The
  // last two must stay distinguishable after packing.
  block.Data = std::vector<nntbs::NNTDatumT>{withValue, nntbs::NNTDatumT{}, nullValue};
  nnt.Blocks = std::vector<nntbs::NNTBlockT>{block};
  op.Nnt = std::vector<nntbs::NNTT>{nnt};
  merge.Ops = std::vector<nntbs::NNTMergeOpT>{op};
  b.Finish(nntbs::NNTMergePack(b, &merge), nntbs::kMergeIdentifier);
  // A file identifier takes the four bytes right after the 4-byte root offset, hence the + 4.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.GetBufferPointer()) + 4, 4), "QVNN");
  flatbuffers::Verifier verifier(b.GetBufferPointer(), b.GetSize());
  ASSERT_TRUE(nntbs::fb::VerifyNNTMergeBuffer(verifier));
  const auto* root = nntbs::fb::GetNNTMerge(b.GetBufferPointer());
  const auto* data = root->ops()->Get(0)->nnt()->Get(0)->blocks()->Get(0)->data();
  EXPECT_EQ(data->Get(0)->value_type(), nntbs::fb::NumericValue_DoubleValue);
  EXPECT_EQ(data->Get(0)->value_as_DoubleValue()->v(), 2.5);
  // A union field occupies two slots, one for the tag and one for the table; with no value set
  // neither is written.
  EXPECT_FALSE(stored(table(data->Get(1)), 3));
  EXPECT_FALSE(stored(table(data->Get(1)), 4));
  const auto* null = data->Get(2)->value_as_NullValue();
  ASSERT_NE(null, nullptr);
  EXPECT_FALSE(stored(table(null), 0));
  EXPECT_FALSE(stored(table(null), 1));
  EXPECT_EQ(root->ops()->Get(0)->metric()->metric_locator()->metric_name()->str(), "m");
}

}  // namespace
}  // namespace tolvarkit
