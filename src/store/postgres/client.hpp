// PgConnection: one libpq connection with typed, binary-safe statements.
//
//   auto conn = PgConnection::open(config);            // config from parse_pg_dsn()
//   auto rows = conn->query("SELECT id, body FROM t WHERE owner = $1", {pg::text(owner)});
//   for (const PgRow& row : *rows) { auto id = row.get<std::int64_t>("id"); ... }
//
// Every parameterised statement is prepared once per connection and kept in the connection's statement cache. The
// server's inferred parameter types are checked against the parameters before the statement runs; a mismatch, a
// wrong parameter count or U+0000 in text is refused without executing anything. Results come back in binary format
// and column reads are strict: a column is read only as the types that represent it exactly.
//
// A connection is used by one thread at a time (the pool hands it out exclusively).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/postgres/dsn.hpp"
#include "store/postgres/error.hpp"
#include "store/postgres/types.hpp"
#include "util/result.hpp"

struct pg_conn;
struct pg_result;

namespace quarn::store::pg {

using ResultHandle = std::shared_ptr<const pg_result>;

// A column by position (0-based) or by exact name.
class ColumnRef {
 public:
  ColumnRef(int index) : index_(index) {}
  ColumnRef(std::string_view name) : index_(-1), name_(name) {}
  ColumnRef(const char* name) : index_(-1), name_(name) {}
  ColumnRef(const std::string& name) : index_(-1), name_(name) {}
  bool by_name() const { return index_ < 0; }
  int index() const { return index_; }
  std::string_view name() const { return name_; }

 private:
  int index_;
  std::string_view name_;
};

// Decoding of one column value into T. Specialised in client.cpp for: std::string, std::int16_t, std::int32_t,
// std::int64_t, double, float, bool, Bytes, Timestamp, Json, Numeric, Uuid, std::vector<std::string> (text arrays),
// std::vector<Json> (json/jsonb arrays). std::optional<T> of any of them reads SQL NULL as absent.
template <class T>
struct FromPg;

class PgRow {
 public:
  PgRow(ResultHandle res, int row) : res_(std::move(res)), row_(row) {}

  int column_count() const;
  std::string_view column_name(int index) const;
  Oid column_type(int index) const;
  // -1 when absent.
  int column_index(std::string_view name) const;
  bool is_null(ColumnRef col) const;

  // The value of a column as T; failure: "decode column {name}: {reason}".
  template <class T>
  Result<T, PgError> get(ColumnRef col) const;

  // The value of column `index` (in range) as it came, in binary format: its bytes, or a null
  // `data` for SQL NULL. For readers that check the column's type (column_type) once per result
  // and decode with FromPg themselves.
  struct Raw {
    const char* data;
    int length;
  };
  Raw raw(int index) const;

  // Named shorthands for the common reads.
  Result<std::string, PgError> text(ColumnRef c) const { return get<std::string>(c); }
  Result<std::optional<std::string>, PgError> opt_text(ColumnRef c) const { return get<std::optional<std::string>>(c); }
  Result<std::int32_t, PgError> i32(ColumnRef c) const { return get<std::int32_t>(c); }
  Result<std::int64_t, PgError> i64(ColumnRef c) const { return get<std::int64_t>(c); }
  Result<std::optional<std::int64_t>, PgError> opt_i64(ColumnRef c) const { return get<std::optional<std::int64_t>>(c); }
  Result<double, PgError> f64(ColumnRef c) const { return get<double>(c); }
  Result<bool, PgError> boolean(ColumnRef c) const { return get<bool>(c); }
  Result<Bytes, PgError> bytes(ColumnRef c) const { return get<Bytes>(c); }
  Result<Timestamp, PgError> timestamp(ColumnRef c) const { return get<Timestamp>(c); }
  Result<std::optional<Timestamp>, PgError> opt_timestamp(ColumnRef c) const { return get<std::optional<Timestamp>>(c); }
  Result<Json, PgError> json(ColumnRef c) const { return get<Json>(c); }
  Result<std::optional<Json>, PgError> opt_json(ColumnRef c) const { return get<std::optional<Json>>(c); }

 private:
  struct Cell {
    int index;
    Oid type;
    const char* data;  // nullptr for SQL NULL
    int length;
  };
  Result<Cell, PgError> cell(ColumnRef col) const;
  std::string name_for_error(ColumnRef col) const;

  ResultHandle res_;
  // Decoders read columns mostly in SELECT order: the next lookup starts after the last hit, so a
  // by-name read usually costs one comparison.
  mutable int hint_ = 0;
  int row_;
};

// The rows of one statement's result.
class PgRows {
 public:
  explicit PgRows(ResultHandle res);

  std::size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  PgRow operator[](std::size_t i) const { return PgRow(res_, static_cast<int>(i)); }
  // Rows changed by an INSERT/UPDATE/DELETE (with RETURNING: the rows returned).
  std::uint64_t affected() const;

  class iterator {
   public:
    iterator(const PgRows* rows, std::size_t i) : rows_(rows), i_(i) {}
    PgRow operator*() const { return (*rows_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
   private:
    const PgRows* rows_;
    std::size_t i_;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, rows_); }

