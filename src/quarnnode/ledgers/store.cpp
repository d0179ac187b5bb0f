// The ledger operations: every check before any storage work, then one dialect step.
#include "quarnnode/ledgers/store.hpp"

#include "quarnnode/signed_record.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode {
namespace {

using errors::NodeStoreError;

// Checks the three key texts both ledgers share and stops at the first refusal, which names its
// field. PostgreSQL text cannot hold U+0000 while SQLite's can, so refusing it up front keeps the
// two alike. Credits callers must check `subject` themselves.
Result<void, NodeStoreError> refuse_nul_in_key(std::string_view contributor_id, std::string_view domain,
                                               std::string_view language) {
  if (auto ok = refuse_nul("contributor_id", contributor_id); !ok) return ok;
  if (auto ok = refuse_nul("domain", domain); !ok) return ok;
  return refuse_nul("language", language);
}

// SQLite stores a negative zero as zero while PostgreSQL keeps its sign; both store zero.
double positive_zero(double d) { return d == 0 ? 0.0 : d; }

}  // namespace

Result<std::optional<CreditsLedgerEntry>, NodeStoreError> get_credits_ledger(const engine::BackendDispatch& b,
                                                                            std::string_view contributor_id,
                                                                            std::string_view domain,
                                                                            std::string_view language,
                                                                            std::string_view subject) {
  // The check returns a Result without a value, so its error has to be moved into this function's
  // own result type; the updates can return `ok` directly.
  if (auto ok = refuse_nul_in_key(contributor_id, domain, language); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("subject", subject); !ok) return fail(std::move(ok.error()));
  const CreditsKey key{contributor_id, domain, language, subject};
  // The lambda is generic, so `select_credits` is resolved for each backend type; the dialect tag
  // is not needed.
  return engine::with_dialect(b, [&](auto, auto& backend) { return select_credits(backend, key); });
}

Result<std::optional<ExpertiseLedgerEntry>, NodeStoreError> get_expertise_ledger(const engine::BackendDispatch& b,
                                                                                std::string_view contributor_id,
                                                                                std::string_view domain,
                                                                                std::string_view language) {
  if (auto ok = refuse_nul_in_key(contributor_id, domain, language); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(
      b, [&](auto, auto& backend) { return select_expertise(backend, contributor_id, domain, language); });
}

// Takes the update by value, so adjusting the balance leaves the caller's copy alone. The id is
// checked before the texts: an update with both wrong is refused for its id.
Result<void, NodeStoreError> update_credits_ledger(const engine::BackendDispatch& b, CreditsUpdate u) {
  // -0.0 equals 0 and becomes 0.0, while -2.5 passes unchanged, as balances have no range rule
  // here.
  u.new_balance = positive_zero(u.new_balance);
  auto source = parse_node_id(u.source_contribution);
  if (!source) return fail(std::move(source.error()));
  if (auto ok = refuse_nul_in_key(u.contributor_id, u.domain, u.language); !ok) return ok;
  if (auto ok = refuse_nul("subject", u.subject); !ok) return ok;
  return engine::with_dialect(b, [&](auto, auto& backend) { return upsert_credits(backend, u, *source); });
}

Result<void, NodeStoreError> update_expertise_ledger(const engine::BackendDispatch& b, ExpertiseUpdate u) {
  // Written so that NaN fails it too; negative zero passes.
  if (!(u.new_expertise >= 0 && u.new_expertise <= 1)) {
    // Both ends are allowed: 0 and 1 pass, while 1.5 is refused with that value in the message.
    return fail(NodeStoreError::invalid_argument(
        fmt::concat("new_expertise must be in [0, 1] (got ", plain_decimal(u.new_expertise), ")")));
  }
  // Runs after the range test, which lets -0.0 through because -0.0 >= 0 holds.
  u.new_expertise = positive_zero(u.new_expertise);
  auto source = parse_node_id(u.source_contribution);
  if (!source) return fail(std::move(source.error()));
  if (auto ok = refuse_nul_in_key(u.contributor_id, u.domain, u.language); !ok) return ok;
  // The parsed id travels beside the update, so the storage step need not parse
  // `source_contribution` again.
  return engine::with_dialect(b, [&](auto, auto& backend) { return upsert_expertise(backend, u, *source); });
}

}  // namespace quarn::quarnnode
