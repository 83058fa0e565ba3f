/*
 * Maps a PostgreSQL type id to the catalogue's internal name with one switch. The views returned
 * point at string literals, so they stay valid for the life of the program.
 */
#include "sqldb/detail/type_names.h"

namespace dravik::sqldb::detail {

std::string_view TypeName(Oid oid) {
  // The object ids of the built-in types are fixed in PostgreSQL's catalogue.
  switch (oid) {
    case 16: return "bool";
    case 17: return "bytea";
    case 18: return "char";
    case 19: return "name";
    // The digit counts bytes, not bits: int8 is SQL's bigint, int4 its integer and int2 its
    // smallint.
    case 20: return "int8";
    case 21: return "int2";
    case 23: return "int4";
    case 25: return "text";
    case 26: return "oid";
    case 114: return "json";
    case 142: return "xml";
    // A leading underscore marks the array type of the element named after it. Array ids can't be
    // computed from element ids (json is 114 and _json 199, int4 is 23 and _int4 1007), so each
    // needs its own case.
    case 199: return "_json";
    case 650: return "cidr";
    case 651: return "_cidr";
    case 700: return "float4";
    case 701: return "float8";
    case 705: return "unknown";
    case 774: return "macaddr8";
    case 790: return "money";
    case 829: return "macaddr";
    case 869: return "inet";
    case 1000: return "_bool";
    case 1001: return "_bytea";
    case 1002: return "_char";
    case 1003: return "_name";
    case 1005: return "_int2";
    case 1007: return "_int4";
    case 1009: return "_text";
    case 1014: return "_bpchar";
    case 1015: return "_varchar";
    case 1016: return "_int8";
    case 1021: return "_float4";
    case 1022: return "_float8";
    case 1028: return "_oid";
    case 1040: return "_macaddr";
    case 1041: return "_inet";
    // The internal name of character(n), a different type from the single-byte "char" with id 18.
    case 1042: return "bpchar";
    case 1043: return "varchar";
    case 1082: return "date";
    case 1083: return "time";
    case 1114: return "timestamp";
    case 1115: return "_timestamp";
    case 1182: return "_date";
    case 1183: return "_time";
    case 1184: return "timestamptz";
    case 1185: return "_timestamptz";
    case 1186: return "interval";
    case 1187: return "_interval";
    case 1231: return "_numeric";
    case 1266: return "timetz";
    case 1270: return "_timetz";
    case 1560: return "bit";
    case 1561: return "_bit";
    case 1562: return "varbit";
    case 1563: return "_varbit";
    case 1700: return "numeric";
    case 2950: return "uuid";
    case 2951: return "_uuid";
    case 3802: return "jsonb";
    case 3807: return "_jsonb";
    default: return "";
  }
}

}  // namespace dravik::sqldb::detail