 private:
  ResultHandle res_;
  std::size_t rows_ = 0;
};

using Params = std::span<const PgParam>;

// One statement of a pipeline (PgConnection::pipeline): its SQL and its $1..$N.
struct PgPipelineStatement {
  std::string_view sql;
  Params params;
};

// A pipeline's failure: the statement that failed (its index) and why. The statements after it did not run.
struct PgPipelineError {
  std::size_t statement = 0;
  PgError error;
};

class PgTransaction;

class PgConnection {
 public:
  // Statements kept prepared per connection; past this the cache is emptied and refilled.
  static constexpr std::size_t kStatementCacheLimit = 512;

  static Result<std::unique_ptr<PgConnection>, PgError> open(const PgConnectConfig& config);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Rows changed by the statement.
  Result<std::uint64_t, PgError> execute(std::string_view sql, Params params = {});
  Result<std::uint64_t, PgError> execute(std::string_view sql, std::initializer_list<PgParam> params) {
    return execute(sql, Params(params.begin(), params.size()));
  }
  // All rows.
  Result<PgRows, PgError> query(std::string_view sql, Params params = {});
  Result<PgRows, PgError> query(std::string_view sql, std::initializer_list<PgParam> params) {
    return query(sql, Params(params.begin(), params.size()));
  }
  // Zero or one row; more than one is the row-count error.
  Result<std::optional<PgRow>, PgError> query_opt(std::string_view sql, Params params = {});
  Result<std::optional<PgRow>, PgError> query_opt(std::string_view sql, std::initializer_list<PgParam> params) {
    return query_opt(sql, Params(params.begin(), params.size()));
  }
  // Exactly one row; none or more is the row-count error.
  Result<PgRow, PgError> query_one(std::string_view sql, Params params = {});
  Result<PgRow, PgError> query_one(std::string_view sql, std::initializer_list<PgParam> params) {
    return query_one(sql, Params(params.begin(), params.size()));
  }
  // One or more statements without parameters, through the simple protocol (DDL, migrations).
  Result<void, PgError> batch_execute(std::string_view sql);
  // All rows of one statement without parameters, through the unnamed statement: planned afresh for this run and
  // kept in no cache. For reads over tables whose shape may change between runs (a table of another schema reached
  // through the search path), where a cached plan would be refused once its result's column types changed.
  Result<PgRows, PgError> query_unprepared(std::string_view sql);

  // The statements in one flight: each is prepared and its parameters checked first (nothing is sent when one of
  // them is refused), then all are sent behind one another with a single Sync and their results read in order: one
  // round trip for the lot once the statements are in the cache. The first failure is reported with its
  // statement's index; the server skips every later statement. A transaction opened inside the pipeline (BEGIN as
  // its first statement) and left open by a failure is rolled back, so the connection ends outside a transaction
  // as it began; where the session cannot be brought back to that state, the connection reports itself broken
  // and the pool drops it. Meant for a handful of small statements: all are sent before any result is read.
  Result<std::vector<PgRows>, PgPipelineError> pipeline(std::span<const PgPipelineStatement> statements);

  // BEGIN; the returned guard rolls back unless committed. Refused when a transaction is already open.
  Result<PgTransaction, PgError> begin();
  // Whether a statement failed with a lock fault (PgError::lock_fault) since the last begin(): the
  // transaction was aborted by the server's choice, whatever its caller made of the failure.
  bool lock_fault_since_begin() const { return lock_fault_; }

  enum class TxState { Idle, InTransaction, Failed, Active, Unknown };
  TxState tx_state() const;
  // The connection is unusable (lost or never made).
  bool is_broken() const;
  // A cheap health check for reuse: no round trip unless the server sent something while the connection was idle.
  bool check_alive();
  int backend_pid() const;
  std::size_t cached_statements() const { return statements_.size(); }
  pg_conn* raw() { return conn_; }

 private:
  friend class PgTransaction;
  struct Prepared {
    std::string name;
    std::vector<Oid> param_types;
  };
  // A statement ready to send: prepared, parameters checked and encoded (absent for NULL).
  struct Bound {
    const Prepared* statement;
    std::vector<std::optional<std::string>> values;
  };
  explicit PgConnection(pg_conn* conn, std::string secret);
  Result<Bound, PgError> bind(std::string_view sql, Params params);
  Result<ResultHandle, PgError> run(std::string_view sql, Params params);
  Result<ResultHandle, PgError> finish(std::string_view sql, pg_result* r);
  Result<const Prepared*, PgError> prepare(std::string_view sql);
  void forget(const std::string& sql);
  PgError connection_error() const;

