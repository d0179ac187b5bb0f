// The provenance chain's and the rooting verdict's JSON, declared for json/describe.hpp so the
// method reference can say what each text holds. rooting.cpp writes both by hand (their bytes are
// fixed), so these declarations only describe; the tests hold them to real answers on both
// backends. Only the shape declarations beside the methods include this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "federation/rooting/rooting.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"

namespace quarn::federation::rooting::shapes {

// A rejection is written flat: its reason, then the members of the reason's own record (none of
// them present for every reason), in this order.
struct Reason {};
struct RootingRejected {
  Reason reason;
  std::optional<std::string> key_id, claimed_pubkey_ed25519_base64, directory_pubkey_ed25519_base64,
      missing_parent_key_id, signed_by_key_id, detail, identity_type;
  std::optional<std::uint64_t> max_depth;
};
struct RootingVerdict {
  std::variant<RootingConfirmed, RootingRejected> v;
};

// Every reason's word, in the order of the rejection's alternatives.
template <std::size_t... I>
std::array<std::string_view, sizeof...(I)> reason_words(std::index_sequence<I...>) {
  using V = decltype(RootingRejection::v);
  return {RootingRejection{V(std::in_place_index<I>)}.reason()...};
}

}  // namespace quarn::federation::rooting::shapes

template <>
struct quarn::json::TypeWording<quarn::federation::rooting::shapes::Reason> {
  static std::string text(ShapeSet&) {
    using V = decltype(quarn::federation::rooting::RootingRejection::v);
    const auto words =
        quarn::federation::rooting::shapes::reason_words(std::make_index_sequence<std::variant_size_v<V>>());
    return quarn::json::vocabulary_wording(std::size_t{0}, words.size() - 1, [&](std::size_t i) { return words[i]; });
  }
};

template <>
struct quarn::json::Describe<quarn::federation::rooting::ProvenanceLink> {
  using T = quarn::federation::rooting::ProvenanceLink;
  static constexpr auto def = json::record<T>(
      "ProvenanceLink", json::field("key_id", &T::key_id),
      json::field("pubkey_ed25519_base64", &T::pubkey_ed25519_base64),
      json::field("pubkey_ml_dsa_65_base64", &T::pubkey_ml_dsa_65_base64),
      json::field("identity_type", &T::identity_type), json::field("identity_ref", &T::identity_ref),
      json::field("original_content_hash", &T::original_content_hash),
      json::field("scrub_signature_classical", &T::scrub_signature_classical),
      json::field("scrub_signature_pqc", &T::scrub_signature_pqc), json::field("scrub_key_id", &T::scrub_key_id),
      json::field("scrub_timestamp", &T::scrub_timestamp), json::field("is_self_signed", &T::is_self_signed));
};

template <>
struct quarn::json::Describe<quarn::federation::rooting::ProvenanceChain> {
  using T = quarn::federation::rooting::ProvenanceChain;
  static constexpr auto def =
      json::record<T>("ProvenanceChain", json::field("key_id", &T::key_id), json::field("chain", &T::chain),
                      json::field("terminates_at_steward_bootstrap", &T::terminates_at_steward_bootstrap));
};

template <>
struct quarn::json::Describe<quarn::federation::rooting::RootingConfirmed> {
  using T = quarn::federation::rooting::RootingConfirmed;
  static constexpr auto def = json::record<T>("RootingConfirmed", json::field("chain", &T::chain));
};

template <>
struct quarn::json::Describe<quarn::federation::rooting::shapes::RootingRejected> {
  using T = quarn::federation::rooting::shapes::RootingRejected;
  static constexpr auto def =
      json::record<T>("RootingRejected", json::field("reason", &T::reason), json::field("key_id", &T::key_id),
                      json::field("claimed_pubkey_ed25519_base64", &T::claimed_pubkey_ed25519_base64),
                      json::field("directory_pubkey_ed25519_base64", &T::directory_pubkey_ed25519_base64),
                      json::field("missing_parent_key_id", &T::missing_parent_key_id),
                      json::field("signed_by_key_id", &T::signed_by_key_id), json::field("detail", &T::detail),
                      json::field("identity_type", &T::identity_type), json::field("max_depth", &T::max_depth));
};

template <>
struct quarn::json::Describe<quarn::federation::rooting::shapes::RootingVerdict> {
  using T = quarn::federation::rooting::shapes::RootingVerdict;
  static constexpr auto def = json::internally_tagged<T>(
      "RootingVerdict", "verdict", &T::v,
      json::struct_variant<quarn::federation::rooting::RootingConfirmed>("confirmed", "RootingConfirmed"),
      json::struct_variant<quarn::federation::rooting::shapes::RootingRejected>("rejected", "RootingRejected"));
};

// Written by rooting.cpp, read by nothing here.
template <>
struct quarn::json::WrittenOnly<quarn::federation::rooting::ProvenanceLink> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::federation::rooting::ProvenanceChain> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::federation::rooting::RootingConfirmed> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::federation::rooting::shapes::RootingRejected> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::federation::rooting::shapes::RootingVerdict> : std::true_type {};
