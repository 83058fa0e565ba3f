// Transactions and the statement builder's runners against a real PostgreSQL.
#include "sqldb/query.h"
#include "sqldb/sql_conn.h"
#include "support.h"

namespace dravik::sqldb {
namespace {

using testing_pg::PGTest;

// Adds an empty notes table to the test database. Its primary key on id is what lets a test
// provoke a failing insert by repeating an id.
class Transactions : public PGTest {
 protected:
  void SetUp() override {
    PGTest::SetUp();
    ASSERT_TRUE(conn_->ExecContext(ctx_, "CREATE TABLE notes (id int8 PRIMARY KEY, body text)"));
  }
  // Counts over a connection outside the handle, so rows of a transaction still open on conn_ are
  // not seen, only committed ones.
  std::int64_t notes() const { return count("SELECT count(*) FROM notes"); }
};

// Four transactions in turn: committed, rolled back by the caller, failed inside, and abandoned.
// Only the first leaves a row, so the count stays at 1 from there on.
TEST_F(Transactions, CommitOnSuccessRollbackOnErrorAndEndOnce) {
  {
    auto tx = conn_->BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO notes VALUES ($1, $2)", 1, "kept"));
    EXPECT_EQ(notes(), 0) << "not visible before the commit";
    ASSERT_TRUE((*tx)->CloseTx(nullptr));
    EXPECT_EQ(notes(), 1);

    auto again = (*tx)->CloseTx(nullptr);
    ASSERT_FALSE(again.has_value()) << "a transaction ends exactly once";
    EXPECT_TRUE(errors::ErrorHas(&again.error(), "transaction has already been committed or rolled back"));
    // Statements are refused after the end as well. Had this one run outside the transaction, row
    // 9 would raise the counts checked below.
    EXPECT_FALSE((*tx)->ExecContext(ctx_, "INSERT INTO notes VALUES ($1, $2)", 9, "late").has_value());
  }
  {
    auto tx = conn_->BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO notes VALUES ($1, $2)", 2, "dropped"));
    // The caller's outcome is passed as a Status here, where the first block passed a null
    // pointer; a failed Status makes CloseTx roll back.
    errors::Status failed = std::unexpected(errors::New(errors::ErrInvalidValue, "the operation failed"));
    ASSERT_TRUE((*tx)->CloseTx(failed)) << "the rollback itself succeeds";
    EXPECT_EQ(notes(), 1);
    // CloseTx has already ended the transaction, so an explicit Rollback has nothing left to end
    // and fails.
    EXPECT_FALSE((*tx)->Rollback().has_value());
  }
  {
    // A statement failed inside: the commit must not report success.
    auto tx = conn_->BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO notes VALUES ($1, $2)", 3, "lost"));
    // Id 1 was committed by the first block, so the primary key rejects it. PostgreSQL then turns
    // a later COMMIT into a rollback, which takes row 3 along with it; CloseTx has to report that
    // instead of success.
    EXPECT_FALSE((*tx)->ExecContext(ctx_, "INSERT INTO notes VALUES ($1, $2)", 1, "duplicate").has_value());
    auto commit = (*tx)->CloseTx(nullptr);
    ASSERT_FALSE(commit.has_value());
    EXPECT_EQ(notes(), 1);
  }
  {
    // Never ended: rolled back when it goes, and its connection comes back to the pool.
    auto tx = conn_->BeginTx(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO notes VALUES ($1, $2)", 4, "abandoned"));
  }
  EXPECT_EQ(notes(), 1);
  // Each of the four ways to end must hand its connection back, the abandoned one through its
  // destructor.
  EXPECT_EQ(conn_->Stats().InUse, 0);
}

// Checks that the options reach the server, by asking it for the isolation level and by trying a
// write that a read-only transaction must refuse.
TEST_F(Transactions, OptionsAndReadsInside) {
  auto tx = conn_->BeginTx(ctx_, TxOptions{.Isolation = IsolationLevel::Serializable, .ReadOnly = true});
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  std::string level;
  ASSERT_TRUE((*tx)->QueryRowContext(ctx_, "SHOW transaction_isolation")->Scan(&level));
  EXPECT_EQ(level, "serializable");
  auto write = (*tx)->ExecContext(ctx_, "INSERT INTO notes VALUES ($1, $2)", 5, "x");
  ASSERT_FALSE(write.has_value());
  // This is the SQLSTATE PostgreSQL gives for a write in a read-only transaction, so the insert
  // failed for that reason and not for some other.
  EXPECT_EQ(SQLState(write.error()), "25006");
  ASSERT_TRUE((*tx)->Rollback());
}

TEST_F(Transactions, ACommitAfterTheRequestEndedIsARollback) {
  auto [ctx, cancel] = ctx_.WithCancel();
  auto tx = conn_->BeginTx(ctx);
  ASSERT_TRUE(tx.has_value());
  // The insert uses ctx_, not the context that gets cancelled. The transaction alone is bound to
  // ctx, so the later failure comes from the commit.
  ASSERT_TRUE((*tx)->ExecContext(ctx_, "INSERT INTO notes VALUES ($1, $2)", 6, "late"));
  cancel();
  auto st = (*tx)->Commit();
  ASSERT_FALSE(st.has_value());
  // Commit reports the cancellation, and the count of 0 shows that the row was not kept.
  EXPECT_TRUE(st.error().Is(errors::ErrContextCanceled));
  EXPECT_EQ(notes(), 0);
}

// Requests refer to a field by its alias: the list below orders by _cid and filters with f__body,
// which is f_ followed by the alias _body.
const std::vector<Field> kNoteFields = {
    {.Name = "id", .Table = "notes", .CID = "/note/", .Alias = "_cid", .Type = FieldInt},
    {.Name = "body", .Table = "notes", .Alias = "_body", .Type = FieldString, .Primary = true},
};

// Takes the builder through insert, list and delete on one table of 25 rows. Later steps depend on
// the rows the earlier ones left.
TEST_F(Transactions, BuilderRunnersEndToEnd) {
  for (int id = 1; id <= 25; ++id) {
    // Count is 2 because Base already uses $1 and $2; the delete further down has one placeholder
    // and a Count of 1.
    Query insert{.DB = conn_.get(),
                 .Base = "INSERT INTO notes (id, body) VALUES ($1, $2)",
                 .Fields = kNoteFields,
                 .Params = {std::int64_t{id}, std::string(id % 2 == 0 ? "even" : "odd")},
                 .Count = 2,
                 .Type = QueryInsert};
    auto row = insert.QueryRow(ctx_);
    ASSERT_TRUE(row.has_value()) << row.error().Text();
    std::int64_t back = 0;
    std::string body;
    ASSERT_TRUE((*row)->Scan(&back, &body)) << insert.SQL;  // RETURNING id, body
    EXPECT_EQ(back, id);
  }

  QueryRequest req;
  // Odd ids have the body "odd", so the filter leaves 13 of the 25 rows. In descending order they
  // begin 25, 23, 21, 19, 17, 15, and a size of 5 yields six of them.
  req.Filters = std::map<std::string, std::string>{{"f__body", "odd"}};
  req.Order = "_cid";
  req.Dir = "desc";
  req.Size = 5;
  Query list{.DB = conn_.get(), .Req = req, .Base = "SELECT id FROM notes", .Fields = kNoteFields};
  auto rows = list.QueryRows(ctx_);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<std::int64_t> ids;
  std::int64_t id = 0;
  while ((*rows)->Next()) {
    ASSERT_TRUE((*rows)->Scan(&id));
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{25, 23, 21, 19, 17, 15})) << list.SQL << " (one row beyond the size)";

  // A failing Parse runs nothing.
  Query unguarded{.DB = conn_.get(), .Base = "DELETE FROM notes", .Fields = kNoteFields, .Type = QueryDelete};
  // A delete without a WHERE clause is refused with an error before it reaches the table, so all
  // 25 rows remain.
  auto removed = unguarded.Exec(ctx_);
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().Is(errors::ErrInvalidValue));
  EXPECT_EQ(notes(), 25);

