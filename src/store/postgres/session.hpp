// pg::PgSession<E>: the statements of one operation on one PostgreSQL client, with its failures
// reported in the caller's error family E.
//
//   auto s = pg::PgSession<FederationError>::checkout(backend);
//   if (!s) return fail(std::move(s.error()));
//   return s->all("list_witnesses", kSqlList, decode_witness, peer_id);
//
// The surface is the SQLite session's (store/sqlite/session.hpp), name for name:
//   exec(op, sql, args...)           runs one statement; answers the rows it changed
//   one(op, sql, decode, args...)    the row decoded, or nothing when there is none (more than one
//                                    row is the client's row-count failure)
//   required(op, sql, decode, args...)  exactly one row, decoded; none is the row-count failure
//   all(op, sql, decode, args...)    every row decoded, in order
//   all_afresh(op, sql, decode)      `all` of a statement without parameters that is planned for
//                                    this run only and kept in no cache (the SQLite session's
//                                    steps prepared afresh)
//   each(op, sql, on_row, args...)   every row handed to on_row (scans that fold rows)
//   rows(op, sql, args...)           every row undecoded (page writers that read columns in place)
//   transaction(op, fn)              fn(session) inside BEGIN .. COMMIT; rolled back on failure,
//                                    and run again when the server aborted it for a lock fault
//   pipeline(statements, failed)     the statements in one flight (PgConnection::pipeline); a
//                                    failure is worded by `failed` for the statement that failed
//   required_unless(op, sql, refused, decode, args...)  `required`, where a failure `refused`
//                                    accepts is answered instead (a write's clash with another row)
// Arguments become $1..$N in order (see `param` below); one run-time list (std::span<const PgParam>
// or a vector of them) may stand for all of them and is sent as it is. The binders of PgDialect
// give the dialect's form of times, JSON values and bytes.
//
// Statements are prepared once per connection by the client's statement cache. A failure of a step
// (the checkout, the statement, BEGIN, COMMIT, or a column read that answers PgError) reaches the
// family through the session's mapper as StepFailure{op, error}: by default
// E::backend("<op>: <the client's display text>"). A decoder's own family error is passed on unchanged.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/time.hpp"
#include "store/common/session.hpp"
#include "store/postgres/backend.hpp"
#include "store/postgres/client.hpp"
#include "store/postgres/pool.hpp"

namespace quarn::store::pg {

// The client's text in a step failure: its display ("db error: ERROR: ...", or the client-side text).
inline std::string_view cause_text(const PgError& e) { return e.display; }

using PgFailure = StepFailure<PgError>;

// ---- parameters: a value as the $N it binds ---------------------------------------------------------

inline PgParam param(PgParam&& p) { return std::move(p); }
inline PgParam param(const PgParam& p) { return p; }
inline PgParam param(std::string_view s) { return text(s); }
inline PgParam param(const std::string& s) { return text(s); }
inline PgParam param(const char* s) { return s != nullptr ? text(s) : null(); }
inline PgParam param(std::nullopt_t) { return null(); }
inline PgParam param(bool v) { return boolean(v); }
inline PgParam param(std::int32_t v) { return int4(v); }
inline PgParam param(std::int64_t v) { return int8(v); }
inline PgParam param(double v) { return float8(v); }
inline PgParam param(Timestamp t) { return timestamptz(t); }
inline PgParam param(json::Timestamp t) { return timestamptz(t.to_sys_micros()); }
inline PgParam param(std::span<const std::uint8_t> b) { return bytea(b); }
inline PgParam param(const Bytes& b) { return bytea(std::span<const std::uint8_t>(b)); }
inline PgParam param(const Uuid& u) { return uuid(u); }
// An absent value is NULL.
template <class T>
PgParam param(const std::optional<T>& v) {
  return v ? param(*v) : null();
}

// The pause before a transaction runs again after its `attempt`-th run met a lock fault: a random
// part of 2^attempt milliseconds, so that two transactions that aborted each other do not start
// again in step.
inline void lock_fault_pause(int attempt) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const int ceiling_ms = 1 << std::clamp(attempt, 1, 10);
  std::this_thread::sleep_for(std::chrono::microseconds(
      std::uniform_int_distribution<int>(0, ceiling_ms * 1000)(random)));
}

template <class E>
class PgSession {
 public:
  using Failure = PgFailure;
  using Mapper = E (*)(const Failure&);
  using Row = PgRow;
  // What a row decoder F answers: T, for a decoder answering T, Result<T, E> or Result<T, PgError>.
  template <class F>
  using decoded_t = typename session_detail::Decoded<std::invoke_result_t<F&, const Row&>, E, PgError>::type;