  pg_conn* conn_;
  std::string secret_;  // masked out of connection error texts
  int owner_pid_;       // a child process after fork() must not close the parent's session
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Prepared, SqlHash, std::equal_to<>> statements_;
  std::uint64_t next_statement_ = 0;
  // Counts the times the statement cache was emptied: a Bound from before then names a statement that is gone.
  std::uint64_t cache_generation_ = 0;
  // Set when a pipeline could not bring the session back to a known state: the connection is then unusable.
  bool unusable_ = false;
  // Set by a statement's lock fault, cleared by begin().
  bool lock_fault_ = false;
};

// A transaction on one connection: BEGIN on creation, ROLLBACK on destruction unless commit() or rollback() ran.
// It refers to its connection: it must not outlive a PooledClient it was begun on.
class PgTransaction {
 public:
  PgTransaction(PgTransaction&& other) noexcept;
  PgTransaction& operator=(PgTransaction&&) = delete;
  ~PgTransaction();

  // COMMIT. When COMMIT fails and the transaction is still open, ROLLBACK runs and COMMIT's error is reported.
  // A transaction that the server had already aborted (an earlier statement failed) reports an error, not success.
  Result<void, PgError> commit();
  Result<void, PgError> rollback();

  PgConnection& conn() { return *conn_; }
  template <class... A> auto execute(A&&... a) { return conn_->execute(std::forward<A>(a)...); }
  template <class... A> auto query(A&&... a) { return conn_->query(std::forward<A>(a)...); }
  template <class... A> auto query_opt(A&&... a) { return conn_->query_opt(std::forward<A>(a)...); }
  template <class... A> auto query_one(A&&... a) { return conn_->query_one(std::forward<A>(a)...); }
  auto execute(std::string_view sql, std::initializer_list<PgParam> p) { return conn_->execute(sql, p); }
  auto query(std::string_view sql, std::initializer_list<PgParam> p) { return conn_->query(sql, p); }
  auto query_opt(std::string_view sql, std::initializer_list<PgParam> p) { return conn_->query_opt(sql, p); }
  auto query_one(std::string_view sql, std::initializer_list<PgParam> p) { return conn_->query_one(sql, p); }

 private:
  friend class PgConnection;
  explicit PgTransaction(PgConnection* conn) : conn_(conn) {}
  PgConnection* conn_;
  bool open_ = true;
};

// ---- column decoding ----------------------------------------------------------------------------------------------

template <class T>
struct FromPg {
  // Specialisations provide:
  //   static bool accepts(Oid type);
  //   static Result<T, std::string> decode(Oid type, const char* data, int length);
  //   static constexpr std::string_view name;
};

#define QUARN_PG_FROM(T, NAME)                                                 \
  template <>                                                                  \
  struct FromPg<T> {                                                           \
    static constexpr std::string_view name = NAME;                             \
    static bool accepts(Oid type);                                             \
    static Result<T, std::string> decode(Oid type, const char* data, int len); \
  }
QUARN_PG_FROM(std::string, "text");
QUARN_PG_FROM(std::int16_t, "i16");
QUARN_PG_FROM(std::int32_t, "i32");
QUARN_PG_FROM(std::int64_t, "i64");
QUARN_PG_FROM(double, "f64");
QUARN_PG_FROM(float, "f32");
QUARN_PG_FROM(bool, "bool");
QUARN_PG_FROM(Bytes, "bytes");
QUARN_PG_FROM(Timestamp, "timestamp");
QUARN_PG_FROM(Json, "json");
QUARN_PG_FROM(Numeric, "numeric");
QUARN_PG_FROM(Uuid, "uuid");
QUARN_PG_FROM(std::vector<std::string>, "text[]");
QUARN_PG_FROM(std::vector<Json>, "json[]");
// Views into the result instead of copies: valid while the rows are.
QUARN_PG_FROM(std::string_view, "text");
QUARN_PG_FROM(std::span<const std::uint8_t>, "bytes");
QUARN_PG_FROM(JsonView, "json");
#undef QUARN_PG_FROM

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};
std::string wrong_type_reason(std::string_view wanted, Oid have);
}  // namespace detail

template <class T>
Result<T, PgError> PgRow::get(ColumnRef col) const {
  auto c = cell(col);
  if (!c) return fail(std::move(c.error()));
  // The column's name is looked up only for an error text.
  if constexpr (detail::IsOptional<T>::value) {
    using Inner = typename detail::IsOptional<T>::inner;
    if (!FromPg<Inner>::accepts(c->type))
      return fail(PgError::decode(name_for_error(col), detail::wrong_type_reason(FromPg<Inner>::name, c->type)));
    if (c->data == nullptr) return T(std::nullopt);
    auto v = FromPg<Inner>::decode(c->type, c->data, c->length);
    if (!v) return fail(PgError::decode(name_for_error(col), v.error()));
    return T(std::move(*v));
  } else {
    if (!FromPg<T>::accepts(c->type))
      return fail(PgError::decode(name_for_error(col), detail::wrong_type_reason(FromPg<T>::name, c->type)));
    if (c->data == nullptr) return fail(PgError::decode(name_for_error(col), "unexpected NULL"));
    auto v = FromPg<T>::decode(c->type, c->data, c->length);
    if (!v) return fail(PgError::decode(name_for_error(col), v.error()));
    return std::move(*v);
  }
}

}  // namespace quarn::store::pg
