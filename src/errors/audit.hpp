// Errors of the audit chain and of the trust-grant emission path that writes through it.
#pragma once

#include "errors/error_value.hpp"

namespace quarn::errors {

enum class AuditErrorKind : std::uint8_t {
  InvalidArgument,
  ChainIntegrity,
  Signature,
  Conflict,
  NotFound,
  Backend,
  NotImplemented,
  Internal,
  Merkle,
  TrustGrant,
};

// Tokens "audit_invalid_argument" ... "audit_trust_grant"; every variant carries one text.
class AuditError : public ErrorFamily<AuditError, AuditErrorKind> {
 public:
  static AuditError invalid_argument(std::string message) { return {Kind::InvalidArgument, std::move(message)}; }
  static AuditError chain_integrity(std::string message) { return {Kind::ChainIntegrity, std::move(message)}; }
  static AuditError signature(std::string message) { return {Kind::Signature, std::move(message)}; }
  static AuditError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static AuditError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static AuditError backend(std::string message) { return {Kind::Backend, std::move(message)}; }
  // `what` is a fixed text of the program naming the missing operation.
  static AuditError not_implemented(std::string what) { return {Kind::NotImplemented, std::move(what)}; }
  static AuditError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static AuditError merkle(std::string message) { return {Kind::Merkle, std::move(message)}; }
  static AuditError trust_grant(std::string message) { return {Kind::TrustGrant, std::move(message)}; }

  static std::span<const VariantSpec> table();

 private:
  AuditError(Kind k, std::string message) : ErrorFamily(k, {Value{std::move(message)}}) {}
};

enum class EmitErrorKind : std::uint8_t { Audit, Signing, InvalidArgument, SthMissing, ProjectionMissing };

// The trust-grant emission path's error (the grant goes through the audit chain and its Merkle log).
class EmitError : public ErrorFamily<EmitError, EmitErrorKind> {
 public:
  static EmitError audit(AuditError e) { return {Kind::Audit, {Value{nest(std::move(e))}}}; }
  static EmitError signing(std::string message) { return {Kind::Signing, {Value{std::move(message)}}}; }
  static EmitError invalid_argument(std::string message) { return {Kind::InvalidArgument, {Value{std::move(message)}}}; }
  static EmitError sth_missing(std::string tenant) { return {Kind::SthMissing, {Value{std::move(tenant)}}}; }
  static EmitError projection_missing(std::string chain_event_id) {
    return {Kind::ProjectionMissing, {Value{std::move(chain_event_id)}}};
  }

  // The wrapped audit error of the Audit variant, or nullptr.
  const AuditError* audit_error() const { return static_cast<const AuditError*>(nested_field(0)); }

  static std::span<const VariantSpec> table();

 private:
  EmitError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

enum class BackfillErrorKind : std::uint8_t { Emit, Audit, InvalidArgument };

// The conversion of key-trust rows into trust grants: a failed emission, a failed scan or lookup, or
// a refused argument.
class BackfillError : public ErrorFamily<BackfillError, BackfillErrorKind> {
 public:
  static BackfillError emit(EmitError e) { return {Kind::Emit, {Value{nest(std::move(e))}}}; }
  static BackfillError audit(AuditError e) { return {Kind::Audit, {Value{nest(std::move(e))}}}; }
  static BackfillError invalid_argument(std::string message) {
    return {Kind::InvalidArgument, {Value{std::move(message)}}};
  }

  // The wrapped error of the Emit or Audit variant, or nullptr.
  const EmitError* emit_error() const {
    return variant() == Kind::Emit ? static_cast<const EmitError*>(nested_field(0)) : nullptr;
  }
  const AuditError* audit_error() const {
    return variant() == Kind::Audit ? static_cast<const AuditError*>(nested_field(0)) : nullptr;
  }

  static std::span<const VariantSpec> table();

 private:
  BackfillError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
