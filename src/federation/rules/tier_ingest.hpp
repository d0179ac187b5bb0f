// The tier-ingest pipeline: the fixed order of admission rules every attestation passes before
// its row is written, on both backends. The rules owned elsewhere (the replication trust gate,
// the duplicate check of referencing attestations, axis schemas, moderation, signature
// verification) come in as steps the caller supplies; an absent step passes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "errors/federation.hpp"
#include "federation/records/attestation.hpp"
#include "federation/rules/authority.hpp"
#include "federation/rules/consent_record.hpp"
#include "federation/rules/dimension.hpp"
#include "federation/rules/scope.hpp"
#include "federation/rules/tokens.hpp"
#include "util/fmt.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

using errors::FederationError;

using AttestationStep = std::function<Result<void, FederationError>(const Attestation&)>;

struct TierIngestSteps {
  AttestationStep trust_gate;         // step 1, run only for a non-empty attesting_key_id
  AttestationStep duplicate_check;    // step 8, run only for recants / withdraws / supersedes
  AttestationStep axis_schema;        // step 9, run only for scores with a dimension
  AttestationStep moderation;         // step 11
  AttestationStep verify_federation;  // step 13, run only for tier "federation"
};

// Step 2: the attesting key's identity type.
template <class Dir>
Result<std::string, FederationError> attesting_identity_type(Dir& dir, std::string_view attesting_key_id) {
  auto key = dir.lookup_public_key(attesting_key_id);
  if (!key) {
    const std::string* message = key.error().message();
    return fail(FederationError::backend(
        fmt::concat("lookup attesting identity_type: ", message ? *message : key.error().display())));
  }
  if (!*key)
    return fail(FederationError::invalid_argument(
        fmt::fill("attesting_key_id {} does not exist in federation_keys", attesting_key_id)));
  return std::move((*key)->identity_type);
}

// The federation-tier chain; the answer is the withdraws rule number to store with the row.
template <class Dir>
Result<std::optional<std::uint8_t>, FederationError> admit_federation_attestation(Dir& dir,
                                                                                 const Attestation& a,
                                                                                 const TierIngestSteps& steps) {
  auto run = [&](const AttestationStep& step) -> Result<void, FederationError> {
    return step ? step(a) : Result<void, FederationError>{};
  };
  if (!a.attesting_key_id.empty())
    if (auto r = run(steps.trust_gate); !r) return fail(std::move(r.error()));
  auto identity_type = attesting_identity_type(dir, a.attesting_key_id);
  if (!identity_type) return fail(std::move(identity_type.error()));
  const auto dimension = json_dimension_field(a.attestation_envelope);
  if (auto r = validate_dimension(default_tier_policy(), a.attestation_type, dimension, *identity_type); !r)
    return fail(std::move(r.error()));
  if (auto r = check_consent_record_admission(a.attestation_type, a.attestation_envelope, a.tier); !r)
    return fail(std::move(r.error()));
  if (auto r = parse_cohort_scope(a.cohort_scope); !r) return fail(std::move(r.error()));
  if (auto r = check_write_scope(dir, a.attesting_key_id, "put_attestation", a.cohort_scope, std::nullopt); !r)
    return fail(std::move(r.error()));
  if (is_referencing_attestation_type(a.attestation_type))
    if (auto r = run(steps.duplicate_check); !r) return fail(std::move(r.error()));
  if (a.attestation_type == "scores" && dimension)
    if (auto r = run(steps.axis_schema); !r) return fail(std::move(r.error()));
  auto rule = admit_attestation_dimension(dir, a);
  if (!rule) return fail(std::move(rule.error()));
  if (auto r = run(steps.moderation); !r) return fail(std::move(r.error()));
  if (auto r = check_node_agency(dir, a); !r) return fail(std::move(r.error()));
  if (a.tier == "federation")
    if (auto r = run(steps.verify_federation); !r) return fail(std::move(r.error()));
  return *rule;
}

// The shorter local-tier chain: the local-tier rule (the caller's), the cohort scope token, the
// identity-type lookup and the dimension policy, in this order.
template <class Dir>
Result<void, FederationError> admit_local_attestation(Dir& dir, std::string_view attesting_key_id,
                                                      std::string_view attestation_type,
                                                      const json::Value& envelope, std::string_view cohort_scope,
                                                      const std::function<Result<void, FederationError>()>& local_rule) {
  if (local_rule)
    if (auto r = local_rule(); !r) return r;
  if (auto r = parse_cohort_scope(cohort_scope); !r) return r;
  auto identity_type = attesting_identity_type(dir, attesting_key_id);
  if (!identity_type) return fail(std::move(identity_type.error()));
  return validate_dimension(default_tier_policy(), attestation_type, json_dimension_field(envelope), *identity_type);
}

}  // namespace quarn::federation::rules
