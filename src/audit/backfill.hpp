// The one-shot conversion of key-trust rows (the trust columns of federation_keys) into trust
// grants of a tenant's audit chain.
//
// The rows the engine's own local identity granted are read, each expands into its scopes ("*" for
// a direct row, its domains for a registry row), and every (row, scope) pair that the local
// identity has not granted already is emitted as a "deferral" grant. A rerun emits nothing for a
// pair the local identity holds a grant for, live or not: a revoked grant stays revoked and an
// expired one is not renewed.
//
// A composition over the audit store (store.hpp): it runs the store's members through
// engine::with_store and no SQL of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audit/append.hpp"
#include "errors/audit.hpp"
#include "federation/directory/key_trust/key_trust.hpp"
#include "util/result.hpp"

namespace quarn::signing {
class LocalSigner;
}

namespace quarn::audit {

using errors::BackfillError;
using federation::V020TrustRow;

struct BackfillReport {
  std::uint64_t rows_scanned = 0;
  std::uint64_t events_emitted = 0;
  std::uint64_t already_present = 0;
  bool operator==(const BackfillReport&) const = default;
};

// {"already_present":N,"events_emitted":N,"rows_scanned":N}
std::string backfill_report_to_json(const BackfillReport& report);

// The scopes a row expands into: "direct" gives "*", "registry" its domains as stored (duplicates
// and empty texts kept), anything else none. Compared byte for byte.
std::vector<std::string> backfill_scopes(const V020TrustRow& row);

// The rows whose trusted_by is `local_pubkey`, oldest trusted_at first (compared as instants),
// then key_id bytewise. Failures are audit_backend; an empty key is audit_invalid_argument.
Result<std::vector<V020TrustRow>, AuditError> read_v020_trust_rows(const engine::BackendDispatch& backend,
                                                                   std::string_view local_pubkey);

// The conversion for `tenant_id`, through the emission on `store` signed by `signer`. A failure
// ends the run; grants made before it stay.
Result<BackfillReport, BackfillError> backfill_v020_trust_rows(const AuditStore& store,
                                                               const signing::LocalSigner& signer,
                                                               std::string_view tenant_id);

}  // namespace quarn::audit