  // Inside a transaction, through Tx.
  auto tx = conn_->BeginTx(ctx_);
  ASSERT_TRUE(tx.has_value());
  // Tx is set in place of DB, so the delete belongs to the open transaction and can be undone with
  // it.
  Query remove{.Tx = tx->get(),
               .Base = "DELETE FROM notes WHERE id = $1",
               .Fields = kNoteFields,
               .Params = {std::int64_t{1}},
               .Count = 1,
               .Type = QueryDelete};
  auto gone = remove.QueryRow(ctx_);
  ASSERT_TRUE(gone.has_value());
  // The deleted row comes back with both fields, so Scan needs two targets; req.Search merely
  // serves as a spare string for the body.
  ASSERT_TRUE((*gone)->Scan(&id, &req.Search));
  EXPECT_EQ(id, 1);
  // The outcome can be given as an optional error too. As it holds one, the transaction rolls back
  // and row 1 returns, making 25 again.
  ASSERT_TRUE((*tx)->CloseTx(std::optional<errors::Error>(errors::New(errors::ErrInvalidValue, "changed my mind"))));
  EXPECT_EQ(notes(), 25);

  // A statement filled in by hand runs unchanged.
  Query handMade{.DB = conn_.get(), .SQL = "UPDATE notes SET body = $1 WHERE id > $2", .Params = {std::string("big"), std::int64_t{20}}};
  auto updated = handMade.Exec(ctx_);
  ASSERT_TRUE(updated.has_value());
  // Ids 21 to 25 are greater than 20, hence five rows.
  EXPECT_EQ(updated->RowsAffected().value(), 5);
}

}  // namespace
}  // namespace dravik::sqldb
