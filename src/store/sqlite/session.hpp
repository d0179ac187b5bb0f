// SqliteSession<E>: the statements of one operation on the engine's SQLite connection, with its
// failures reported in the caller's error family E.
//
//   auto s = SqliteSession<FederationError>::lock(backend, "list_witnesses");
//   if (!s) return fail(std::move(s.error()));
//   return s->all(StepNames::same("list_witnesses"), kSqlList, decode_witness, peer_id);
//
// The surface is the PostgreSQL session's (store/postgres/session.hpp), name for name:
//   exec(op, sql, args...)           runs one statement; answers the rows it changed
//   one(op, sql, decode, args...)    the first row decoded, or nothing when there is none
//   required(op, sql, decode, args...)  the same, where no row is a failure
//   all(op, sql, decode, args...)    every row decoded, in order
//   each(op, sql, on_row, args...)   every row handed to on_row as it is read (scans that fold rows)
//   transaction(op, fn)              fn(session) inside BEGIN IMMEDIATE .. COMMIT; rolled back on failure
//   read(fn)                         fn(session) inside a deferred read transaction (one snapshot)
//   required_unless(op, sql, refused, decode, args...)  `required`, where a failure `refused`
//                                    accepts is answered instead (a write's clash with another row)
// Arguments bind ?1..?N in order with SqliteStatement::bind (no copies of strings, blobs or views);
// one run-time list (std::span<const SqlValue> or a vector of them) may stand for all of them.
// The binders of SqliteDialect give the dialect's form of times, JSON values and bytes.
//
// Statements come from the connection's cache. One whose StepNames say `fresh` fails where it is
// prepared when the schema has changed under it (first_step_name). A failure of a step (the lock, prepare, bind, step,
// BEGIN, COMMIT, or a column read that answers SqliteError) reaches the family through the
// session's mapper as StepFailure{op, error}: by default E::backend("<op>: <SQLite's message>").
// A decoder's own family error is passed on unchanged.
#pragma once

#include <concepts>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/time.hpp"
#include "store/common/session.hpp"
#include "store/sqlite/backend.hpp"
#include "store/sqlite/connection.hpp"
#include "store/sqlite/transaction.hpp"

namespace quarn::store {

// The client's text in a step failure: SQLite's own message.
inline std::string_view cause_text(const SqliteError& e) { return e.message; }

using SqliteFailure = StepFailure<SqliteError>;

template <class E>
class SqliteSession {
 public:
  using Failure = SqliteFailure;
  using Mapper = E (*)(const Failure&);
  using Row = SqliteRow;
  // What a row decoder F answers: T, for a decoder answering T, Result<T, E> or Result<T, SqliteError>.
  template <class F>
  using decoded_t = typename session_detail::Decoded<std::invoke_result_t<F&, Row&>, E, SqliteError>::type;

  // Waits for the connection and holds it until the session is dropped. The lock's failure is
  // reported as a failure of `op`.
  static Result<SqliteSession, E> lock(const SqliteBackend& backend, std::string_view op,
                                       Mapper map = &backend_failure<E, SqliteError>) {
    return lock(*backend.connection(), op, map);
  }
  static Result<SqliteSession, E> lock(SqliteConnection& connection, std::string_view op,
                                       Mapper map = &backend_failure<E, SqliteError>) {
    auto lease = connection.lock();
    if (!lease) return fail(map(Failure{op, lease.error()}));
    return SqliteSession(std::move(*lease), map);
  }

  // A session over a lease the caller already holds (and keeps).
  explicit SqliteSession(SqliteLease& lease, Mapper map = &backend_failure<E, SqliteError>)
      : lease_(&lease), map_(map) {}

  SqliteSession(SqliteSession&& other) noexcept
      : owned_(std::move(other.owned_)), lease_(owned_ ? &*owned_ : other.lease_), map_(other.map_) {}
  SqliteSession& operator=(SqliteSession&&) = delete;
  SqliteSession(const SqliteSession&) = delete;
  SqliteSession& operator=(const SqliteSession&) = delete;

  SqliteLease& lease() { return *lease_; }

  // The connection this session holds, as a session of another error family: for the steps of
  // another subsystem that must run inside this session's transaction. It lives no longer than this
  // session, and begins, commits or rolls back nothing of its own unless asked to.
  template <class E2>
  SqliteSession<E2> borrowed(typename SqliteSession<E2>::Mapper map) {
    return SqliteSession<E2>(*lease_, map);
  }

