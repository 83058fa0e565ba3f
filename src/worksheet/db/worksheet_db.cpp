/*
 * Reads, lists, saves and deletes the worksheets of the account named in the request context,
 * together with their graph rows. Both list forms run the same statement: the private
 * GetWorksheets hands its rows to a reader function with an untyped state, and readPage supplies
 * that state and collects the page. The column scanners fill the shared buffers of a text page, or
 * ids with spare room, and leave unusual columns to the general scanners. A save locks the row,
 * reads it, merges, writes, replaces the graph rows and reads the result back, so its steps belong
 * in one transaction and in that order.
 */
#include "worksheet/db/worksheet_db.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "request/accessors.h"
#include "sqldb/page.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"
#include "sqldb/scan.h"
#include "toolkit/uuid.h"

namespace dravik::worksheet::db {
namespace {

// The graph ids of a row, each read with GraphIDRoom to spare.
struct GraphIDs {
  // Points at the field of the record being filled, so the record must outlive the scan of its
  // row.
  std::optional<std::vector<std::string>>* ids;
};

// A text column of a row of a text page (required: as a std::string, which a NULL fails).
struct PageText {
  WorksheetTextPage* page;
  std::optional<TextPlace>* place;
  bool required = false;
};

// A list of texts (tags, graph ids) of a row of a text page.
struct PageTexts {
  WorksheetTextPage* page;
  std::optional<ElementRange>* range;
};

// The ordering numbers of a row of a text page.
struct PageOrdering {
  WorksheetTextPage* page;
  // Begin and end indexes into the page's Orderings, the end not included; no value stands for a
  // NULL column.
  std::optional<ElementRange>* range;
};

// Types whose text a string scan takes unchanged; any other goes through the string scanner.
inline bool plainTextType(std::string_view type) {
  // The PageTexts scan also asks this about the element type of an array, so a name added here
  // changes how both single texts and lists are read.
  return type == "text" || type == "varchar" || type == "uuid" || type == "bpchar" || type == "json" ||
         type == "jsonb" || type == "name";
}

// Gives offset and length, with the offset taken before the append: with 10 bytes already in
// Texts, a text of 4 bytes gets {10, 4}. An offset stays right when Texts grows and moves its
// storage, which a pointer or a view would not. Both numbers are 32 bits wide, so places hold
// while Texts stays below 4 GiB.
inline TextPlace appendText(WorksheetTextPage& page, std::string_view text) {
  TextPlace place{static_cast<std::uint32_t>(page.Texts.size()), static_cast<std::uint32_t>(text.size())};
  page.Texts.append(text);
  return place;
}

}  // namespace
}  // namespace dravik::worksheet::db

// A specialization has to be declared before the first use that would instantiate it, and in a
// scope that encloses the template. That is why the worksheet namespace is closed here and opened
// again before the row readers.
template <>
struct dravik::sqldb::ColumnScanner<dravik::worksheet::db::GraphIDs> {
  using Ids = std::optional<std::vector<std::string>>;
  static errors::Status Scan(const SQLColumnValue& column, worksheet::db::GraphIDs& out) {
    // What the plain walk does not take (no array of texts or uuids, a NULL element, a malformed
    // text) is read as any other list is, with its errors.
    const std::string_view element = ArrayElementType(column.TypeName);
    // PostgreSQL names an array type after its element with an underscore in front, so a "_uuid"
    // column goes on to the walk below, while a NULL column or a "_int4" one is left to the list
    // scanner.
    if (!column.Text || !column.TypeName.starts_with('_') || (element != "text" && element != "uuid")) {
      return ColumnScanner<Ids>::Scan(column, *out.ids);
    }
    // The visitor below captures nothing, so what it collects travels through this struct behind
    // the void pointer.
    struct State {
      std::vector<std::string> ids;
      bool null = false;
    } state;
    // Commas bound the number of ids.
    state.ids.reserve(static_cast<std::size_t>(std::count(column.Text->begin(), column.Text->end(), ',')) + 1);
    auto walked = VisitArrayElements(column, &state, [](void* raw, std::optional<std::string_view> element) {
      auto& st = *static_cast<State*>(raw);
      if (!element) {
        // A NULL has no text to keep. The flag makes the whole column be read again by the list
        // scanner, which decides what a NULL element means.
        st.null = true;
      } else {
        std::string id;
        // Reserving before assigning puts the text in a buffer that already has the spare room.
        // The move then hands that buffer to the list, where a copy could come without the extra
        // capacity.
        id.reserve(worksheet::db::GraphIDRoom + element->size());
        id.assign(*element);
        st.ids.push_back(std::move(id));
      }
      return errors::Status{};
    });
    // The output is not touched before this test, so the second reading starts from a clean field
    // and the ids gathered so far are dropped.
    if (!walked || state.null) return ColumnScanner<Ids>::Scan(column, *out.ids);
    *out.ids = std::move(state.ids);
    return {};
  }
};

