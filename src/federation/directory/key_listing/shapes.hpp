// The federation key listing's JSON, declared for json/describe.hpp so the method reference can
// say what each text holds. The readers and the page writer of key_listing.cpp work by hand (their
// error texts and output bytes are fixed), so these declarations only describe; the filter and the
// cursor take their member names from the lists their readers use, and the tests hold the page's
// description to real pages on both backends. Only the shape declarations beside the methods include this header.
#pragma once

#include "federation/directory/key_listing/key_listing.hpp"
#include "federation/records/key_record.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "json/time.hpp"

// An object (no array form) whose members may each be absent or null; others are ignored.
template <>
struct quarn::json::Describe<quarn::federation::FederationKeyFilter> {
  using T = quarn::federation::FederationKeyFilter;
  static constexpr const auto& n = quarn::federation::kFederationKeyFilterMembers;
  static constexpr auto def = json::record<T>("FederationKeyFilter", json::field(n[0], &T::agent_id_hash),
                                              json::field(n[1], &T::algorithm), json::field(n[2], &T::revoked),
                                              json::field(n[3], &T::pqc_completed), json::field(n[4], &T::cohort_scope))
                                  .object_only();
};

// An object with all three members (others ignored); the page writes it so.
template <>
struct quarn::json::Describe<quarn::federation::FederationKeyCursor> {
  using T = quarn::federation::FederationKeyCursor;
  static constexpr const auto& n = quarn::federation::kFederationKeyCursorMembers;
  static constexpr auto def =
      json::record<T>("FederationKeyCursor", json::field(n[0], &T::version), json::field(n[1], &T::last_valid_from),
                      json::field(n[2], &T::last_key_id))
          .object_only();
};

template <>
struct quarn::json::Describe<quarn::federation::FederationKeyListPage> {
  using T = quarn::federation::FederationKeyListPage;
  static constexpr auto def = json::record<T>("FederationKeyListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor, json::kWriteNull));
};
template <>
struct quarn::json::WrittenOnly<quarn::federation::FederationKeyListPage> : std::true_type {};
