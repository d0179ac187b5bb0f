// Errors of the engine's local signing identity.
#pragma once

#include "errors/error_value.hpp"

namespace quarn::errors {

// The enumerators stand in the order of the rows in LocalSignerError::table(); a new kind goes at
// the same position in both.
enum class LocalSignerErrorKind : std::uint8_t {
  SeedRead,
  SeedWrongLength,
  PqcArgsMismatch,
  MlDsaSeedLoad,
  PqcNotConfigured,
  PqcSign,
  ClassicalSign,
};

class LocalSignerError : public ErrorFamily<LocalSignerError, LocalSignerErrorKind> {
 public:
  // `io_error`: the I/O error's own text.
  static LocalSignerError seed_read(std::string path, std::string io_error) {
    return {Kind::SeedRead, {Value{std::move(path)}, Value{std::move(io_error)}}};
  }
  // The length comes first here, unlike the path-first seed_read, because the fields follow the
  // template's placeholders: "got {} bytes from {}".
  static LocalSignerError seed_wrong_length(std::uint64_t length, std::string path) {
    return {Kind::SeedWrongLength, {u64(length), Value{std::move(path)}}};
  }
  static LocalSignerError pqc_args_mismatch() { return {Kind::PqcArgsMismatch, {}}; }
  static LocalSignerError ml_dsa_seed_load(std::string path, std::string error) {
    return {Kind::MlDsaSeedLoad, {Value{std::move(path)}, Value{std::move(error)}}};
  }
  static LocalSignerError pqc_not_configured() { return {Kind::PqcNotConfigured, {}}; }
  static LocalSignerError pqc_sign(std::string message) { return {Kind::PqcSign, {Value{std::move(message)}}}; }
  static LocalSignerError classical_sign(std::string message) {
    return {Kind::ClassicalSign, {Value{std::move(message)}}};
  }
  static std::span<const VariantSpec> table();

 private:
  // Private, so errors are built through the factories above, which give each kind as many fields
  // as its template has placeholders.
  LocalSignerError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

enum class EngineSignErrorKind : std::uint8_t { NoLocalSigner, Local };

// The error of Engine::sign_hybrid and local_derived_key_id; Local displays as the wrapped error.
class EngineSignError : public ErrorFamily<EngineSignError, EngineSignErrorKind> {
 public:
  static EngineSignError no_local_signer() { return {Kind::NoLocalSigner, {}}; }
  // The wrapped error becomes field 0 as a nested value, the place local_error() reads.
  static EngineSignError local(LocalSignerError e) { return {Kind::Local, {Value{nest(std::move(e))}}}; }
  // static_cast checks nothing at run time; the type holds because local() is the only factory
  // here that nests an error, and it accepts only a LocalSignerError.
  const LocalSignerError* local_error() const { return static_cast<const LocalSignerError*>(nested_field(0)); }
  static std::span<const VariantSpec> table();

 private:
  EngineSignError(Kind k, std::vector<Value> f) : ErrorFamily(k, std::move(f)) {}
};

}  // namespace quarn::errors