// The text page's columns read as the string and list scanners read them, into the page's buffer:
// whatever those scanners would convert or refuse goes through them, so values and errors are theirs.
template <>
struct dravik::sqldb::ColumnScanner<dravik::worksheet::db::PageText> {
  // Takes one of three ways: a plain text is appended without a string in between, a required
  // column goes through the std::string scanner, and any other through the optional one.
  static errors::Status Scan(const SQLColumnValue& column, worksheet::db::PageText& out) {
    using worksheet::db::appendText;
    if (column.Text && worksheet::db::plainTextType(column.TypeName)) {
      *out.place = appendText(*out.page, *column.Text);
      return {};
    }
    // A NULL in a required column gets here too, since the test above needs a text, and fails in
    // the std::string scanner. The place is then left unset.
    if (out.required) {
      std::string text;
      if (auto st = ColumnScanner<std::string>::Scan(column, text); !st) return st;
      *out.place = appendText(*out.page, text);
      return {};
    }
    // A NULL ends as no place at all, while an empty text gets a place of length 0, so the two
    // stay apart in the page.
    std::optional<std::string> text;
    if (auto st = ColumnScanner<std::optional<std::string>>::Scan(column, text); !st) return st;
    *out.place = text ? std::optional(appendText(*out.page, *text)) : std::nullopt;
    return {};
  }
};

template <>
struct dravik::sqldb::ColumnScanner<dravik::worksheet::db::PageTexts> {
  // A list is kept in two levels: its texts go to Texts, their places to Elements, and the row
  // keeps the range of its places. With 5 places in Elements, a column of two tags adds two more
  // and gets the range {5, 7}.
  static errors::Status Scan(const SQLColumnValue& column, worksheet::db::PageTexts& out) {
    using worksheet::db::appendText;
    auto& page = *out.page;
    // This size and begin mark where the buffers stood, so that a walk that fails halfway can be
    // undone.
    const std::size_t texts = page.Texts.size();
    const auto begin = static_cast<std::uint32_t>(page.Elements.size());
    auto range = [&] { return worksheet::db::ElementRange{begin, static_cast<std::uint32_t>(page.Elements.size())}; };
    // A NULL column gives no range, unlike an empty array, whose range begins and ends at the same
    // index.
    if (!column.Text) {
      *out.range = std::nullopt;
      return {};
    }
    if (column.TypeName.starts_with('_') && worksheet::db::plainTextType(ArrayElementType(column.TypeName))) {
      struct State {
        worksheet::db::WorksheetTextPage* page;
        bool null = false;
      } state{&page};
      auto walked = VisitArrayElements(column, &state, [](void* raw, std::optional<std::string_view> element) {
        auto& st = *static_cast<State*>(raw);
        if (!element) {
          st.null = true;
          // The caller does not see this error: a failed walk is merely tested below, and the list
          // scanner's own result then counts.
          return errors::Status(std::unexpected(errors::New(errors::ErrDatabase, "null element")));
        }
        st.page->Elements.push_back(appendText(*st.page, *element));
        return errors::Status{};
      });
      if (walked) {
        *out.range = range();
        return {};
      }
      // Drops what the broken walk had appended. Without this the elements before the failure
      // would be in the range twice, once from the walk and once from the list below.
      page.Texts.resize(texts);
      page.Elements.resize(begin);
    }
    std::optional<std::vector<std::string>> list;
    if (auto st = ColumnScanner<std::optional<std::vector<std::string>>>::Scan(column, list); !st) return st;
    // A NULL column has returned above, so the list is taken to be present here.
    for (const auto& text : *list) page.Elements.push_back(appendText(page, text));
    *out.range = range();
    return {};
  }
};

