// The row step every SQLite federation listing collects its records with.
//
// A listing prepares one statement, binds it, and pulls records through SqliteRowIter::next()
// until it answers none. The step never returns a failure itself: a failed step of the statement
// or a row its decoder refuses is put in the listing's failure slot and the iteration ends, so the
// collecting listing drops what it gathered and answers the failure alone. Rows are decoded one at
// a time as the statement advances; nothing is fetched ahead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors/federation.hpp"
#include "store/sqlite/statement.hpp"
#include "util/result.hpp"

namespace quarn::store::fed {

// The failure of one collecting listing; a later failure replaces an earlier one.
using SqliteFailureSlot = std::optional<store::SqliteError>;

template <class Decode>
using sqlite_decoded_t = typename std::invoke_result_t<Decode&, const store::SqliteRow&>::value_type;

template <class Decode>
class SqliteRowIter {
 public:
  using value_type = sqlite_decoded_t<Decode>;

  SqliteRowIter(store::SqliteStatement& stmt, Decode decode, SqliteFailureSlot& slot)
      : stmt_(stmt), decode_(std::move(decode)), slot_(slot) {}

  // The next record; none at the end of the rows or after a failure (then in the slot).
  std::optional<value_type> next() {
    if (done_) return std::nullopt;
    auto more = stmt_.step();
    if (!more) return stop(std::move(more.error()));
    if (!*more) {
      done_ = true;
      return std::nullopt;
    }
    auto record = decode_(static_cast<const store::SqliteRow&>(stmt_));
    if (!record) return stop(std::move(record.error()));
    return std::optional<value_type>(std::move(*record));
  }

 private:
  std::optional<value_type> stop(store::SqliteError e) {
    slot_ = std::move(e);
    done_ = true;
    return std::nullopt;
  }

  store::SqliteStatement& stmt_;
  Decode decode_;
  SqliteFailureSlot& slot_;
  bool done_ = false;
};

// Steps the bound statement to its end through the row step; all records in statement order, or
// the slot's failure with nothing else.
template <class Decode>
Result<std::vector<sqlite_decoded_t<Decode>>, store::SqliteError> sqlite_collect(store::SqliteStatement& stmt,
                                                                                Decode&& decode) {
  SqliteFailureSlot slot;
  SqliteRowIter<std::decay_t<Decode>> it(stmt, std::forward<Decode>(decode), slot);
  std::vector<sqlite_decoded_t<Decode>> out;
  while (auto record = it.next()) out.push_back(std::move(*record));
  if (slot) return fail(std::move(*slot));
  return out;
}

// The directory listings' wording of any failure of their work: "<operation>: <SQLite message>",
// a federation_backend error ("list_goals: {}").
inline errors::FederationError sqlite_listing_error(std::string_view operation, const store::SqliteError& e) {
  std::string message;
  message.reserve(operation.size() + 2 + e.message.size());
  message.append(operation).append(": ").append(e.message);
  return errors::FederationError::backend(std::move(message));
}

// sqlite_collect, with a failure worded by the listing's operation name.
template <class Decode>
Result<std::vector<sqlite_decoded_t<Decode>>, errors::FederationError> sqlite_collect_listing(
    std::string_view operation, store::SqliteStatement& stmt, Decode&& decode) {
  auto rows = sqlite_collect(stmt, std::forward<Decode>(decode));
  if (!rows) return fail(sqlite_listing_error(operation, rows.error()));
  return std::move(*rows);
}

}  // namespace quarn::store::fed