  // One checkout attempt; its failure is reported as a failure of `op` ("pool: Pool has been closed").
  static Result<PgSession, E> checkout(PostgresBackend& backend, Mapper map = &backend_failure<E, PgError>,
                                       std::string_view op = "pool") {
    return checkout(backend.pool(), map, op);
  }
  static Result<PgSession, E> checkout(PgPool& pool, Mapper map = &backend_failure<E, PgError>,
                                       std::string_view op = "pool") {
    auto client = pool.get();
    if (!client) return fail(map(Failure{op, pool_cause(client.error())}));
    return PgSession(std::move(*client), map);
  }
  // Up to kPoolGetAttempts checkouts; the failure's text is the pool's complete message
  // ("pool get (after 4 attempts): ..."), reported with an empty op.
  static Result<PgSession, E> checkout_with_retry(PostgresBackend& backend,
                                                  Mapper map = &backend_failure<E, PgError>) {
    auto client = backend.checkout_with_retry();
    if (!client) return fail(map(Failure{{}, PgError::usage(std::move(client.error()))}));
    return PgSession(std::move(*client), map);
  }

  // A session over a connection the caller already holds (and keeps).
  explicit PgSession(PgConnection& conn, Mapper map = &backend_failure<E, PgError>) : conn_(&conn), map_(map) {}

  PgSession(PgSession&& other) noexcept
      : client_(std::move(other.client_)), conn_(other.conn_), map_(other.map_) {}
  PgSession& operator=(PgSession&&) = delete;
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  PgConnection& conn() { return *conn_; }

  // The client this session holds, as a session of another error family: for the steps of another
  // subsystem that must run inside this session's transaction. It lives no longer than this
  // session, and begins, commits or rolls back nothing of its own unless asked to.
  template <class E2>
  PgSession<E2> borrowed(typename PgSession<E2>::Mapper map) {
    return PgSession<E2>(*conn_, map);
  }

  // The family error of a failed step `op`, for the caller's own raw calls on conn().
  E failure(std::string_view op, const PgError& e) const { return map_(Failure{op, e}); }

  // One statement; the rows it changed.
  template <class... A>
  Result<std::uint64_t, E> exec(std::string_view op, std::string_view sql, A&&... args) {
    auto n = with_params([&](Params p) { return conn_->execute(sql, p); }, std::forward<A>(args)...);
    if (!n) return fail(failure(op, n.error()));
    return *n;
  }

  // The row decoded by `decode(const PgRow&)`, or nothing when the statement yields none.
  template <class F, class... A>
  auto one(std::string_view op, std::string_view sql, F&& decode, A&&... args)
      -> Result<std::optional<decoded_t<F>>, E> {
    auto row = with_params([&](Params p) { return conn_->query_opt(sql, p); }, std::forward<A>(args)...);
    if (!row) return fail(failure(op, row.error()));
    if (!*row) return std::optional<decoded_t<F>>{};
    auto value = decode_row(op, decode, **row);
    if (!value) return fail(std::move(value.error()));
    return std::optional<decoded_t<F>>(std::move(*value));
  }

  // Exactly one row, decoded; none (or more) is the client's row-count failure of the step.
  template <class F, class... A>
  auto required(std::string_view op, std::string_view sql, F&& decode, A&&... args) -> Result<decoded_t<F>, E> {
    auto row = one(op, sql, std::forward<F>(decode), std::forward<A>(args)...);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail(failure(op, PgError::row_count()));
    return std::move(**row);
  }

  // Every row decoded by `decode(const PgRow&)`, in order; the first failure ends the read.
  template <class F, class... A>
  auto all(std::string_view op, std::string_view sql, F&& decode, A&&... args)
      -> Result<std::vector<decoded_t<F>>, E> {
    auto rows = with_params([&](Params p) { return conn_->query(sql, p); }, std::forward<A>(args)...);
    if (!rows) return fail(failure(op, rows.error()));
    std::vector<decoded_t<F>> out;
    out.reserve(rows->size());
    for (const PgRow& row : *rows) {
      auto value = decode_row(op, decode, row);
      if (!value) return fail(std::move(value.error()));
      out.push_back(std::move(*value));
    }
    return out;
  }

  // `all` of a statement without parameters, planned for this run only (PgConnection::
  // query_unprepared): for reads whose text reaches tables of another shape from run to run.
  template <class F>
  auto all_afresh(std::string_view op, std::string_view sql, F&& decode) -> Result<std::vector<decoded_t<F>>, E> {
    auto rows = conn_->query_unprepared(sql);
    if (!rows) return fail(failure(op, rows.error()));
    std::vector<decoded_t<F>> out;
    out.reserve(rows->size());
    for (const PgRow& row : *rows) {
      auto value = decode_row(op, decode, row);
      if (!value) return fail(std::move(value.error()));
      out.push_back(std::move(*value));
    }
    return out;
  }