template <>
struct dravik::sqldb::ColumnScanner<dravik::worksheet::db::PageOrdering> {
  // Reads the numbers through the list scanner and appends them to the page's common Orderings.
  // With 3 numbers there, a row of two gets the range {3, 5}.
  static errors::Status Scan(const SQLColumnValue& column, worksheet::db::PageOrdering& out) {
    std::optional<std::vector<std::int32_t>> numbers;
    if (auto st = ColumnScanner<std::optional<std::vector<std::int32_t>>>::Scan(column, numbers); !st) return st;
    // array_agg over no rows gives NULL and not an empty array, so a worksheet without graph rows
    // ends up here.
    if (!numbers) {
      *out.range = std::nullopt;
      return {};
    }
    auto& all = out.page->Orderings;
    const auto begin = static_cast<std::uint32_t>(all.size());
    all.insert(all.end(), numbers->begin(), numbers->end());
    *out.range = worksheet::db::ElementRange{begin, static_cast<std::uint32_t>(all.size())};
    return {};
  }
};

namespace dravik::worksheet::db {
namespace {

// Both aggregations run over the same rows in one pass, so the i-th id and the i-th number come
// from the same graph row.
constexpr std::string_view kColumns =
    "worksheets.worksheetid::text, worksheets.title, worksheets.json, worksheets.description, worksheets.notes, "
    "worksheets.worksheet_tags, wg.graphs, wg.graphs_ordering FROM worksheets LEFT JOIN LATERAL ("
    "SELECT array_agg(g.graphid::text) AS graphs, array_agg(g.ordering) AS graphs_ordering FROM worksheet_graphs g "
    "WHERE g.worksheetid = worksheets.worksheetid) wg ON true";

// Asked between statements, so that a request that has ended stops with its context's error before
// more work is done.
errors::Status live(const request::Context& ctx) {
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  return {};
}

// The account for the WHERE clauses comes from here and not from an argument. A context without
// one is refused as ErrForbidden before a statement runs.
errors::Result<std::int32_t> requestAccount(const request::Context& ctx) {
  auto account = request::ContextAccountID(ctx);
  if (!account) {
    return std::unexpected(errors::Wrap(account.error(), errors::ErrForbidden, "unable to get account id from context"));
  }
  return *account;
}

// The targets stand in the order of the columns in kColumns, and so do those in GetWorksheetTexts:
// a column added or moved there must be changed in all three places. The row is auto so that a row
// of a list and a single row both fit.
errors::Status scanWorksheet(auto& row, Worksheet& ws) {
  GraphIDs graphs{&ws.Graphs};
  return row.Scan(&ws.WorksheetID, &ws.Title, &ws.JSON, &ws.Description, &ws.Notes, &ws.Tags, &graphs, &ws.Ordering);
}

// An absent text is stored as NULL, an empty one as an empty text.
sqldb::Param textOrNull(const std::optional<std::string>& text) {
  if (!text) return sqldb::Null{};
  return *text;
}

// As with texts, an empty list of tags is bound as an empty array and not as NULL.
sqldb::Param tagsOrNull(const std::optional<std::vector<std::string>>& tags) {
  if (!tags) return sqldb::Null{};
  return sqldb::TextArray(*tags);
}

// The stored document with each member of the given one in place of the stored member of that
// name, so members that other components keep ("access_keys") survive an update.
std::optional<std::string> mergedDocument(const std::optional<std::string>& stored,
                                          const std::optional<std::string>& given) {
  // Without a new document the stored text goes back as it is, neither parsed nor sorted anew.
  if (!given) return stored;
  if (!stored) return given;
  auto base = json::Read(*stored);
  // A stored text that cannot be read, or is no object, has no members to keep, so the given
  // document replaces it whole.
  if (!base || !base->is_object()) return given;
  auto update = json::Read(*given);
  if (!update || !update->is_object()) return given;
  // The merge is one level deep. Stored {"access_keys":1,"graphs":[1,2]} with given {"graphs":[3]}
  // becomes {"access_keys":1,"graphs":[3]}; the arrays are not joined. A member given as null is
  // stored as null and not removed.
  for (const auto& [name, value] : update->items()) (*base)[name] = value;
  return WriteDocument(*base);
}

}  // namespace

// The null test belongs here because the constructor makes none and the methods use the handle
// without asking.
std::shared_ptr<WorksheetDB> NewWorksheetDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<WorksheetDB>(std::move(sql));
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> WorksheetDB::BeginTx(const request::Context& ctx,
                                                                   const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

// Runs the list statement for both page forms and gives whether more rows follow. The reader gets
// the caller's state unchanged, and its first failure ends the page as an ErrDatabase error.
errors::Result<bool> WorksheetDB::GetWorksheets(const request::Context& ctx, sqldb::SQLTX* tx,
                                                const sqldb::QueryRequest& req, std::int64_t& limit, void* state,
                                                RowReader read) {
  auto account = requestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // Built on the first call and kept, which is possible because the text holds no value of a
  // request: the account is bound as $1.
  static const std::string base = fmt::format("SELECT {} WHERE worksheets.account_id = $1", kColumns);
  // Count is the number of parameters bound here, as in the other queries of this store.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req, .Base = base,
                 .Fields = worksheetsSearchFields(), .Params = {std::int64_t{*account}}, .Count = 1};
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    // A search that cannot be parsed is the request's fault, so its error goes on unwrapped and is
    // not turned into a database error.
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return std::unexpected(errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query worksheet data"));
  }
  // Must be set before the rows are read: in readPage this is the limit inside the state, and the
  // row readers size their buffers by it.
  limit = q.Limit;
  auto more = sqldb::ReadPage(ctx, **rows, q.Limit, [&](sqldb::SQLRows& row) -> errors::Status {
    if (auto st = read(state, row); !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan worksheet row"));
    }
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  // Rows can stop because the data ran out or because reading broke off, so the error is asked for
  // after the loop as well.
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve worksheet data"));
  }
  return *more;
}

namespace {

// A page of the list: runList(limit, state, reader) runs the statement, and readRow(page, limit,
// row) reads each row into the page.
template <class Page, class RunList>
errors::Result<Page> readPage(RunList&& runList, errors::Status (*readRow)(Page&, std::int64_t, sqldb::SQLRows&)) {
  // One object serves both sides: runList sets limit through a reference, and the reader below
  // gets the whole state back from the void pointer. It has to live until runList returns.
  struct State {
    Page out;
    std::int64_t limit = 0;
    errors::Status (*read)(Page&, std::int64_t, sqldb::SQLRows&);
  } state{{}, 0, readRow};
  auto more = runList(state.limit, &state, [](void* raw, sqldb::SQLRows& row) -> errors::Status {
    auto& st = *static_cast<State*>(raw);
    return st.read(st.out, st.limit, row);
  });
  // A page filled in part goes away with the state, so a caller gets a whole page or an error.
  if (!more) return std::unexpected(std::move(more.error()));
  state.out.More = *more;
  // A plain return would copy here, since a member of a local variable is not moved by itself.
  return std::move(state.out);
}

// Sizes a first reservation and does not cap the page: a limit of 0 gives 1, 25 gives 25 and 5000
// gives 100.
std::size_t pageRows(std::int64_t limit) { return static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 100)); }

}  // namespace

