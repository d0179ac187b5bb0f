// The members of ledgers::Store<Dialect> (store.hpp), written once over the dialect's
// LedgerSql<Dialect> (`D` below): each makes its checks, then runs the dialect's one step.
// Included by the dialect files alone, each of which defines its LedgerSql and then instantiates
// the Store. A LedgerSql has:
//   read_credits(backend, key)                     the credits row of the key, or none
//   read_expertise(backend, contributor, domain, language)   the expertise row, or none
//   write_credits(backend, update, source)         the credits upsert, stamped now
//   write_expertise(backend, update, source)       the expertise upsert, stamped now
// (`source` the update's contribution id, parsed).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "quarnnode/ledgers/store.hpp"
#include "quarnnode/signed_record.hpp"
#include "util/fmt.hpp"
#include "util/uuid.hpp"

namespace quarn::quarnnode::ledgers {

// A dialect's statements and steps; specialised in its dialect file.
template <class Dialect>
struct LedgerSql;

// The key of a credits row.
struct CreditsKey {
  std::string_view contributor_id;
  std::string_view domain;
  std::string_view language;
  std::string_view subject;
};

// In a row reader: `target` takes the column read by `expr`, or the reader fails with its error.
#define QUARN_LEDGER_TRY(target, expr)           \
  do {                                           \
    auto v_ = (expr);                            \
    if (!v_) return fail(std::move(v_.error())); \
    target = std::move(*v_);                     \
  } while (0)

namespace bodies {

// A written key's texts, which the ledger's primary key indexes, against the one limit of key texts.
inline Result<void, NodeStoreError> refuse_long_key(std::string_view contributor_id, std::string_view domain,
                                                    std::string_view language) {
  if (auto ok = refuse_key_text("contributor_id", contributor_id); !ok) return ok;
  if (auto ok = refuse_key_text("domain", domain); !ok) return ok;
  return refuse_key_text("language", language);
}

inline Result<void, NodeStoreError> refuse_nul_in_key(std::string_view contributor_id, std::string_view domain,
                                                      std::string_view language) {
  if (auto ok = refuse_nul("contributor_id", contributor_id); !ok) return ok;
  if (auto ok = refuse_nul("domain", domain); !ok) return ok;
  return refuse_nul("language", language);
}

// SQLite stores a negative zero as zero while PostgreSQL keeps its sign; both store zero.
inline double positive_zero(double d) { return d == 0 ? 0.0 : d; }

}  // namespace bodies

template <class Dialect>
Result<std::optional<CreditsLedgerEntry>, NodeStoreError> Store<Dialect>::credits(std::string_view contributor_id,
                                                                                 std::string_view domain,
                                                                                 std::string_view language,
                                                                                 std::string_view subject) {
  using D = LedgerSql<Dialect>;
  if (auto ok = bodies::refuse_nul_in_key(contributor_id, domain, language); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("subject", subject); !ok) return fail(std::move(ok.error()));
  return D::read_credits(b, CreditsKey{contributor_id, domain, language, subject});
}

template <class Dialect>
Result<std::optional<ExpertiseLedgerEntry>, NodeStoreError> Store<Dialect>::expertise(std::string_view contributor_id,
                                                                                     std::string_view domain,
                                                                                     std::string_view language) {
  using D = LedgerSql<Dialect>;
  if (auto ok = bodies::refuse_nul_in_key(contributor_id, domain, language); !ok) return fail(std::move(ok.error()));
  return D::read_expertise(b, contributor_id, domain, language);
}

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::update_credits(CreditsUpdate u) {
  using D = LedgerSql<Dialect>;
  if (auto ok = bodies::refuse_long_key(u.contributor_id, u.domain, u.language); !ok) return ok;
  if (auto ok = refuse_key_text("subject", u.subject); !ok) return ok;
  u.new_balance = bodies::positive_zero(u.new_balance);
  auto source = parse_node_id(u.source_contribution);
  if (!source) return fail(std::move(source.error()));
  if (auto ok = bodies::refuse_nul_in_key(u.contributor_id, u.domain, u.language); !ok) return ok;
  if (auto ok = refuse_nul("subject", u.subject); !ok) return ok;
  return D::write_credits(b, u, *source);
}

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::update_expertise(ExpertiseUpdate u) {
  using D = LedgerSql<Dialect>;
  if (auto ok = bodies::refuse_long_key(u.contributor_id, u.domain, u.language); !ok) return ok;
  // Written so that NaN fails it too; negative zero passes.
  if (!(u.new_expertise >= 0 && u.new_expertise <= 1)) {
    return fail(NodeStoreError::invalid_argument(
        fmt::concat("new_expertise must be in [0, 1] (got ", plain_decimal(u.new_expertise), ")")));
  }
  u.new_expertise = bodies::positive_zero(u.new_expertise);
  auto source = parse_node_id(u.source_contribution);
  if (!source) return fail(std::move(source.error()));
  if (auto ok = bodies::refuse_nul_in_key(u.contributor_id, u.domain, u.language); !ok) return ok;
  return D::write_expertise(b, u, *source);
}

}  // namespace quarn::quarnnode::ledgers
