// The pages of the attestation and revocation listings, declared for json/describe.hpp so the
// method reference can say what each text holds. Their writers work by hand (the bytes are fixed),
// so these declarations only describe; the tests hold them to real pages on both backends. Only
// the shape declarations beside the methods include this header.
#pragma once

#include "federation/directory/attestations/pages/pages.hpp"
#include "federation/directory/revocations/revocations.hpp"
#include "federation/records/attestation.hpp"
#include "federation/records/revocation.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"

template <>
struct quarn::json::Describe<quarn::federation::AttestationListPage> {
  using T = quarn::federation::AttestationListPage;
  static constexpr auto def = json::record<T>("AttestationListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor, json::kWriteNull));
};
template <>
struct quarn::json::WrittenOnly<quarn::federation::AttestationListPage> : std::true_type {};

template <>
struct quarn::json::Describe<quarn::federation::RevocationPage> {
  using T = quarn::federation::RevocationPage;
  static constexpr auto def = json::record<T>("RevocationListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor, json::kWriteNull));
};
template <>
struct quarn::json::WrittenOnly<quarn::federation::RevocationPage> : std::true_type {};