errors::Result<WorksheetList> WorksheetDB::GetWorksheets(const request::Context& ctx, sqldb::SQLTX* tx,
                                                         const sqldb::QueryRequest& req) {
  // The six-argument overload is the private one, so this does not call itself. Capturing by
  // reference is enough because readPage runs it before returning.
  auto runList = [&](std::int64_t& limit, void* state, RowReader read) {
    return GetWorksheets(ctx, tx, req, limit, state, read);
  };
  return readPage<WorksheetList>(runList, [](WorksheetList& out, std::int64_t limit, sqldb::SQLRows& row) {
    // A page of a usual size at once; the rows are moved, not copied, when a long one grows.
    if (out.Items.empty()) out.Items.reserve(pageRows(limit));
    Worksheet ws;
    // The record joins the page after its scan has succeeded, so Items holds no half-read
    // worksheet.
    if (auto scanned = scanWorksheet(row, ws); !scanned) return scanned;
    out.Items.push_back(std::move(ws));
    return errors::Status{};
  });
}

errors::Result<WorksheetTextPage> WorksheetDB::GetWorksheetTexts(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                 const sqldb::QueryRequest& req) {
  auto runList = [&](std::int64_t& limit, void* state, RowReader read) {
    return GetWorksheets(ctx, tx, req, limit, state, read);
  };
  return readPage<WorksheetTextPage>(runList, [](WorksheetTextPage& out, std::int64_t limit, sqldb::SQLRows& row) {
    if (out.Items.empty()) out.Items.reserve(pageRows(limit));
    // The row is built in place, and the reference stays valid because the scan adds to the other
    // buffers and not to Items.
    WorksheetText& ws = out.Items.emplace_back();
    // The growth of Texts from here measures the row. A first row of 2,000 bytes with a limit of
    // 50 makes the reservation below 2,000 * 50 + 1,024 = 101,024 bytes.
    const std::size_t before = out.Texts.size();
    // PageText writes to an optional place, while WorksheetID is a plain one, so the id takes this
    // step in between.
    std::optional<TextPlace> id;
    PageText idText{&out, &id, true}, title{&out, &ws.Title}, document{&out, &ws.JSON},
        description{&out, &ws.Description}, notes{&out, &ws.Notes};
    PageTexts tags{&out, &ws.Tags}, graphs{&out, &ws.Graphs};
    PageOrdering ordering{&out, &ws.Ordering};
    if (auto scanned = row.Scan(&idText, &title, &document, &description, &notes, &tags, &graphs, &ordering);
        !scanned) {
      return scanned;
    }
    // The id was scanned as required, so a successful scan has set it.
    ws.WorksheetID = *id;
    // Rows of a page are much alike: room for the rest of the page after the first.
    if (out.Items.size() == 1) out.Texts.reserve((out.Texts.size() - before) * pageRows(limit) + 1024);
    return errors::Status{};
  });
}

