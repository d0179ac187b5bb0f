// The bytes an agent signed over a trace, as trace ingest checks them: the system's canonical JSON
// of the version's canonical value while the schema's major number is 2 or less, RFC 8785 above
// (a "3.0.0" trace is signed over JCS bytes). verify_trace uses this so that a dry run agrees with
// ingest on every trace ingest would accept.
#pragma once

#include <string>

#include "quarn/crypto/ed25519.hpp"
#include "quarn/verify/trace.hpp"
#include "quarn/verify/trace_verify.hpp"
#include "util/result.hpp"

namespace quarn::verify {

// The digits before the first point of the schema version; none when they are not a number.
std::optional<unsigned> trace_schema_major(std::string_view version);

// verify_unsupported_schema_version for a version of no known shape; verify_canonicalization_internal
// when the RFC 8785 form cannot be written (a number beyond binary64).
Result<std::string, TraceVerifyError> trace_signed_bytes(const CompleteTrace& t);

// Checks in the order: signature decoding and length, schema version, strict Ed25519 over
// trace_signed_bytes. The signature may be standard padded, URL-safe unpadded or URL-safe padded
// Base64.
Result<void, TraceVerifyError> verify_trace_signature_as_ingested(const CompleteTrace& t,
                                                                  const crypto::Ed25519PublicKey& key);

}  // namespace quarn::verify