  // Every row as the client read it, undecoded: for page writers that read the columns in place
  // and need the whole page (its size, its last row) before or after they write it.
  template <class... A>
  Result<PgRows, E> rows(std::string_view op, std::string_view sql, A&&... args) {
    auto rows = with_params([&](Params p) { return conn_->query(sql, p); }, std::forward<A>(args)...);
    if (!rows) return fail(failure(op, rows.error()));
    return std::move(*rows);
  }

  // Calls `on_row(const PgRow&)` for every row, for scans that fold rows instead of keeping them.
  // `on_row` answers void, Result<void, E> (passed on) or Result<void, PgError> (a failure of the
  // step); the first failure ends the scan.
  template <class F, class... A>
  Result<void, E> each(std::string_view op, std::string_view sql, F&& on_row, A&&... args) {
    auto rows = with_params([&](Params p) { return conn_->query(sql, p); }, std::forward<A>(args)...);
    if (!rows) return fail(failure(op, rows.error()));
    for (const PgRow& row : *rows) {
      using R = std::invoke_result_t<F&, const Row&>;
      if constexpr (std::is_void_v<R>) {
        on_row(row);
      } else if constexpr (std::is_same_v<R, Result<void, E>>) {
        if (auto r = on_row(row); !r) return r;
      } else {
        static_assert(std::is_same_v<R, Result<void, PgError>>, "a row visitor answers void or Result<void, ...>");
        if (auto r = on_row(row); !r) return fail(failure(op, r.error()));
      }
    }
    return {};
  }

  // The runs a transaction gets when the server keeps aborting it for a lock fault.
  static constexpr int kLockFaultAttempts = 5;

  // Runs `fn(PgSession&)` (answering Result<T, E>) inside a transaction and commits when it
  // succeeds. Its failure rolls back and is returned; BEGIN's failure is reported as `begin_op`,
  // COMMIT's as `commit_op`.
  //
  // A run the server aborts for a lock fault (PgError::lock_fault: it broke a deadlock by choosing
  // this transaction, or could not serialize it beside a concurrent one) is rolled back and made
  // again, after a short random pause, up to kLockFaultAttempts runs in all; the last run's failure
  // is returned, worded by the mapper (the default mapper gives a family with a transient kind that
  // kind, backend_failure). So `fn` may run more than once: whatever it decides lives in its result
  // or is set afresh on every run, never added to state outside it.
  template <class F>
  auto transaction(std::string_view begin_op, std::string_view commit_op, F&& fn)
      -> std::invoke_result_t<F&, PgSession&> {
    for (int attempt = 1;; ++attempt) {
      auto tx = conn_->begin();
      if (!tx) return fail(failure(begin_op, tx.error()));
      auto result = fn(*this);
      if (!result) {
        if (!conn_->lock_fault_since_begin() || attempt == kLockFaultAttempts) return result;  // the drop rolls back
        (void)tx->rollback();
      } else {
        auto c = tx->commit();
        if (c) return result;
        // A COMMIT refused for a lock fault, or because an earlier one had aborted the transaction.
        const bool again = c.error().lock_fault() || conn_->lock_fault_since_begin();
        if (!again || attempt == kLockFaultAttempts) return fail(failure(commit_op, c.error()));
      }
      lock_fault_pause(attempt);
    }
  }
  template <class F>
  auto transaction(std::string_view op, F&& fn) -> std::invoke_result_t<F&, PgSession&> {
    return transaction(op, op, std::forward<F>(fn));
  }

  // The statements in one flight (PgConnection::pipeline): every statement's rows, in order. Which
  // statement failed decides the wording, so `failed(index, const PgError&)` answers either the op
  // of that step (anything a std::string_view is made from: the failure goes through the
  // session's mapper, "<op>: <message>") or the family error itself (E: a failure the caller words
  // by its cause, such as a constraint that is the caller's fault). A transaction the statements
  // open and a failure leaves open is rolled back by the client.
  template <class Failed>
  Result<std::vector<PgRows>, E> pipeline(std::span<const PgPipelineStatement> statements, Failed&& failed) {
    auto flight = conn_->pipeline(statements);
    if (flight) return std::move(*flight);
    const PgPipelineError& e = flight.error();
    using R = std::invoke_result_t<Failed&, std::size_t, const PgError&>;
    if constexpr (std::is_same_v<std::remove_cvref_t<R>, E>) {
      return fail(failed(e.statement, e.error));
    } else {
      static_assert(std::is_convertible_v<R, std::string_view>, "a pipeline's failure answers an op or an E");
      // The op may be a temporary string: it is read before the step failure is gone.
      const std::remove_cvref_t<R> op = failed(e.statement, e.error);
      return fail(failure(std::string_view(op), e.error));
    }
  }
  // The statements in one flight, any failure reported as a failure of `op`.
  Result<std::vector<PgRows>, E> pipeline(std::string_view op, std::span<const PgPipelineStatement> statements) {
    return pipeline(statements, [op](std::size_t, const PgError&) { return op; });
  }