errors::Result<Worksheet> WorksheetDB::GetWorksheetByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        const std::string& id) {
  auto account = requestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // The id is parsed first, so a malformed one is reported as ErrInvalidValue and not as a failed
  // statement.
  auto uuid = toolkit::ParseUUID(id);
  if (!uuid) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{uuid.error().message, {}}, errors::ErrInvalidValue,
                                               "invalid worksheet id: " + id));
  }
  // The account is part of the condition, so a worksheet of another account looks the same as one
  // that does not exist.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx,
                 .SQL = fmt::format("SELECT {} WHERE worksheets.worksheetid = $1 AND worksheets.account_id = $2 LIMIT 1",
                                    kColumns),
                 .Params = {toolkit::FormatUUID(*uuid), std::int64_t{*account}}, .Count = 2};
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "unable to scan worksheet by ID row"));
  if (auto st = live(ctx); !st) return std::unexpected(st.error());
  Worksheet ws;
  if (auto st = scanWorksheet(**row, ws); !st) {
    // A missing row shows at the scan. SaveWorksheet looks for this message text to choose between
    // insert and update, so a change of the wording must be made there too.
    if (sqldb::IsNoRows(st.error())) return std::unexpected(errors::New(errors::ErrNotFound, "worksheet not found"));
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan worksheet by ID row"));
  }
  return ws;
}

errors::Result<bool> WorksheetDB::lockWorksheet(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id,
                                                std::int32_t account) {
  auto uuid = toolkit::ParseUUID(id);
  if (!uuid) return false;
  // FOR UPDATE makes other transactions that would change, delete or lock the row wait, but not
  // plain reads.
  return sqldb::LockRow(ctx, tx, "SELECT worksheetid FROM worksheets WHERE worksheetid = $1 AND account_id = $2 FOR UPDATE",
                        {toolkit::FormatUUID(*uuid), std::int64_t{account}}, "invalid lock worksheet query");
}