  // The family error of a failed step `op`, for the caller's own raw calls on lease().
  E failure(std::string_view op, const SqliteError& e) const { return map_(Failure{op, e}); }

  // One statement; the rows it changed. A failure names its step as all()'s do (StepNames): a
  // statement run many times in one operation is prepared (from the cache) once, at its first run.
  template <class... A>
  Result<std::int64_t, E> exec(const StepNames& op, std::string_view sql, const A&... args) {
    auto stmt = lease_->prepare(sql);
    if (!stmt) return fail(failure(op.prepare, stmt.error()));
    if (auto b = bind_args(*stmt, args...); !b) return fail(failure(op.query, b.error()));
    auto n = stmt->run();
    if (!n) return fail(failure(first_step_name(op, *stmt), n.error()));
    return *n;
  }

  // The first row decoded by `decode(Row&)`, or nothing when the statement yields no row.
  // A failure names its step as all()'s do (StepNames). A write
  // returning rows is stepped to its end before its row is answered: a commit it cannot make
  // there fails the row step, and nothing is answered of what was not stored.
  template <class F, class... A>
  auto one(const StepNames& op, std::string_view sql, F&& decode, const A&... args)
      -> Result<std::optional<decoded_t<F>>, E> {
    auto stmt = lease_->prepare(sql);
    if (!stmt) return fail(failure(op.prepare, stmt.error()));
    if (auto b = bind_args(*stmt, args...); !b) return fail(failure(op.query, b.error()));
    auto more = stmt->step();
    if (!more) return fail(failure(first_step_name(op, *stmt), more.error()));
    if (!*more) return std::optional<decoded_t<F>>{};
    auto value = decode_row(op.row, decode, *stmt);
    if (!value) return fail(std::move(value.error()));
    // A write's row is answered only once its commit has held (SqliteStatement::finish).
    if (auto end = stmt->finish(); !end) return fail(failure(op.row, end.error()));
    return std::optional<decoded_t<F>>(std::move(*value));
  }

  // The first row decoded, where no row is a failure. A failure names its step (StepNames):
  // preparing the statement, binding its values, or stepping to and reading its row (no row is a
  // failure of the row step, SQLITE_NOTFOUND).
  template <class F, class... A>
  auto required(const StepNames& op, std::string_view sql, F&& decode, const A&... args) -> Result<decoded_t<F>, E> {
    auto row = one(op, sql, std::forward<F>(decode), args...);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(failure(op.row, SqliteError::make(SQLITE_NOTFOUND, "Query returned no rows")));
    return std::move(**row);
  }

  // Every row decoded by `decode(Row&)`, in order; the first failure ends the read.
  // A failure names its step (StepNames).
  template <class F, class... A>
  auto all(const StepNames& op, std::string_view sql, F&& decode, const A&... args)
      -> Result<std::vector<decoded_t<F>>, E> {
    auto stmt = lease_->prepare(sql);
    if (!stmt) return fail(failure(op.prepare, stmt.error()));
    if (auto b = bind_args(*stmt, args...); !b) return fail(failure(op.query, b.error()));
    std::vector<decoded_t<F>> out;
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(failure(out.empty() ? first_step_name(op, *stmt) : op.row_step(out.size()), more.error()));
      if (!*more) return out;
      auto value = decode_row(op.row, decode, *stmt);
      if (!value) return fail(std::move(value.error()));
      out.push_back(std::move(*value));
    }
  }

  // Calls `on_row(Row&)` for every row as it is stepped to, for scans that fold rows instead of
  // keeping them. `on_row` answers void, Result<void, E> (passed on) or Result<void, SqliteError>
  // (a failure of the step); the first failure ends the scan.
  // Failures name their step as all()'s do.
  template <class F, class... A>
  Result<void, E> each(const StepNames& op, std::string_view sql, F&& on_row, const A&... args) {
    auto stmt = lease_->prepare(sql);
    if (!stmt) return fail(failure(op.prepare, stmt.error()));
    if (auto b = bind_args(*stmt, args...); !b) return fail(failure(op.query, b.error()));
    for (std::size_t index = 0;; ++index) {
      auto more = stmt->step();
      if (!more) return fail(failure(index == 0 ? first_step_name(op, *stmt) : op.row_step(index), more.error()));
      if (!*more) return {};
      if (auto r = visit_row(op.row, on_row, *stmt); !r) return r;
    }
  }

