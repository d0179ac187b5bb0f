// The values agents sign over a trace, per schema version, and the check of a trace's Ed25519
// signature.
//
// "2.7.legacy" signs {components, trace_level} with emptied members pruned from each component;
// "2.7.0" signs nine members; "2.7.9" and "3.0.0" sign the nine plus the deployment profile when
// present, and each component carries an agent_id_hash. verify_trace_signature always writes the
// system's canonical JSON (canonical.hpp) of the value and checks strict Ed25519 alone.
#pragma once

#include <string>

#include "errors/ingest.hpp"
#include "json/value.hpp"
#include "quarn/crypto/ed25519.hpp"
#include "quarn/verify/trace.hpp"
#include "util/result.hpp"

namespace quarn::verify {

// Kinds and tokens: verify_signature_mismatch, verify_canonicalization_internal, verify_unknown_key,
// verify_invalid_signature, verify_internal, verify_unsupported_schema_version,
// verify_hybrid_required, verify_hybrid_failed.
using TraceVerifyError = errors::VerifyError;

json::Value canonical_trace_value_2_7_0(const CompleteTrace& t);
json::Value canonical_trace_value_2_7_9(const CompleteTrace& t);
json::Value canonical_trace_value_legacy(const CompleteTrace& t);

// Removes, children first, every null and every empty string, array and object inside the value
// (the value itself is never removed). False and 0 stay.
void prune_empty_values(json::Value& v);

// The canonical value for the trace's own schema version; empty for a version of no known shape.
std::optional<json::Value> canonical_trace_value_for_version(const CompleteTrace& t);

// Decodes the signature (standard padded, URL-safe unpadded, URL-safe padded Base64, in that order),
// picks the shape by the exact schema version text, and verifies strict Ed25519 over the canonical
// bytes. A signature that does not verify is verify_signature_mismatch whatever the reason.
Result<void, TraceVerifyError> verify_trace_signature(const CompleteTrace& t, const crypto::Ed25519PublicKey& key);

// The canonical bytes of the 2.7.0 and legacy shapes, and the lower-case hex SHA-256 of each.
struct TraceContentHashes {
  std::string bytes_2_7_0;
  std::string sha256_2_7_0;
  std::string bytes_legacy;
  std::string sha256_legacy;
};
TraceContentHashes trace_content_hashes(const CompleteTrace& t);

}  // namespace quarn::verify
