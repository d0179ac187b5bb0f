// The backend-independent half of the service-token revocation list: argument rules and one
// Store<Dialect> member run through engine::with_dialect.
#include "service_token_revocation/store.hpp"

#include "service_token_revocation/dialect.hpp"
#include "store/common/columns.hpp"
#include "util/fmt.hpp"

namespace quarn::service_token_revocation {
namespace {

namespace domain = errors::domain;

// `what` is the field's name and opens the message: an empty reason gives "reason required".
Result<void, TableStoreError> require(std::string_view what, std::string_view text) {
  if (text.empty()) return fail(TableStoreError::invalid_argument(domain::kServiceTokenRevocation, fmt::concat(what, " required")));
  if (text_contains_nul(text)) {
    return fail(TableStoreError::invalid_argument(domain::kServiceTokenRevocation, fmt::concat(what, " contains U+0000")));
  }
  return {};
}

}  // namespace

// The fields are checked in the order digest, revoker, reason, and the first one refused is the
// one reported.
Result<void, TableStoreError> record_revocation(const engine::BackendDispatch& b, const RevokedServiceToken& r) {
  if (auto ok = require("token_hash", r.token_hash); !ok) return fail(std::move(ok.error()));
  if (auto ok = require("revoked_by", r.revoked_by); !ok) return fail(std::move(ok.error()));
  if (auto ok = require("reason", r.reason); !ok) return fail(std::move(ok.error()));
  // The caller's record is const, so the cut is made on a copy. PostgreSQL timestamps hold
  // microseconds; cutting before the dialect is chosen makes both backends store the same instant,
  // for example .123456789 as .123456.
  RevokedServiceToken cut = r;
  cut.revoked_at = r.revoked_at.truncated_to_micros();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::record(backend, cut); });
}

Result<std::optional<RevokedServiceToken>, TableStoreError> check_revocation(const engine::BackendDispatch& b,
                                                                            std::string_view token_hash) {
  // An empty digest is an error rather than an empty answer, so a caller that lost its digest is
  // not told that the token is not revoked.
  if (auto ok = require("token_hash", token_hash); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::check(backend, token_hash); });
}

// There is no argument to check, so what can fail is the database or the decoding of a row.
Result<std::vector<RevokedServiceToken>, TableStoreError> list_revocations(const engine::BackendDispatch& b) {
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::list(backend); });
}

}  // namespace quarn::service_token_revocation