  // `required` for a write whose own failure can be an answer rather than a fault: when the
  // statement fails with an error that `refused(const PgError&)` accepts (a unique index that
  // another row already holds), that error is answered, for the caller to read the row that holds
  // the key; any other failure is the step's failure, as in `required`. The statement runs in
  // autocommit or in the caller's transaction, which such a failure leaves aborted.
  template <class Refused, class F, class... A>
  auto required_unless(std::string_view op, std::string_view sql, Refused&& refused, F&& decode, A&&... args)
      -> Result<std::variant<decoded_t<F>, PgError>, E> {
    using Answer = std::variant<decoded_t<F>, PgError>;
    auto row = with_params([&](Params p) { return conn_->query_opt(sql, p); }, std::forward<A>(args)...);
    if (!row) {
      if (refused(std::as_const(row.error()))) return Answer(std::in_place_index<1>, std::move(row.error()));
      return fail(failure(op, row.error()));
    }
    if (!*row) return fail(failure(op, PgError::row_count()));
    auto value = decode_row(op, decode, **row);
    if (!value) return fail(std::move(value.error()));
    return Answer(std::in_place_index<0>, std::move(*value));
  }

 private:
  PgSession(PooledClient client, Mapper map) : client_(std::move(client)), conn_(&client_->conn()), map_(map) {}

  static PgError pool_cause(const PoolError& e) {
    PgError cause;
    cause.kind = PgError::Kind::Connection;
    cause.message = e.display;
    cause.display = e.display;
    return cause;
  }

  template <class T>
  struct IsParamList : std::false_type {};
  template <std::size_t N>
  struct IsParamList<std::span<const PgParam, N>> : std::true_type {};
  template <class Alloc>
  struct IsParamList<std::vector<PgParam, Alloc>> : std::true_type {};

  // Calls `run(Params)` with the arguments as $1..$N: a single run-time list is passed as it is;
  // otherwise each argument becomes one parameter, on the stack.
  template <class Run, class... A>
  static auto with_params(Run&& run, A&&... args) {
    if constexpr (sizeof...(A) == 1 && (IsParamList<std::remove_cvref_t<A>>::value && ...)) {
      return run(Params(args...));
    } else if constexpr (sizeof...(A) == 0) {
      return run(Params{});
    } else {
      const std::array<PgParam, sizeof...(A)> params{param(std::forward<A>(args))...};
      return run(Params(params.data(), params.size()));
    }
  }

  template <class F>
  Result<decoded_t<F>, E> decode_row(std::string_view op, F& decode, const PgRow& row) {
    using D = session_detail::Decoded<std::invoke_result_t<F&, const Row&>, E, PgError>;
    if constexpr (D::kind == session_detail::DecodeKind::Client) {
      auto v = decode(row);
      if (!v) return fail(failure(op, v.error()));
      return std::move(*v);
    } else {
      return decode(row);
    }
  }

  std::optional<PooledClient> client_;
  PgConnection* conn_;
  Mapper map_;
};

// The PostgreSQL side of a body written once over the dialect: its session, backend and binders.
struct PgDialect {
  using Backend = PostgresBackend;
  template <class E>
  using Session = PgSession<E>;
  static constexpr std::string_view kName = "postgres";

  // A stored time: timestamptz.
  static PgParam time(json::Timestamp t) { return timestamptz(t.to_sys_micros()); }
  static PgParam time(const std::optional<json::Timestamp>& t) { return t ? time(*t) : null(); }
  // A JSON document as its exact text, for a json or jsonb placeholder.
  static PgParam json(std::string_view text) { return pg::json(text); }
  template <class S>
  static PgParam json(const std::optional<S>& text) {
    return text ? pg::json(*text) : null();
  }
  // Bytes, as bytea.
  static PgParam bytes(std::span<const std::uint8_t> b) { return bytea(b); }
};

}  // namespace quarn::store::pg
