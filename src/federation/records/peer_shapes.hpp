// The blackhole rule's JSON, declared for json/describe.hpp so the method reference can say what
// the listing holds. write_blackhole_record writes it by hand (its bytes are fixed, and they are
// hashed), so this declaration only describes; a test holds it to real listings on both backends.
// Only the shape declarations beside the methods include this header.
#pragma once

#include "federation/records/peer.hpp"
#include "json/base64_bytes.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"
#include "json/time.hpp"

namespace quarn::federation::shapes {

// A rule as written: its identity hash in Base64, an absent until or reason left out.
struct BlackholeRecord : federation::BlackholeRecord {
  json::Base64Bytes identity_hash_base64;
};

}  // namespace quarn::federation::shapes

template <>
struct quarn::json::Describe<quarn::federation::shapes::BlackholeRecord> {
  using B = quarn::federation::BlackholeRecord;
  using T = quarn::federation::shapes::BlackholeRecord;
  static constexpr auto def = json::record<T>("BlackholeRecord", json::field("identity_hash", &T::identity_hash_base64),
                                              json::field("until", &B::until), json::field("reason", &B::reason),
                                              json::field("added_at", &B::added_at), json::field("hits", &B::hits),
                                              json::field("dizoziz_row_hash", &B::dizoziz_row_hash));
};
template <>
struct quarn::json::WrittenOnly<quarn::federation::shapes::BlackholeRecord> : std::true_type {};