// Whether stored has a value decides between the two statements: an update of the merged record,
// or an insert. The graph rows follow once the worksheet row is there.
errors::Result<Worksheet> WorksheetDB::SaveWorksheet(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const Worksheet* ws) {
  if (!ws) return std::unexpected(errors::Validation("worksheet", "value", "must not be nil"));
  if (auto st = ws->Validate(); !st) return std::unexpected(st.error());
  auto account = requestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = request::ContextUserID(ctx);
  if (!user) {
    return std::unexpected(errors::Wrap(user.error(), errors::ErrForbidden, "unable to get user id from context"));
  }
  std::optional<Worksheet> stored;
  if (!ws->WorksheetID.empty()) {
    // Held to the commit: a save of the worksheet under way commits first and is merged with, and
    // a delete under way leaves none (this save then makes a new worksheet, as after the delete).
    if (auto locked = lockWorksheet(ctx, tx, ws->WorksheetID, *account); !locked) {
      return std::unexpected(locked.error());
    }
    // Must come after the lock. Values read before it could be ones that another save was about to
    // replace, and the merge would write them back.
    auto found = GetWorksheetByID(ctx, tx, ws->WorksheetID);
    if (found) {
      stored = std::move(*found);
    } else if (!errors::ErrorHas(&found.error(), "worksheet not found")) {
      // A failure to read is not taken for a missing worksheet, as that would insert a second one
      // beside the first.
      return std::unexpected(found.error());
    }
  }
  const auto noTitle = [] { return errors::Validation("worksheet", "title", "value must not be nil or empty"); };
  sqldb::Query q{.DB = sql_.get(), .Tx = tx};
  if (!stored) {
    if (!ws->Title || ws->Title->empty()) return std::unexpected(noTitle());
    q.SQL =
        "INSERT INTO worksheets (worksheetid, title, json, description, notes, worksheet_tags, account_id, created, "
        "created_by, last_update, last_modified_by) VALUES ($1, $2, $3, $4, $5, $6, $7, now(), $8, now(), $8) "
        "RETURNING worksheetid::text";
    // The new row gets a fresh id even when the record came with one that was not found, so
    // callers must take the id from the result. $8, the user, fills both created_by and
    // last_modified_by.
    q.Params = {toolkit::NewUUID(), textOrNull(ws->Title), textOrNull(ws->JSON), textOrNull(ws->Description),
                textOrNull(ws->Notes), tagsOrNull(ws->Tags), std::int64_t{*account}, std::int64_t{*user}};
  } else {
    // An absent field keeps the stored value, a given one wins even when empty. No title over a
    // stored "Sales" stays "Sales", an empty title is refused below, and an empty description
    // clears the stored one.
    const auto& title = ws->Title ? ws->Title : stored->Title;
    if (!title || title->empty()) return std::unexpected(noTitle());
    q.SQL =
        "UPDATE worksheets SET title = $1, json = $2, description = $3, notes = $4, worksheet_tags = $5, "
        "last_update = now(), last_modified_by = $6 WHERE worksheetid = $7 AND account_id = $8 "
        "RETURNING worksheetid::text";
    q.Params = {textOrNull(title), textOrNull(mergedDocument(stored->JSON, ws->JSON)),
                textOrNull(ws->Description ? ws->Description : stored->Description),
                textOrNull(ws->Notes ? ws->Notes : stored->Notes), tagsOrNull(ws->Tags ? ws->Tags : stored->Tags),
                std::int64_t{*user}, stored->WorksheetID, std::int64_t{*account}};
  }
  q.Count = static_cast<std::int64_t>(q.Params.size());
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrDatabase, "unable to scan worksheet save result"));
  if (auto st = live(ctx); !st) return std::unexpected(st.error());
  std::string id;
  // RETURNING gives the id for both statements, so the steps below need not know which one ran.
  if (auto st = (*row)->Scan(&id); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan worksheet save result"));
  }
  if (auto st = saveWorksheetGraphs(ctx, tx, id, ws->Graphs, ws->Ordering); !st) return std::unexpected(st.error());
  // Read back so that the answer holds the merged values and the graph rows as the database has
  // them.
  return GetWorksheetByID(ctx, tx, id);
}

