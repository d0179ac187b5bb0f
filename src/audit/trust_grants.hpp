// The trust-grant projection rows as Python sees them: the row's JSON form, the listing filter
// with its strict reader, and the filtered listing over both backends.
//
// A composition over the audit store (store.hpp): it runs the store's members through
// engine::with_store and no SQL of its own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audit/reads.hpp"
#include "json/reader.hpp"
#include "json/time.hpp"
#include "json/value.hpp"

namespace quarn::audit {

// One row as compact JSON, members in field order; absent optional members are left out. Times
// are RFC 3339 in UTC with "Z" and the fewest of 0/3/6/9 fraction digits; the chain event hash is
// padded standard Base64.
std::string serialize_trust_grant_row(const TrustGrantRow& row);
void write_trust_grant_row(std::string& out, const TrustGrantRow& row);
// "[row,row,...]", "[]" when empty.
std::string serialize_trust_grant_rows(std::span<const TrustGrantRow> rows);

// The listing filter. Set fields narrow the result (joined with AND).
struct TrustGrantFilter {
  std::optional<std::string> grantee_key;
  std::optional<std::string> granter_key;
  std::optional<TrustPurpose> purpose;
  std::optional<std::string> scope_prefix;  // a literal prefix of `scope`, matched case-sensitively
  bool include_revoked = false;
  bool include_expired = false;
};

// Reads the object form (unknown members skipped, repeated ones refused) or the array form (the
// first four positions required, the two flags optional). Null for a flag is refused.
Result<TrustGrantFilter, json::Error> trust_grant_filter_from_json(std::string_view text);

// Every row matching the filter, newest granted_at first, then grant id ascending. Without
// include_expired, a grant whose expires_at is not strictly later than now is left out. Failures
// are audit_backend.
Result<std::vector<TrustGrantRow>, AuditError> list_trust_grants(const engine::BackendDispatch& backend,
                                                                 const TrustGrantFilter& filter);

// The same listing as its JSON array (serialize_trust_grant_rows of the rows).
Result<std::string, AuditError> list_trust_grants_json(const engine::BackendDispatch& backend,
                                                       const TrustGrantFilter& filter);

// `scope LIKE` pattern text for a literal prefix: "%", "_" and "\" escaped with "\", then "%".
std::string like_prefix_pattern(std::string_view prefix);

// The payload of a trust-grant audit entry.
struct TrustGrantPayload {
  std::string grantee_key;
  TrustPurpose purpose = TrustPurpose::Technical;
  std::string scope;
  std::optional<json::Timestamp> expires_at;  // held to the microsecond
  std::string rationale;
  bool operator==(const TrustGrantPayload&) const = default;
};

// The payload as a JSON object value (members in byte order; expires_at left out when absent).
json::Value trust_grant_payload_to_value(const TrustGrantPayload& payload);
// Reads an object (any member order, unknown members skipped, expires_at optional) or an array of
// exactly five values in field order. expires_at is truncated to the microsecond.
Result<TrustGrantPayload, json::Error> trust_grant_payload_from_value(const json::Value& value);

// The result of one emission.
struct TrustGrantReceipt {
  Uuid16 grant_id{};
  std::int64_t chain_event_id = 0;
  std::array<std::uint8_t, 32> chain_event_hash{};
  std::string tenant_id;
  std::uint64_t tree_size_at_emit = 0;
  merkle::SignedTreeHead sth;
};

// Compact JSON, six members in field order; sth through the signed-tree-head writer.
std::string serialize_trust_grant_receipt(const TrustGrantReceipt& receipt);

}  // namespace quarn::audit

template <>
struct quarn::json::Describe<quarn::audit::TrustPurpose> {
  using P = quarn::audit::TrustPurpose;
  static constexpr auto def = json::string_enum<P>(
      "TrustPurpose", json::wire("technical", P::Technical), json::wire("deferral", P::Deferral),
      json::wire("contribution", P::Contribution), json::wire("service", P::Service));
};
