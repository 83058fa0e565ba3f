// Field tables shaped like the stores' own, for the builder's tests.
#pragma once

#include <vector>

#include "sqldb/field.h"
#include "sqldb/query.h"

namespace dravik::sqldb::testing_fields {

// Gives the query builder's tests three constant field tables to work on. An entry ties a column,
// or an SQL expression, to the names a caller may use for it, its type and, where given, a
// comparison operator. One column can appear in several entries, as "created" does, so that each
// outside name gets its own operator. This first table has the widest mix: two SQL tables, an
// expression, entries with a CID prefix and one that names no table.
inline const std::vector<Field> kBundleFields = {
    {.Name = "check_bundle_id", .Table = "check_bundles", .CID = "/check_bundle/", .Alias = "_cid", .Type = FieldInt},
    {.Name = "name", .Table = "check_bundles", .Alias = "display_name", .Type = FieldString, .Primary = true},
    {.Name = "status", .Expression = "(check_bundles.status = 'active')", .Alias = "_active", .Type = FieldBool},
    {.Name = "period", .Table = "check_bundles", .Aliases = {"_period", "interval"}, .Type = FieldFloat},
    {.Name = "tags", .Table = "check_bundles", .Alias = "_tags", .Type = FieldArray},
    {.Name = "created", .Table = "check_bundles", .Alias = "_created", .Type = FieldTime},
    {.Name = "created", .Table = "check_bundles", .Alias = "_created_after", .Type = FieldTime, .Op = ">"},
    {.Name = "created", .Table = "check_bundles", .Alias = "_created_before", .Type = FieldTime, .Op = "<"},
    {.Name = "check_uuid", .Table = "checks", .Alias = "_check_uuid", .Type = FieldString},
    {.Name = "id", .Table = "checks", .CID = "/check/", .Type = FieldInt},
    {.Name = "notes", .Aliases = {"_notes"}, .Type = FieldString},
};

// The two range entries on occurred_on form a half-open span, ">=" for the start and "<" for the
// end: from 10:00 to 11:00 takes in 10:00 but not 11:00. The bundle table above uses strict
// operators on both sides. These entries also set Alias and Aliases together.
inline const std::vector<Field> kAlertFields = {
    {.Name = "case_id", .Table = "cases", .Alias = "_cid", .Type = FieldInt},
    {.Name = "metric_name", .Table = "cases", .Alias = "_metric_name", .Type = FieldString, .Primary = true},
    {.Name = "active", .Table = "cases", .Alias = "_active", .Type = FieldBool},
    {.Name = "severity", .Table = "cases", .Alias = "_severity", .Type = FieldString},
    {.Name = "signature", .Table = "cases", .Alias = "_signature", .Type = FieldString},
    {.Name = "occurred_on", .Table = "cases", .Aliases = {"_occurred_on"}, .Type = FieldTime},
    {.Name = "occurred_on", .Table = "cases", .Alias = "occurred_on_start", .Aliases = {"_occurred_on_start"},
     .Type = FieldTime, .Op = ">="},
    {.Name = "occurred_on", .Table = "cases", .Alias = "occurred_on_end", .Aliases = {"_occurred_on_end"},
     .Type = FieldTime, .Op = "<"},
    {.Name = "tags", .Table = "cases", .Alias = "_tags", .Type = FieldArray},
};

// The plainest table: one SQL table, no operators and no expression. Its "_cid" has no CID prefix,
// unlike the one for bundles.
inline const std::vector<Field> kBrokerFields = {
    {.Name = "group_id", .Table = "tavo_groups", .Alias = "_cid", .Type = FieldInt},
    {.Name = "type", .Table = "tavo_groups", .Alias = "_type", .Type = FieldString},
    {.Name = "name", .Table = "tavo_groups", .Alias = "_name", .Type = FieldString, .Primary = true},
};

}  // namespace dravik::sqldb::testing_fields
