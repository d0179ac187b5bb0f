// Axis schemas: a `scores` attestation scores one axis, named by its dimension, and the axis may
// carry a JSON Schema its whole envelope must satisfy. The resolver that finds an axis's schema is
// held by each backend behind a readers-writer lock; the handle is copied under the read lock and
// `resolve` runs with no lock held, so swapping the resolver affects later writes only.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "federation/records/attestation.hpp"
#include "federation/rules/tier_ingest.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace quarn::federation::rules {

// Why a resolver could not answer.
class SchemaResolverError {
 public:
  enum class Kind { BlobMissing, NotJson, Backend };

  static SchemaResolverError blob_missing(std::string axis, std::string sha256);
  static SchemaResolverError not_json(std::string axis, std::string sha256, std::string error);
  static SchemaResolverError backend(std::string message);

  Kind variant() const noexcept { return kind_; }
  // "schema_resolver_blob_missing", "schema_resolver_not_json", "schema_resolver_backend".
  std::string_view kind() const noexcept;
  std::string display() const;

 private:
  Kind kind_ = Kind::Backend;
  std::string axis_, sha256_, text_;
};

class AxisSchemaResolver {
 public:
  virtual ~AxisSchemaResolver() = default;
  // The schema of the axis the dimension names, or nothing when the axis has none. The dimension
  // arrives exactly as the envelope carries it.
  virtual Result<std::optional<json::Value>, SchemaResolverError> resolve(std::string_view dimension) = 0;
};

// The built-in resolver: no axis has a schema.
class NoAxisSchemas final : public AxisSchemaResolver {
 public:
  Result<std::optional<json::Value>, SchemaResolverError> resolve(std::string_view) override {
    return std::optional<json::Value>{};
  }
};

// A backend's resolver handle; starts with NoAxisSchemas.
class AxisSchemaSlot {
 public:
  AxisSchemaSlot() : resolver_(std::make_shared<NoAxisSchemas>()) {}
  std::shared_ptr<AxisSchemaResolver> get() const {
    std::shared_lock lock(mutex_);
    return resolver_;
  }
  void set(std::shared_ptr<AxisSchemaResolver> resolver) {
    std::unique_lock lock(mutex_);
    resolver_ = resolver ? std::move(resolver) : std::make_shared<NoAxisSchemas>();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<AxisSchemaResolver> resolver_;
};

// The axis a colon-separated type names: the last segment that is neither empty nor a version
// token ("v" and one or more ASCII digits), after trimming Unicode white space; nothing when no
// segment is left.
std::optional<std::string> attestation_type_leaf(std::string_view text);

// The tier-ingest axis-schema check of one attestation. Passes unless the type is exactly "scores"
// and the envelope has a "dimension" string; then the resolver's schema, if any, validates the
// whole envelope and every violation is reported.
Result<void, FederationError> check_axis_schema(AxisSchemaResolver& resolver, const Attestation& attestation);

// The same check as a tier-ingest step reading the slot's resolver at each call.
AttestationStep axis_schema_step(std::shared_ptr<const AxisSchemaSlot> slot);

}  // namespace quarn::federation::rules
