/*
 * Builds group references from family and community records, and writes trust rows, group
 * references and group versions as JSON, singly or as arrays. The single-record functions append
 * to the caller's string, and list_text strings them together into a new one. Enum texts come from
 * the Describe tables in the header, for the text functions and the JSON alike.
 */
#include "federation/records/trust.hpp"

namespace quarn::federation {
namespace {

// The writer is a plain function pointer that must append exactly one value, since brackets and
// commas are added here. An empty span gives [] and two items give [a,b].
template <class T>
std::string list_text(std::span<const T> items, void (*write)(std::string&, const T&)) {
  std::string out;
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write(out, items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string_view trust_type_text(TrustType t) { return json::wire_name(t); }
std::optional<TrustType> trust_type_from_text(std::string_view text) { return json::from_wire_name<TrustType>(text); }
std::string_view trust_relationship_text(TrustRelationship r) { return json::wire_name(r); }
std::optional<TrustRelationship> trust_relationship_from_text(std::string_view text) {
  return json::from_wire_name<TrustRelationship>(text);
}
std::string_view cohort_kind_text(CohortKind k) { return json::wire_name(k); }
std::optional<CohortKind> cohort_kind_from_text(std::string_view text) {
  return json::from_wire_name<CohortKind>(text);
}

// The reference is filled by position, so its values must follow the member order of GroupRef. The
// kind is set by which overload runs.
GroupRef group_ref_of(const Family& family) {
  return GroupRef{CohortKind::Family, family.family_key_id, family.family_name, family.consensus_protocol,
                  family.founded_at};
}

GroupRef group_ref_of(const Community& community) {
  return GroupRef{CohortKind::Community, community.community_key_id, community.community_name,
                  community.consensus_protocol, community.founded_at};
}

// A self group has only its key id; name, protocol and founding time stay absent.
GroupRef self_group_ref(std::string key_id) {
  return GroupRef{CohortKind::Self, std::move(key_id), std::nullopt, std::nullopt, std::nullopt};
}

void serialize_trust_row(std::string& out, const TrustRow& row) { json::encode_into(out, row); }
void serialize_group_ref(std::string& out, const GroupRef& ref) { json::encode_into(out, ref); }
void serialize_group_version(std::string& out, const GroupVersion& version) { json::encode_into(out, version); }

void serialize_cohort_member(std::string& out, CohortKind kind) {
  out.append("\"cohort\":");
  json::encode_into(out, kind);
}

std::string serialize_trust_rows(std::span<const TrustRow> rows) { return list_text(rows, &serialize_trust_row); }
std::string serialize_group_refs(std::span<const GroupRef> refs) { return list_text(refs, &serialize_group_ref); }
std::string serialize_group_versions(std::span<const GroupVersion> versions) {
  return list_text(versions, &serialize_group_version);
}

}  // namespace quarn::federation
