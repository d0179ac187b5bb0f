// The backend-independent half of the identity sequences: the argument rules, one Store<Dialect>
// member run through engine::with_dialect, and the checks on the stored value.
#include "sequence/store.hpp"

#include "sequence/dialect.hpp"
#include "store/common/columns.hpp"
#include "util/fmt.hpp"

namespace quarn::sequence {
namespace {

namespace domain = errors::domain;

TableStoreError invalid(std::string message) { return TableStoreError::invalid_argument(domain::kSequence, std::move(message)); }

// Both entry points run this before any backend is chosen, so a refused pair never reaches
// storage. Identity is tested before stream at each step, and two empty texts report "identity
// required".
Result<void, TableStoreError> check_pair(std::string_view identity, std::string_view stream) {
  if (identity.empty()) return fail(invalid("identity required"));
  if (stream.empty()) return fail(invalid("stream required"));
  // PostgreSQL would cut a bound text at U+0000 and count for another pair; refused alike on both.
  if (text_contains_nul(identity)) return fail(invalid("identity contains U+0000"));
  if (text_contains_nul(stream)) return fail(invalid("stream contains U+0000"));
  return {};
}

// The column is a signed 64-bit integer while callers get an unsigned one. Without the sign test a
// stored -1 would be cast to 18446744073709551615 and pass for a real sequence value.
Result<std::uint64_t, TableStoreError> checked(std::int64_t value) {
  if (value < 0) {
    return fail(TableStoreError::internal(
        domain::kSequence,
        fmt::fill("sequence counter is negative ({}) \xE2\x80\x94 row corrupt or BIGINT-overflowed", value)));
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

Result<std::uint64_t, TableStoreError> next_sequence(const engine::BackendDispatch& b, std::string_view identity,
                                                     std::string_view stream) {
  if (auto ok = check_pair(identity, stream); !ok) return fail(std::move(ok.error()));
  const UtcTime now = utc_now();
  // The answer has two layers: the outer result fails on a database error, and the inner value is
  // empty when the counter can't be raised. Both must be tested before `**v` is read.
  auto v = engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::next(backend, identity, stream, now); });
  if (!v) return fail(std::move(v.error()));
  if (!*v) return fail(TableStoreError::internal(domain::kSequence, "sequence counter at its maximum"));
  return checked(**v);
}

Result<std::uint64_t, TableStoreError> peek_sequence(const engine::BackendDispatch& b, std::string_view identity,
                                                     std::string_view stream) {
  if (auto ok = check_pair(identity, stream); !ok) return fail(std::move(ok.error()));
  auto v = engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::peek(backend, identity, stream); });
  if (!v) return fail(std::move(v.error()));
  // A pair with no row is not an error here. Zero can't be mistaken for an issued value, because
  // the first one issued is 1.
  if (!*v) return std::uint64_t{0};
  return checked(**v);
}

}  // namespace quarn::sequence
