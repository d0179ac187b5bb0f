/*
 * Checks a `scores` attestation against the JSON Schema of the axis its dimension names, and
 * builds the errors a resolver returns when it cannot answer. The step takes the resolver from the
 * slot at each call and hands it to the check, which reads the dimension, asks for the schema and
 * validates the whole envelope. A resolver error becomes a backend error that carries both its
 * text and its kind, while schema violations get an error of their own that also names the axis.
 */
#include "federation/rules/axis_schema.hpp"

#include "federation/rules/dimension.hpp"
#include "federation/rules/text.hpp"
#include "jsonschema/validator.hpp"
#include "util/fmt.hpp"

namespace quarn::federation::rules {

SchemaResolverError SchemaResolverError::blob_missing(std::string axis, std::string sha256) {
  SchemaResolverError e;
  e.kind_ = Kind::BlobMissing;
  e.axis_ = std::move(axis);
  e.sha256_ = std::move(sha256);
  return e;
}

SchemaResolverError SchemaResolverError::not_json(std::string axis, std::string sha256, std::string error) {
  SchemaResolverError e;
  e.kind_ = Kind::NotJson;
  e.axis_ = std::move(axis);
  e.sha256_ = std::move(sha256);
  e.text_ = std::move(error);
  return e;
}

SchemaResolverError SchemaResolverError::backend(std::string message) {
  SchemaResolverError e;
  e.kind_ = Kind::Backend;
  e.text_ = std::move(message);
  return e;
}

std::string_view SchemaResolverError::kind() const noexcept {
  switch (kind_) {
    case Kind::BlobMissing: return "schema_resolver_blob_missing";
    case Kind::NotJson: return "schema_resolver_not_json";
    case Kind::Backend: break;
  }
  return "schema_resolver_backend";
}

std::string SchemaResolverError::display() const {
  switch (kind_) {
    case Kind::BlobMissing:
      return fmt::concat("axis schema not found in blob storage (axis=", axis_, ", sha256=", sha256_, ")");
    case Kind::NotJson:
      return fmt::concat("axis schema bytes are not valid JSON (axis=", axis_, ", sha256=", sha256_, "): ", text_);
    case Kind::Backend: break;
  }
  return fmt::concat("backend: ", text_);
}

namespace {

bool is_version_token(std::string_view s) {
  // A lone "v" is too short to be a version token, so it can still be a leaf: "a:v" gives "v",
  // while "a:v2" gives "a".
  if (s.size() < 2 || s[0] != 'v') return false;
  for (char c : s.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::string> attestation_type_leaf(std::string_view text) {
  std::string_view t = trim_unicode_white_space(text);
  if (t.empty()) return std::nullopt;
  std::optional<std::string_view> leaf;
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t colon = t.find(':', start);
    std::size_t end = colon == std::string_view::npos ? t.size() : colon;
    std::string_view segment = t.substr(start, end - start);
    // Later names overwrite earlier ones, so "quality:code:v1" sets "quality", then "code", and
    // skips "v1".
    if (!segment.empty() && !is_version_token(segment)) leaf = segment;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (!leaf) return std::nullopt;
  return std::string(*leaf);
}

Result<void, FederationError> check_axis_schema(AxisSchemaResolver& resolver, const Attestation& attestation) {
  if (attestation.attestation_type != "scores") return {};
  const auto dimension = json_dimension_field(attestation.attestation_envelope);
  if (!dimension) return {};
  auto schema = resolver.resolve(*dimension);
  if (!schema)
    return fail(FederationError::backend(
        fmt::concat("schema resolver: ", schema.error().display(), " (", schema.error().kind(), ")")));
  // The resolver has answered by now; an empty inner optional means the axis has no schema, so
  // there is nothing to hold the envelope to.
  if (!*schema) return {};
  auto violations = jsonschema::validate_schema_collect_errors(**schema, attestation.attestation_envelope);
  if (!violations || violations->empty()) return {};
  // A dimension such as "v1" has no leaf, in which case the axis name is reported as an empty
  // string beside the untrimmed dimension.
  return fail(FederationError::envelope_schema_violation(
      std::string(*dimension), attestation_type_leaf(*dimension).value_or(std::string()), std::move(*violations)));
}

AttestationStep axis_schema_step(std::shared_ptr<const AxisSchemaSlot> slot) {
  return [slot = std::move(slot)](const Attestation& a) -> Result<void, FederationError> {
    // This local handle shares ownership, so a concurrent set() on the slot cannot destroy the
    // resolver while the check is running.
    auto resolver = slot->get();
    return check_axis_schema(*resolver, a);
  };
}

}  // namespace quarn::federation::rules
