// The JSON form of a partner record with its steward signatures and threshold: how the directory
// capsule reads and writes the listing's rows, and what signed_partner_records_to_json writes
// member for member, so the method reference describes the listing from this one declaration.
#pragma once

#include "federation/directory/types.hpp"
#include "federation/records/family.hpp"
#include "federation/records/organization.hpp"
#include "json/record.hpp"

template <>
struct quarn::json::Describe<quarn::federation::SignedPartnerRecord> {
  using T = quarn::federation::SignedPartnerRecord;
  static constexpr auto def = json::record<T>(
      "SignedPartnerRecord", json::field("partner_record", &T::partner_record),
      json::field("steward_signatures", &T::steward_signatures), json::field("threshold", &T::threshold));
};
