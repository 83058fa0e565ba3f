/*
 * Moves fetch data across the flatbuffers boundary in both directions. The Pack functions write a
 * request into a builder from the innermost values outward, since flatbuffers does not let a
 * string or vector be created while a table is open. The UnPack overloads go the other way and
 * copy a DF4 answer into plain objects that own their strings and lists, so nothing refers to the
 * received bytes afterwards. UnPackDF4Buffer is the entry for raw bytes: it verifies them first,
 * because the overloads follow offsets without checks of their own.
 */
#include "tolvarkit/fetch/records.h"

#include <fmt/format.h>

#include "tolvarkit/detail/flatbuffers_lists.h"

namespace tolvarkit::fetch {
namespace {

using detail::tables;
using detail::texts;

// A null element keeps its place as an empty string, so positions match the source list. An absent
// list and an empty one both come out empty.
std::vector<std::string> textList(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* v) {
  std::vector<std::string> out;
  if (!v) return out;
  out.reserve(v->size());
  for (const auto* s : *v) out.emplace_back(s ? s->str() : std::string());
  return out;
}

std::string text(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// Picks the UnPack overload by the table type, so a new table type needs its overload declared
// before this template, as records.h does. An element that unpacks to nothing is left out, unlike
// in textList, which keeps the place.
template <class Object, class Table>
std::vector<Object> tableList(const flatbuffers::Vector<flatbuffers::Offset<Table>>* v) {
  std::vector<Object> out;
  if (!v) return out;
  out.reserve(v->size());
  for (const auto* t : *v) {
    if (auto o = UnPack(t)) out.push_back(std::move(*o));
  }
  return out;
}

// Counts in int, not in E, so that stepping past max cannot overflow a narrow underlying type.
// Each value between min and max gets an entry, even one that has no enumerator.
template <class E>
std::map<E, std::string> namesOf(int min, int max, const char* (*name)(E)) {
  std::map<E, std::string> m;
  for (int v = min; v <= max; ++v) m[static_cast<E>(v)] = name(static_cast<E>(v));
  return m;
}

// Turns the map round. If two values shared a name, the higher one would win, because the map is
// walked in ascending order.
template <class E>
std::map<std::string, E> valuesOf(const std::map<E, std::string>& names) {
  std::map<std::string, E> m;
  for (const auto& [v, n] : names) m[n] = v;
  return m;
}

}  // namespace

flatbuffers::Offset<fb::StreamRequest> StreamRequestPack(Builder& b, const StreamRequestT* t) {
  if (!t) return 0;
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> uuid = 0;
  // An empty but present id is still written as a vector of length 0, which a reader can tell from
  // an absent field.
  if (t->CheckUuid) uuid = b.CreateVector(*t->CheckUuid);
  auto name = b.CreateString(t->Name);
  auto transform = b.CreateString(t->Transform);
  auto params = texts(b, t->TransformParams);
  auto label = b.CreateString(t->Label);
  // The table is open from here to Finish, and the builder asserts when a string or vector is
  // created inside it. Create any new child above this line and only add its offset below.
  fb::StreamRequestBuilder tb(b);
  if (t->CheckUuid) tb.add_check_uuid(uuid);
  tb.add_name(name);
  tb.add_kind(t->Kind);
  tb.add_transform(transform);
  if (t->TransformParams) tb.add_transform_params(params);
  tb.add_label(label);
  return tb.Finish();
}

flatbuffers::Offset<fb::ReduceRequest> ReduceRequestPack(Builder& b, const ReduceRequestT* t) {
  if (!t) return 0;
  auto label = b.CreateString(t->Label);
  auto method = b.CreateString(t->Method);
  auto params = texts(b, t->MethodParams);
  fb::ReduceRequestBuilder tb(b);
  tb.add_label(label);
  tb.add_method(method);
  if (t->MethodParams) tb.add_method_params(params);
  return tb.Finish();
}

flatbuffers::Offset<fb::Fetch> FetchPack(Builder& b, const FetchT* t) {
  if (!t) return 0;
  // Both lists, with the tables they hold, must be complete before FetchBuilder opens the outer
  // table.
  auto streams = tables<fb::StreamRequest>(b, t->Streams, StreamRequestPack);
  auto reduce = tables<fb::ReduceRequest>(b, t->Reduce, ReduceRequestPack);
  fb::FetchBuilder tb(b);
  tb.add_start_ms(t->StartMs);
  tb.add_period_ms(t->PeriodMs);
  tb.add_count(t->Count);
  if (t->Streams) tb.add_streams(streams);
  if (t->Reduce) tb.add_reduce(reduce);
  return tb.Finish();
}

std::optional<KVPairT> UnPack(const fb::KVPair* t) {
  if (!t) return std::nullopt;
  return KVPairT{text(t->key()), text(t->value())};
}

std::optional<GlobalMetaDataT> UnPack(const fb::GlobalMetaData* t) {
  if (!t) return std::nullopt;
  GlobalMetaDataT o;
  o.StartMs = t->start_ms();
  o.PeriodMs = t->period_ms();
  o.Count = t->count();
  o.Error = textList(t->error());
  o.Warning = textList(t->warning());
  o.Meta = tableList<KVPairT>(t->meta());
  return o;
}

std::optional<ColumnMetaDataT> UnPack(const fb::ColumnMetaData* t) {
  if (!t) return std::nullopt;
  return ColumnMetaDataT{text(t->label()), tableList<KVPairT>(t->meta())};
}

std::optional<HistogramBucketT> UnPack(const fb::HistogramBucket* t) {
  if (!t) return std::nullopt;
  return HistogramBucketT{t->val(), t->exp(), t->count()};
}

std::optional<HistogramT> UnPack(const fb::Histogram* t) {
  if (!t) return std::nullopt;
  return HistogramT{tableList<HistogramBucketT>(t->buckets())};
}

std::optional<NumericSeriesT> UnPack(const fb::NumericSeries* t) {
  if (!t) return std::nullopt;
  NumericSeriesT o;
  // An absent list leaves Values empty, the same result as a list without elements.
  if (const auto* v = t->values()) o.Values.assign(v->begin(), v->end());
  return o;
}

std::optional<HistSeriesT> UnPack(const fb::HistSeries* t) {
  if (!t) return std::nullopt;
  return HistSeriesT{tableList<HistogramT>(t->values())};
}

std::optional<TextEntryT> UnPack(const fb::TextEntry* t) {
  if (!t) return std::nullopt;
  return TextEntryT{t->internal_offset_ms(), text(t->value())};
}

std::optional<TextMultiValueT> UnPack(const fb::TextMultiValue* t) {
  if (!t) return std::nullopt;
  return TextMultiValueT{tableList<TextEntryT>(t->entries())};
}

std::optional<TextSeriesT> UnPack(const fb::TextSeries* t) {
  if (!t) return std::nullopt;
  return TextSeriesT{tableList<TextMultiValueT>(t->values())};
}

// The tag alone decides how the untyped pointer is cast, so tag and table must come from the same
// container. With a known tag and a null table the result still carries Type, while Value stays
// monostate.
std::optional<SeriesT> SeriesUnPack(fb::Series tag, const void* table) {
  SeriesT s;
  s.Type = tag;
  switch (tag) {
    case fb::Series_NumericSeries:
      if (auto o = UnPack(static_cast<const fb::NumericSeries*>(table))) s.Value = std::move(*o);
      return s;
    case fb::Series_HistSeries:
      if (auto o = UnPack(static_cast<const fb::HistSeries*>(table))) s.Value = std::move(*o);
      return s;
    case fb::Series_TextSeries:
      if (auto o = UnPack(static_cast<const fb::TextSeries*>(table))) s.Value = std::move(*o);
      return s;
    default:
      return std::nullopt;
  }
}

std::optional<SeriesContainerT> UnPack(const fb::SeriesContainer* t) {
  if (!t) return std::nullopt;
  SeriesContainerT o;
  o.Kind = t->kind();
  // Data stays absent in two cases: the container has no union table, or SeriesUnPack has no case
  // for its tag.
  if (t->data()) o.Data = SeriesUnPack(t->data_type(), t->data());
  return o;
}

std::optional<DF4T> UnPack(const fb::DF4* t) {
  if (!t) return std::nullopt;
  DF4T o;
  o.Version = t->version();
  // Head stays optional, so a missing header can be told from one full of zeros. The two lists
  // below do not keep that difference: absent and empty look alike.
  o.Head = UnPack(t->head());
  o.Meta = tableList<ColumnMetaDataT>(t->meta());
  o.Columns = tableList<SeriesContainerT>(t->columns());
  return o;
}

Result<DF4T> UnPackDF4Buffer(std::string_view bytes) {
  // A flatbuffer begins with a 4-byte root offset, so an answer of 3 bytes cannot hold one and is
  // refused before the verifier runs.
  if (bytes.size() < 4) return Fail(fmt::format("invalid DF4 answer: {} bytes are no buffer", bytes.size()));
  // The verifier reads the bytes in place; a copy keeps its alignment checks independent of where
  // the answer's bytes happen to lie.
  std::vector<std::uint8_t> aligned(bytes.begin(), bytes.end());
  flatbuffers::Verifier verifier(aligned.data(), aligned.size());
  // Has to come before GetDF4, which only follows the root offset and checks nothing.
  if (!fb::VerifyDF4Buffer(verifier)) return Fail("invalid DF4 answer: the buffer does not hold a valid DF4 table");
  auto out = UnPack(fb::GetDF4(aligned.data()));
  if (!out) return Fail("invalid DF4 answer: no root table");
  // The unpacked object owns copies of everything, so it outlives the local buffer. The move
  // spares copying the columns into the result.
  return std::move(*out);
}

const std::map<fb::Kind, std::string>& EnumNamesKind() {
  // Built on the first call and shared from then on, so the returned reference stays valid until
  // the program ends.
  static const auto names = namesOf<fb::Kind>(fb::Kind_MIN, fb::Kind_MAX, fb::EnumNameKind);
  return names;
}

const std::map<std::string, fb::Kind>& EnumValuesKind() {
  // Asks for the names map while building, so that map is complete first and is destroyed later
  // than this one.
  static const auto values = valuesOf(EnumNamesKind());
  return values;
}

const std::map<fb::Series, std::string>& EnumNamesSeries() {
  static const auto names = namesOf<fb::Series>(fb::Series_MIN, fb::Series_MAX, fb::EnumNameSeries);
  return names;
}

const std::map<std::string, fb::Series>& EnumValuesSeries() {
  static const auto values = valuesOf(EnumNamesSeries());
  return values;
}

// A value outside the names map is written as its number in the form "Kind(n)". EnumValuesKind has
// no entry for that form, so the text does not map back to a value.
std::string String(fb::Kind kind) {
  const auto& names = EnumNamesKind();
  if (auto it = names.find(kind); it != names.end()) return it->second;
  return fmt::format("Kind({})", static_cast<int>(kind));
}

std::string String(fb::Series series) {
  const auto& names = EnumNamesSeries();
  if (auto it = names.find(series); it != names.end()) return it->second;
  return fmt::format("Series({})", static_cast<unsigned>(series));
}

}  // namespace tolvarkit::fetch
