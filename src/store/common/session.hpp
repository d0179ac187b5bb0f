// What the two dialect sessions (store/sqlite/session.hpp, store/postgres/session.hpp) share: the
// wording of a failed step, the clock, and how a row decoder's answer is read.
//
// A session step that fails is reported to the caller's error family through a mapper that is
// handed the step's name (`op`) and the client's own error. The text every store shows for it is
// "<op>: <message>", built here once; an empty op leaves the message alone (for a failure whose
// text is already complete, such as a pool checkout after its retries).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/time.hpp"
#include "util/result.hpp"

namespace quarn::store {

// "<op>: <message>", or the message alone when `op` is empty.
std::string step_message(std::string_view op, std::string_view message);

// The names of the steps of a statement, where a failure names the step it happened in: preparing
// the statement, binding its values, or stepping to and reading a row. Each statement gives its
// three names; one whose every failure, its prepare included, goes under a single name says so
// with same().
//
// `fresh`: the statement fails as one prepared afresh for every run would (SQLite), at the cost of
// a cached one. It stays in the connection's statement cache; SQLite prepares a cached statement
// again inside its first step when the schema has changed since it was prepared, and a fresh
// statement names the failure of that prepare its prepare step, so a table gone since an earlier
// call fails where the statement is prepared. Without the flag that failure is the row step's.
//
// `later`: the name of every step after the one that reads the first row, for a statement whose
// second step has a name of its own (empty: those steps are `row` too).
struct StepNames {
  std::string_view prepare;
  std::string_view query;
  std::string_view row;
  bool fresh = false;
  std::string_view later;

  constexpr StepNames() = default;  // no name: the client's message alone
  constexpr StepNames(std::string_view p, std::string_view q, std::string_view r, bool fresh_statement = false)
      : prepare(p), query(q), row(r), fresh(fresh_statement) {}

  // One name for every step of the statement.
  static constexpr StepNames same(std::string_view op, bool fresh_statement = false) {
    return StepNames(op, op, op, fresh_statement);
  }

  // The same names, with the steps after the first row's named `next`.
  constexpr StepNames then(std::string_view next) const {
    StepNames n = *this;
    n.later = next;
    return n;
  }
  // The name of the step that reads row `index` (0 for the first) or finds there is none.
  constexpr std::string_view row_step(std::size_t index) const {
    return index == 0 || later.empty() ? row : later;
  }
};

// One name for every step of a statement, in a body written once over both dialects: a SQLite
// session takes it as StepNames::same(op), a PostgreSQL session (whose statements fail under one
// name) as the text itself.
struct SameSteps {
  std::string_view op;

  constexpr operator StepNames() const { return StepNames::same(op); }  // NOLINT: both sessions take it
  constexpr operator std::string_view() const { return op; }            // NOLINT
};
constexpr SameSteps same_steps(std::string_view op) { return SameSteps{op}; }

// The name under which taking the connection for a statement fails: its first step's (a statement
// named by one text, as PostgreSQL's are, fails under that text).
constexpr std::string_view first_step(const StepNames& op) { return op.prepare; }
constexpr std::string_view first_step(std::string_view op) { return op; }

// A failed step of a session: its name and the client's error (SqliteError or pg::PgError).
template <class Cause>
struct StepFailure {
  std::string_view op;
  const Cause& cause;

  // "<op>: <the client's text>".
  std::string message() const { return step_message(op, cause_text(cause)); }
};

// The clock every store reads (json/time.hpp).
using json::now_utc;
using json::now_utc_precise;

// Whether the client marks the failure as a lock fault (a deadlock the server broke, a
// serialization failure: PostgreSQL's PgError::lock_fault; a SQLite file still locked when the busy
// wait ran out: SqliteError::lock_fault), which the same work run again can get past. A client
// without such faults has none.
template <class Cause>
bool is_lock_fault(const Cause& cause) {
  if constexpr (requires { cause.lock_fault(); }) {
    return cause.lock_fault();
  } else {
    return false;
  }
}

// The default mapper: the family's backend error carrying "<op>: <message>" (its transient error,
// for a lock fault, where the family has one: the caller may send the same call again); for
// callers whose errors are plain texts, the text itself.
template <class E, class Cause>
E backend_failure(const StepFailure<Cause>& f) {
  if constexpr (std::is_same_v<E, std::string>) {
    return f.message();
  } else {
    if constexpr (requires { E::transient(std::string()); }) {
      if (is_lock_fault(f.cause)) return E::transient(f.message());
    }
    return E::backend(f.message());
  }
}

// The mapper of a family whose every failure is its backend error, a lock fault's too: the store
// runs nothing again and its callers are told "<op>: <message>" as the backend error, whatever the
// cause (the fountain and erasure stores, whose family's transient error belongs to ingest).
template <class E, class Cause>
E backend_failure_always(const StepFailure<Cause>& f) {
  return E::backend(f.message());
}

namespace session_detail {

// What a row decoder answers, for a session whose callers report errors of family E and whose
// client reports Cause: a plain value, a Result in the family (its error is passed on as is), or a
// Result in the client's error (a failed column read: reported as a failure of the step).
enum class DecodeKind { Plain, Family, Client };

template <class R>
inline constexpr bool kIsResult = false;
template <class T, class X>
inline constexpr bool kIsResult<Result<T, X>> = true;

template <class R, class E, class Cause>
struct Decoded {
  static_assert(!kIsResult<R>, "a row decoder answers T, Result<T, E> or Result<T, the client's error>");
  using type = R;
  static constexpr DecodeKind kind = DecodeKind::Plain;
};
template <class T, class E, class Cause>
  requires(!std::is_same_v<E, Cause>)
struct Decoded<Result<T, E>, E, Cause> {
  using type = T;
  static constexpr DecodeKind kind = DecodeKind::Family;
};
template <class T, class E, class Cause>
struct Decoded<Result<T, Cause>, E, Cause> {
  using type = T;
  static constexpr DecodeKind kind = DecodeKind::Client;
};

}  // namespace session_detail
}  // namespace quarn::store
