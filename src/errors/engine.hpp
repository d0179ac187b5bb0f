// EngineError: the error of the engine's own core: construction and close of the process's one
// engine, its settings, the trust threshold, and the consumer and subscription registries.
//
// The Python exception carries the display text; LocalSigner displays as (and is raised as) the
// local-signer error it wraps.
#pragma once

#include "errors/error_value.hpp"
#include "errors/signer.hpp"

namespace quarn::errors {

enum class EngineErrorKind : std::uint8_t {
  UnrecognizedDsn,
  InvalidSigningKeyId,
  BackendOpen,
  ConfigMismatch,
  SignerBootstrap,
  LocalIdentity,
  LocalSigner,
  InvalidCacheMode,
  InvalidByteSize,
  DiskPressureNotADict,
  DiskPressureEntryType,
  ThresholdNaN,
  NoEngine,
  UnknownSubstrate,
  ConsumerNameEmpty,
  ConsumerNameTooLong,
  Closed,
  ConsumerRegistryFull,
  CloseRefused,
  SubscriptionRegistryFull,
};

class EngineError : public ErrorFamily<EngineError, EngineErrorKind> {
  using S = std::string;

 public:
  // ---- Construction.
  // A connection string of no known scheme; `dsn` as passed.
  static EngineError unrecognized_dsn(S dsn) { return {Kind::UnrecognizedDsn, {Value{std::move(dsn)}}}; }
  // A signing key id that cannot name a key file; the full text.
  static EngineError invalid_signing_key_id(S message) {
    return {Kind::InvalidSigningKeyId, {Value{std::move(message)}}};
  }
  // The backend's own open or connect failure, as its full text.
  static EngineError backend_open(S message) { return {Kind::BackendOpen, {Value{std::move(message)}}}; }
  // An engine with another configuration is already open in this process.
  static EngineError config_mismatch() { return {Kind::ConfigMismatch, {}}; }
  // The key store could not produce the signer of the signing key id; its full text.
  static EngineError signer_bootstrap(S message) { return {Kind::SignerBootstrap, {Value{std::move(message)}}}; }
  // The local-identity arguments are not paired as required; the full text.
  static EngineError local_identity(S message) { return {Kind::LocalIdentity, {Value{std::move(message)}}}; }
  // Loading the local identity failed.
  static EngineError local_signer(LocalSignerError e) { return {Kind::LocalSigner, {Value{nest(std::move(e))}}}; }

  // ---- Settings.
  // `value`: the constructor's cache_mode as passed.
  static EngineError invalid_cache_mode(S value) { return {Kind::InvalidCacheMode, {Value{std::move(value)}}}; }
  // `setting`: the argument or dictionary entry ("max_cache_bytes", "disk_pressure.warn_free_bytes");
  // `error`: the byte-size reader's display text.
  static EngineError invalid_byte_size(S setting, S error) {
    return {Kind::InvalidByteSize, {Value{std::move(setting)}, Value{std::move(error)}}};
  }
  static EngineError disk_pressure_not_a_dict() { return {Kind::DiskPressureNotADict, {}}; }
  // `key`: the threshold entry whose value is neither a text nor a usable integer.
  static EngineError disk_pressure_entry_type(S key) {
    return {Kind::DiskPressureEntryType, {Value{std::move(key)}}};
  }
  static EngineError threshold_nan() { return {Kind::ThresholdNaN, {}}; }
  // No engine is open in this process.
  static EngineError no_engine() { return {Kind::NoEngine, {}}; }

  // ---- Registries.
  // `known`: every family, in the order messages print them.
  static EngineError unknown_substrate(S substrate, std::vector<S> known) {
    return {Kind::UnknownSubstrate, {Value{std::move(substrate)}, list(std::move(known))}};
  }
  static EngineError consumer_name_empty() { return {Kind::ConsumerNameEmpty, {}}; }
  static EngineError consumer_name_too_long(std::uint64_t bytes, std::uint64_t max) {
    return {Kind::ConsumerNameTooLong, {u64(bytes), u64(max)}};
  }
  // `operation`: what was refused because the engine is closed ("register_consumer").
  static EngineError closed(S operation) { return {Kind::Closed, {Value{std::move(operation)}}}; }
  static EngineError consumer_registry_full(std::uint64_t max) { return {Kind::ConsumerRegistryFull, {u64(max)}}; }
  // `names`: the registered consumers, in byte order.
  static EngineError close_refused(std::vector<S> names);
  static EngineError subscription_registry_full(std::uint64_t max) {
    return {Kind::SubscriptionRegistryFull, {u64(max)}};
  }

  // The wrapped error of LocalSigner, else nullptr.
  const LocalSignerError* local_signer_error() const {
    return variant() == Kind::LocalSigner ? static_cast<const LocalSignerError*>(nested_field(0)) : nullptr;
  }

  static std::span<const VariantSpec> table();

 private:
  EngineError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