errors::Status WorksheetDB::saveWorksheetGraphs(const request::Context& ctx, sqldb::SQLTX* tx, const std::string& id,
                                                const std::optional<std::vector<std::string>>& graphs,
                                                const std::optional<std::vector<std::int32_t>>& ordering) {
  // Ids and numbers are meaningful as pairs, so without either list the stored graph rows stay as
  // they are.
  if (!graphs || !ordering) return {};
  // Tested before the delete. unnest fills the shorter of two arrays with NULLs, so unequal lists
  // would otherwise become rows with missing values.
  if (graphs->size() != ordering->size()) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "mismatch between worksheet graphs and ordering"));
  }
  sqldb::Query del{.DB = sql_.get(), .Tx = tx, .SQL = "DELETE FROM worksheet_graphs WHERE worksheetid = $1",
                   .Params = {id}, .Count = 1};
  if (auto ran = del.Exec(ctx); !ran) {
    return std::unexpected(errors::Wrap(ran.error(), errors::ErrInvalidValue, "invalid delete worksheet graphs query"));
  }
  if (auto st = live(ctx); !st) return st;
  // Two empty lists mean no graphs: the old rows are gone and there is nothing to insert.
  if (graphs->empty()) return {};
  // One statement whatever the number of graphs: three parameters in all, where a row of
  // parameters per graph would meet the protocol's limit of 65,535 at some 21,800 graphs.
  sqldb::TextArray ids;
  sqldb::Int64Array order;
  ids.reserve(graphs->size());
  order.reserve(graphs->size());
  for (std::size_t i = 0; i < graphs->size(); ++i) {
    // Any form the UUID parser takes (braces, "urn:uuid:", no hyphens) goes in canonical form; the
    // column's own parser knows fewer of them.
    auto graph = toolkit::ParseUUID((*graphs)[i]);
    ids.push_back(graph ? toolkit::FormatUUID(*graph) : (*graphs)[i]);
    order.push_back((*ordering)[i]);
  }
  // The two arrays are unnested side by side: graphs {a, b} with ordering {2, 1} give the rows (a,
  // 2) and (b, 1). The ordinality n keeps the insert in the order of the lists.
  sqldb::Query ins{.DB = sql_.get(), .Tx = tx,
                   .SQL = "INSERT INTO worksheet_graphs (worksheetid, graphid, ordering) "
                          "SELECT $1::uuid, g.graphid, g.ordering "
                          "FROM unnest($2::uuid[], $3::integer[]) WITH ORDINALITY AS g(graphid, ordering, n) "
                          "ORDER BY g.n",
                   .Params = {id, std::move(ids), std::move(order)}, .Count = 3};
  if (auto ran = ins.Exec(ctx); !ran) {
    return std::unexpected(errors::Wrap(ran.error(), errors::ErrInvalidValue, "invalid insert worksheet graphs query"));
  }
  return {};
}

errors::Result<std::int64_t> WorksheetDB::DeleteWorksheet(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          const std::string& id) {
  auto account = requestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  // The id column is a uuid: a text that is no UUID names no row, and must not reach the
  // statement, where it would be a type failure.
  auto uuid = toolkit::ParseUUID(id);
  if (!uuid) return 0;
  const std::string canonical = toolkit::FormatUUID(*uuid);
  // The worksheet's row before its graph rows, in the order a save takes them.
  if (auto locked = lockWorksheet(ctx, tx, canonical, *account); !locked) return std::unexpected(locked.error());
  sqldb::Query graphs{.DB = sql_.get(), .Tx = tx, .SQL = "DELETE FROM worksheet_graphs WHERE worksheetid = $1",
                      .Params = {canonical}, .Count = 1};
  if (auto ran = graphs.Exec(ctx); !ran) {
    return std::unexpected(errors::Wrap(ran.error(), errors::ErrInvalidValue, "invalid delete worksheet graphs query"));
  }
  if (auto st = live(ctx); !st) return std::unexpected(st.error());
  // The count returned is that of this statement, so the graph rows removed above are not in it.
  sqldb::Query ws{.DB = sql_.get(), .Tx = tx,
                  .SQL = "DELETE FROM worksheets WHERE worksheetid = $1 AND account_id = $2",
                  .Params = {canonical, std::int64_t{*account}}, .Count = 2};
  auto ran = ws.Exec(ctx);
  if (!ran) return std::unexpected(errors::Wrap(ran.error(), errors::ErrInvalidValue, "invalid delete worksheet query"));
  if (auto st = live(ctx); !st) return std::unexpected(st.error());
  auto count = ran->RowsAffected();
  if (!count) return std::unexpected(errors::Wrap(count.error(), errors::ErrDatabase, "unable to get delete worksheet count"));
  return *count;
}

}  // namespace dravik::worksheet::db
