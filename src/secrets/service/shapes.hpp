// The payload of secrets_store_detected_secret, declared for json/describe.hpp so the method
// reference can say what it holds. records.cpp reads it by hand (its messages never quote a value),
// so this declaration only describes; its member names are the list the reader uses, and a test
// hands the method every described member. Only the shape declarations beside the methods include this header.
#pragma once

#include "json/describe.hpp"
#include "json/record.hpp"
#include "secrets/service/records.hpp"

// The first five required; an array holds five to nine values in this order; others skipped.
template <>
struct quarn::json::Describe<quarn::secrets::DetectedSecret> {
  using T = quarn::secrets::DetectedSecret;
  static constexpr const auto& n = quarn::secrets::kDetectedSecretMembers;
  static constexpr auto def = json::record<T>(
      "DetectedSecret", json::field(n[0], &T::secret_uuid), json::field(n[1], &T::value),
      json::field(n[2], &T::description), json::field(n[3], &T::sensitivity), json::field(n[4], &T::detected_pattern),
      json::field(n[5], &T::context_hint), json::field(n[6], &T::source_message_id),
      json::field(n[7], &T::auto_decapsulate_for_actions, json::kDefault),
      json::field(n[8], &T::manual_access_only, json::kDefault));
};
