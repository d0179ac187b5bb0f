// The audit listing's page, a chain walk's verdict and the summary of every chain's walk, declared
// for json/describe.hpp so the method reference can say what each text holds. chain.cpp writes them
// by hand (their bytes are fixed), so these declarations only describe; the tests hold them to real
// results on both backends. Only the shape declarations beside the methods include this header.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audit/chain.hpp"
#include "audit/entry.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"

namespace quarn::audit::shapes {

// A page leaves its cursor out when it is not full.
struct AuditListPage {
  std::vector<AuditEntry> items;
  std::optional<AuditCursor> next_cursor;
};

// The verdict is written under "outcome": "ok", or "break" beside the break's members.
struct ChainOk {};
struct ChainOutcome {
  std::variant<ChainOk, ChainBreak> v;
};
struct ChainVerification : audit::ChainVerification {
  ChainOutcome outcome;
};

}  // namespace quarn::audit::shapes

template <>
struct quarn::json::TypeWording<quarn::audit::ChainBreakReason> {
  static std::string text(ShapeSet&) {
    using quarn::audit::ChainBreakReason;
    return quarn::json::vocabulary_wording(ChainBreakReason::EntryHashMismatch, ChainBreakReason::MerkleLeafMismatch,
                                           quarn::audit::chain_break_token);
  }
};

template <>
struct quarn::json::Describe<quarn::audit::shapes::AuditListPage> {
  using T = quarn::audit::shapes::AuditListPage;
  static constexpr auto def =
      json::record<T>("AuditListPage", json::field("items", &T::items), json::field("next_cursor", &T::next_cursor));
};

template <>
struct quarn::json::Describe<quarn::audit::ChainBreak> {
  using T = quarn::audit::ChainBreak;
  static constexpr auto def = json::record<T>("ChainBreak", json::field("at_sequence", &T::at_sequence),
                                              json::field("reason", &T::reason), json::field("detail", &T::detail));
};

template <>
struct quarn::json::Describe<quarn::audit::shapes::ChainOutcome> {
  using T = quarn::audit::shapes::ChainOutcome;
  static constexpr auto def = json::internally_tagged<T>(
      "ChainOutcome", "outcome", &T::v, json::unit_variant<quarn::audit::shapes::ChainOk>("ok", "Ok"),
      json::struct_variant<quarn::audit::ChainBreak>("break", "ChainBreak"));
};

template <>
struct quarn::json::Describe<quarn::audit::shapes::ChainVerification> {
  using T = quarn::audit::ChainVerification;
  static constexpr auto def = json::record<quarn::audit::shapes::ChainVerification>(
      "ChainVerification", json::field("tenant_id", &T::tenant_id), json::field("from_sequence", &T::from_sequence),
      json::field("to_sequence", &T::to_sequence), json::field("entries_walked", &T::entries_walked),
      json::field("outcome", &quarn::audit::shapes::ChainVerification::outcome));
};

// all_chains_summary_to_json writes its members in byte order of their names, every one always.
template <>
struct quarn::json::Describe<quarn::audit::SummaryBreak> {
  using T = quarn::audit::SummaryBreak;
  static constexpr auto def =
      json::record<T>("ChainSummaryBreak", json::field("at_sequence", &T::at_sequence),
                      json::field("reason", &T::reason), json::field("tenant_id", &T::tenant_id));
};

template <>
struct quarn::json::Describe<quarn::audit::AllChainsSummary> {
  using T = quarn::audit::AllChainsSummary;
  static constexpr auto def =
      json::record<T>("AllChainsSummary", json::field("all_ok", &T::all_ok), json::field("breaks", &T::breaks),
                      json::field("tenants_checked", &T::tenants_checked),
                      json::field("total_entries_walked", &T::total_entries_walked));
};

// Written by chain.cpp, read by nothing here.
template <>
struct quarn::json::WrittenOnly<quarn::audit::shapes::AuditListPage> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::audit::ChainBreak> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::audit::shapes::ChainOutcome> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::audit::shapes::ChainVerification> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::audit::SummaryBreak> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::audit::AllChainsSummary> : std::true_type {};
