// The JSON answers of the secret store's reads, declared for json/describe.hpp so the method
// reference can say what each text holds. records.cpp writes them by hand (their bytes are fixed),
// so these declarations only describe: every member is written, an empty optional as null. The
// tests hold them to real answers on both backends. Only the shape declarations beside the methods include this header.
#pragma once

#include "json/describe.hpp"
#include "json/record.hpp"
#include "secrets/storage/records.hpp"

template <>
struct quarn::json::TypeWording<quarn::secrets::AccessOperation> {
  static std::string text(ShapeSet&) {
    using quarn::secrets::AccessOperation;
    return quarn::json::vocabulary_wording(AccessOperation::Store, AccessOperation::Rotate,
                                           quarn::secrets::access_operation_text);
  }
};

template <>
struct quarn::json::Describe<quarn::secrets::AccessLogEntry> {
  using T = quarn::secrets::AccessLogEntry;
  static constexpr unsigned w = json::kWriteNull;
  static constexpr auto def = json::record<T>(
      "AccessLogEntry", json::field("log_id", &T::log_id), json::field("secret_uuid", &T::secret_uuid, w),
      json::field("accessor", &T::accessor), json::field("operation", &T::operation),
      json::field("action_type", &T::action_type, w), json::field("purpose", &T::purpose, w),
      json::field("success", &T::success), json::field("error", &T::error, w), json::field("trace_id", &T::trace_id, w),
      json::field("thought_id", &T::thought_id, w), json::field("created_at", &T::created_at));
};

template <>
struct quarn::json::Describe<quarn::secrets::SecretReference> {
  using T = quarn::secrets::SecretReference;
  static constexpr unsigned w = json::kWriteNull;
  static constexpr auto def =
      json::record<T>("SecretReference", json::field("uuid", &T::uuid), json::field("description", &T::description),
                      json::field("context_hint", &T::context_hint, w), json::field("sensitivity", &T::sensitivity),
                      json::field("detected_pattern", &T::detected_pattern),
                      json::field("auto_decapsulate_actions", &T::auto_decapsulate_actions),
                      json::field("created_at", &T::created_at), json::field("last_accessed", &T::last_accessed, w));
};

template <>
struct quarn::json::Describe<quarn::secrets::SecretRecallResult> {
  using T = quarn::secrets::SecretRecallResult;
  static constexpr unsigned w = json::kWriteNull;
  static constexpr auto def = json::record<T>("SecretRecallResult", json::field("found", &T::found),
                                              json::field("value", &T::value, w), json::field("error", &T::error, w));
};

template <>
struct quarn::json::Describe<quarn::secrets::SecretsServiceStats> {
  using T = quarn::secrets::SecretsServiceStats;
  static constexpr unsigned w = json::kWriteNull;
  static constexpr auto def = json::record<T>(
      "SecretsServiceStats", json::field("total_secrets", &T::total_secrets),
      json::field("active_filters", &T::active_filters), json::field("filter_matches_today", &T::filter_matches_today),
      json::field("last_filter_update", &T::last_filter_update, w),
      json::field("encryption_enabled", &T::encryption_enabled),
      json::field("hardware_key_active", &T::hardware_key_active), json::field("last_rotation", &T::last_rotation, w),
      json::field("rotation_count", &T::rotation_count));
};

// Written by records.cpp, read by nothing here.
template <>
struct quarn::json::WrittenOnly<quarn::secrets::AccessLogEntry> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::secrets::SecretReference> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::secrets::SecretRecallResult> : std::true_type {};
template <>
struct quarn::json::WrittenOnly<quarn::secrets::SecretsServiceStats> : std::true_type {};