  // Runs `fn(SqliteSession&)` (answering Result<T, E>) inside a transaction and commits when it
  // succeeds. Its failure rolls back and is returned; BEGIN's failure is reported as `begin_op`,
  // COMMIT's as `commit_op`.
  template <class F>
  auto transaction(std::string_view begin_op, std::string_view commit_op, F&& fn,
                   SqliteTxMode mode = SqliteTxMode::Immediate) -> std::invoke_result_t<F&, SqliteSession&> {
    auto tx = lease_->begin(mode);
    if (!tx) return fail(failure(begin_op, tx.error()));
    auto result = fn(*this);
    if (!result) return result;  // the transaction's drop rolls back
    if (auto c = tx->commit(); !c) return fail(failure(commit_op, c.error()));
    return result;
  }
  template <class F>
  auto transaction(std::string_view op, F&& fn, SqliteTxMode mode = SqliteTxMode::Immediate)
      -> std::invoke_result_t<F&, SqliteSession&> {
    return transaction(op, op, std::forward<F>(fn), mode);
  }
  // transaction() whose COMMIT is named after what it commits: `commit_op(result)` answers the name
  // for fn's successful result (a write that changed nothing commits under another name than one
  // that did).
  template <class Name, class F>
  requires std::invocable < Name&, const std::invoke_result_t<F&, SqliteSession&>
  & > auto transaction(std::string_view begin_op, Name&& commit_op, F&& fn, SqliteTxMode mode = SqliteTxMode::Immediate)
          -> std::invoke_result_t<F&, SqliteSession&> {
    auto tx = lease_->begin(mode);
    if (!tx) return fail(failure(begin_op, tx.error()));
    auto result = fn(*this);
    if (!result) return result;  // the transaction's drop rolls back
    if (auto c = tx->commit(); !c) return fail(failure(commit_op(std::as_const(result)), c.error()));
    return result;
  }

  // Runs `fn(SqliteSession&)` inside a deferred transaction, for several reads that belong
  // together: the file's read lock is taken once for all of them instead of once per statement, and
  // every statement reads the same snapshot. The transaction only makes the reads consistent, never
  // right: when it cannot begin (the session is already inside one) `fn` runs on its own, and its
  // end cannot lose a write, so neither is reported. `fn` answers whatever the reads answer.
  template <class F>
  auto read(F&& fn) -> std::invoke_result_t<F&, SqliteSession&> {
    std::optional<SqliteTransaction> tx;
    if (auto begun = lease_->begin(SqliteTxMode::Deferred)) tx.emplace(std::move(*begun));
    auto result = fn(*this);
    if (tx) (void)tx->commit();
    return result;
  }

  // `required` for a write whose own failure can be an answer rather than a fault: when the
  // statement fails with an error that `refused(const SqliteError&)` accepts (a unique index that
  // another row already holds), that error is answered, for the caller to read the row that holds
  // the key; any other failure is the step's failure, as in `required`. Only the statement's run is
  // offered to `refused`: a failed prepare or bind is always the step's failure.
  template <class Refused, class F, class... A>
  auto required_unless(std::string_view op, std::string_view sql, Refused&& refused, F&& decode, const A&... args)
      -> Result<std::variant<decoded_t<F>, SqliteError>, E> {
    using Answer = std::variant<decoded_t<F>, SqliteError>;
    auto stmt = bound(sql, args...);
    if (!stmt) return fail(failure(op, stmt.error()));
    auto more = stmt->step();
    if (!more) {
      if (refused(std::as_const(more.error()))) return Answer(std::in_place_index<1>, std::move(more.error()));
      return fail(failure(op, more.error()));
    }
    if (!*more) return fail(failure(op, SqliteError::make(SQLITE_NOTFOUND, "Query returned no rows")));
    auto value = decode_row(op, decode, *stmt);
    if (!value) return fail(std::move(value.error()));
    if (auto end = stmt->finish(); !end) {
      if (refused(std::as_const(end.error()))) return Answer(std::in_place_index<1>, std::move(end.error()));
      return fail(failure(op, end.error()));
    }
    return Answer(std::in_place_index<0>, std::move(*value));
  }

