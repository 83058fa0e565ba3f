// The span records that finished traces are published as. Field ids, names, types and
// optionality are part of the wire format that the consumers of the "logging" exchange read, so
// none of them may change.

namespace cpp dravik.zipkincore

enum AnnotationType {
  BOOL = 0,
  BYTES = 1,
  I16 = 2,
  I32 = 3,
  I64 = 4,
  DOUBLE = 5,
  STRING = 6
}

struct Endpoint {
  // The IPv4 address as a big-endian number, so 192.168.1.1 is negative.
  1: i32 ipv4
  2: i16 port
  3: string service_name
  4: optional binary ipv6
}

struct Annotation {
  // Microseconds since the Unix epoch.
  1: i64 timestamp
  2: string value
  3: optional Endpoint host
}

struct BinaryAnnotation {
  1: string key
  2: binary value
  3: AnnotationType annotation_type
  4: optional Endpoint host
}

struct Span {
  1: i64 trace_id
  3: string name
  4: i64 id
  5: optional i64 parent_id
  6: list<Annotation> annotations
  8: list<BinaryAnnotation> binary_annotations
  9: optional bool debug
  // Microseconds since the Unix epoch, and microseconds.
  10: optional i64 timestamp
  11: optional i64 duration
  12: optional i64 trace_id_high
}
