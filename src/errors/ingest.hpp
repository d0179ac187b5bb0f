// Errors of trace ingest: verification, the caller's scrubber, and the ingest rejection itself.
#pragma once

#include "errors/error_value.hpp"
#include "errors/federation.hpp"
#include "errors/schema.hpp"
#include "errors/store.hpp"

namespace quarn::errors {

enum class VerifyErrorKind : std::uint8_t {
  SignatureMismatch,
  Canonicalization,
  UnknownKey,
  InvalidSignature,
  Internal,
  UnsupportedSchemaVersion,
  HybridRequired,
  HybridFailed,
};

// Tokens "verify_signature_mismatch", "verify_canonicalization_internal", "verify_unknown_key", ...
class VerifyError : public ErrorFamily<VerifyError, VerifyErrorKind> {
  using S = std::string;

 public:
  static VerifyError signature_mismatch() { return {Kind::SignatureMismatch, {}}; }
  static VerifyError canonicalization(S detail) { return {Kind::Canonicalization, {Value{std::move(detail)}}}; }
  static VerifyError unknown_key(S key_id) { return {Kind::UnknownKey, {Value{std::move(key_id)}}}; }
  static VerifyError invalid_signature(S detail) { return {Kind::InvalidSignature, {Value{std::move(detail)}}}; }
  // `json_text`: the JSON reader's or writer's own error text.
  static VerifyError internal(S json_text) { return {Kind::Internal, {Value{std::move(json_text)}}}; }
  static VerifyError unsupported_schema_version(S version) {
    return {Kind::UnsupportedSchemaVersion, {Value{std::move(version)}}};
  }
  static VerifyError hybrid_required() { return {Kind::HybridRequired, {}}; }
  static VerifyError hybrid_failed(S detail) { return {Kind::HybridFailed, {Value{std::move(detail)}}}; }
  static std::span<const VariantSpec> table();

 private:
  VerifyError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

enum class ScrubErrorKind : std::uint8_t { External, Internal };

// Tokens "scrub_external", "scrub_internal".
class ScrubError : public ErrorFamily<ScrubError, ScrubErrorKind> {
 public:
  // `message`: the text the caller's scrubber raised.
  static ScrubError external(std::string message) { return {Kind::External, {Value{std::move(message)}}}; }
  static ScrubError internal(std::string json_text) { return {Kind::Internal, {Value{std::move(json_text)}}}; }
  static std::span<const VariantSpec> table();

 private:
  ScrubError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

enum class IngestErrorKind : std::uint8_t { Schema, Verify, Scrub, Store, Sign, Scope, PipelineInvariant };

// Why a batch was rejected. Tokens: the nested error's for Schema, Verify, Scrub and Store;
// "sign_keyring", "write_scope_refused" and "pipeline_invariant" for the others.
class IngestError : public ErrorFamily<IngestError, IngestErrorKind> {
 public:
  static IngestError schema(SchemaError e) { return {Kind::Schema, {Value{nest(std::move(e))}}}; }
  static IngestError verify(VerifyError e) { return {Kind::Verify, {Value{nest(std::move(e))}}}; }
  static IngestError scrub(ScrubError e) { return {Kind::Scrub, {Value{nest(std::move(e))}}}; }
  static IngestError store(StoreError e) { return {Kind::Store, {Value{nest(std::move(e))}}}; }
  static IngestError sign(std::string detail) { return {Kind::Sign, {Value{std::move(detail)}}}; }
  static IngestError scope(WriteScopeRefusal r) { return {Kind::Scope, {Value{nest(std::move(r))}}}; }
  static IngestError pipeline_invariant(std::string name, std::string detail) {
    return {Kind::PipelineInvariant, {Value{std::move(name)}, Value{std::move(detail)}}};
  }
  // The nested error of Schema / Verify / Scrub / Store / Scope, or nullptr.
  const ErrorValue* inner() const { return nested_field(0); }
  static std::span<const VariantSpec> table();

 private:
  IngestError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