 private:
  // The name of a failed first step of `stmt`. SQLite keeps a cached statement's program for the
  // schema it was prepared against and, when the schema has moved since (any connection's CREATE,
  // DROP or ALTER), prepares it again inside that first step. A statement whose StepNames say
  // `fresh` must fail where it is prepared when it can no longer be: that failure is its prepare
  // step's. Any other failure of the step, or of a statement without the flag, is the row step's.
  static std::string_view first_step_name(const StepNames& op, const SqliteStatement& stmt) {
    return op.fresh && stmt.reprepare_failed() ? op.prepare : op.row_step(0);
  }

  // Takes an rvalue so that a lease the caller holds (an lvalue) picks the public constructor.
  SqliteSession(SqliteLease&& lease, Mapper map) : owned_(std::move(lease)), lease_(&*owned_), map_(map) {}

  template <class T>
  struct IsValueList : std::false_type {};
  template <std::size_t N>
  struct IsValueList<std::span<const SqlValue, N>> : std::true_type {};
  template <class Alloc>
  struct IsValueList<std::vector<SqlValue, Alloc>> : std::true_type {};

  // The cached statement for `sql` with ?1..?N bound.
  template <class... A>
  Result<SqliteStatement, SqliteError> bound(std::string_view sql, const A&... args) {
    auto stmt = lease_->prepare(sql);
    if (!stmt) return stmt;
    if (auto b = bind_args(*stmt, args...); !b) return fail(std::move(b.error()));
    return stmt;
  }

  template <class... A>
  static Result<void, SqliteError> bind_args(SqliteStatement& stmt, const A&... args) {
    if constexpr (sizeof...(A) == 1 && (IsValueList<A>::value && ...)) {
      return stmt.bind_values(std::span<const SqlValue>(args...));
    } else {
      return stmt.bind_all(args...);
    }
  }

  template <class F>
  Result<decoded_t<F>, E> decode_row(std::string_view op, F& decode, Row& row) {
    using D = session_detail::Decoded<std::invoke_result_t<F&, Row&>, E, SqliteError>;
    if constexpr (D::kind == session_detail::DecodeKind::Plain) {
      return decode(row);
    } else if constexpr (D::kind == session_detail::DecodeKind::Family) {
      return decode(row);
    } else {
      auto v = decode(row);
      if (!v) return fail(failure(op, v.error()));
      return std::move(*v);
    }
  }

  template <class F>
  Result<void, E> visit_row(std::string_view op, F& on_row, Row& row) {
    using R = std::invoke_result_t<F&, Row&>;
    if constexpr (std::is_void_v<R>) {
      on_row(row);
      return {};
    } else if constexpr (std::is_same_v<R, Result<void, E>>) {
      return on_row(row);
    } else {
      static_assert(std::is_same_v<R, Result<void, SqliteError>>, "a row visitor answers void or Result<void, ...>");
      if (auto r = on_row(row); !r) return fail(failure(op, r.error()));
      return {};
    }
  }

  std::optional<SqliteLease> owned_;
  SqliteLease* lease_;
  Mapper map_;
};

// The SQLite side of a body written once over the dialect: its session, backend and binders.
struct SqliteDialect {
  using Backend = SqliteBackend;
  template <class E>
  using Session = SqliteSession<E>;
  static constexpr std::string_view kName = "sqlite";

  // A stored time: RFC 3339 in UTC with the offset written "+00:00" (the federation tables' form).
  static std::string time(json::Timestamp t) {
    std::string s = json::format_rfc3339(t);
    s.pop_back();  // the "Z"
    s += "+00:00";
    return s;
  }
  static std::optional<std::string> time(const std::optional<json::Timestamp>& t) {
    if (!t) return std::nullopt;
    return time(*t);
  }
  // A JSON document, stored as its exact text.
  static std::string_view json(std::string_view text) { return text; }
  template <class S>
  static std::optional<std::string_view> json(const std::optional<S>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }
  // Bytes, stored as a BLOB (bound without a copy).
  static std::span<const std::uint8_t> bytes(std::span<const std::uint8_t> b) { return b; }
};

}  // namespace quarn::store
