// Records of the secrets storage: the access-log vocabulary and rows, the listing filter, and the
// JSON results of the storage methods. Every result is written compactly with its members in
// declaration order, absent values as null, times as RFC 3339 UTC ending in "Z".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/secrets.hpp"
#include "json/record.hpp"
#include "secrets/core/cipher.hpp"
#include "secrets/core/time_text.hpp"
#include "secrets/core/uuid_text.hpp"
#include "util/result.hpp"

namespace quarn::secrets {

// The operation of an access-log row, stored as its lower-case word.
enum class AccessOperation : std::uint8_t { Store, Retrieve, Recall, Forget, Encrypt, Decrypt, Reencrypt, Rotate };
std::string_view access_operation_text(AccessOperation op);
// Exact, case-sensitive. Failure: Backend "unknown access_log.operation: {}".
Result<AccessOperation, SecretsError> parse_access_operation(std::string_view text);

// What an operation hands to the access-log writer (beside `success` and `error`).
struct AccessLogRecord {
  std::optional<Uuid> secret_uuid;
  std::string accessor;
  AccessOperation operation = AccessOperation::Store;
  std::optional<std::string> action_type;
  std::optional<std::string> purpose;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
};
// The record with its purpose set (an earlier purpose is dropped).
AccessLogRecord access_log_with_purpose(AccessLogRecord record, std::string purpose);

// An access-log row as read back.
struct AccessLogEntry {
  std::int64_t log_id = 0;
  std::optional<std::string> secret_uuid;
  std::string accessor;
  AccessOperation operation = AccessOperation::Store;
  std::optional<std::string> action_type;
  std::optional<std::string> purpose;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
  Timestamp created_at;
};
std::string encode_access_log(const std::vector<AccessLogEntry>& entries);

// Metadata of one stored secret (never its value).
struct SecretReference {
  std::string uuid;
  std::string description;
  std::optional<std::string> context_hint;
  Sensitivity sensitivity = Sensitivity::Medium;
  std::string detected_pattern;
  std::vector<std::string> auto_decapsulate_actions;
  Timestamp created_at;
  std::optional<Timestamp> last_accessed;
};
std::string encode_secret_references(const std::vector<SecretReference>& refs);

struct SecretRecallResult {
  bool found = false;
  std::optional<std::string> value;
  std::optional<std::string> error;
};
std::string encode_recall_result(const SecretRecallResult& r);

struct SecretsServiceStats {
  std::uint64_t total_secrets = 0;
  std::uint64_t active_filters = 0;
  std::uint64_t filter_matches_today = 0;
  std::optional<Timestamp> last_filter_update;
  bool encryption_enabled = false;
  bool hardware_key_active = false;
  std::optional<Timestamp> last_rotation;
  std::uint64_t rotation_count = 0;
};
std::string encode_service_stats(const SecretsServiceStats& s);

// The conditions of a listing; an absent member leaves its column free.
struct SecretsListFilter {
  std::optional<Sensitivity> sensitivity;
  std::optional<std::string> pattern;
  std::optional<std::string> source_message_id;
  std::optional<Timestamp> created_after;   // created_at >= this
  std::optional<Timestamp> created_before;  // created_at < this
};
// The JSON reader's message (with its position) on failure; the caller wraps it in
// "SecretsListFilter JSON decode: {}".
Result<SecretsListFilter, std::string> decode_list_filter(std::string_view json_text);

// The listing's row bound: min(limit, 10000).
inline constexpr std::uint64_t kMaxListRows = 10000;
inline std::int64_t effective_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(limit < kMaxListRows ? limit : kMaxListRows);
}

// The sealed columns of one stored secret.
struct SealedRow {
  Uuid uuid;
  Bytes encrypted_value;
  std::string key_ref;
  Bytes salt;
  Bytes nonce;
};

// One access-log row waiting to be written: the record, its success flag and error text.
struct PendingAccess {
  AccessLogRecord record;
  bool success = true;
  std::optional<std::string> error;
};

// InvalidArgument "{name} contains U+0000" when `text` holds one: text columns cannot keep it, and
// a statement would act on the text cut at it.
Result<void, SecretsError> refuse_nul(std::string_view name, std::string_view text);

// refuse_nul for a text an index keeps (the access log's accessor, a secret's detected pattern and
// source message), and InvalidArgument "{name} is longer than 512 bytes (got N)" past the one limit
// of key texts (store/common/key_text.hpp): PostgreSQL cannot index a longer one, and the access
// log's writer, whose failure is not reported, would then drop the row on that backend alone.
Result<void, SecretsError> refuse_key_text(std::string_view name, std::string_view text);

}  // namespace quarn::secrets

// The sensitivity words as JSON: exact, case-sensitive ("SensitivityLevel").
template <>
struct quarn::json::Describe<quarn::secrets::Sensitivity> {
  using S = quarn::secrets::Sensitivity;
  static constexpr auto def = quarn::json::string_enum<S>(
      "SensitivityLevel", quarn::json::wire("low", S::Low), quarn::json::wire("medium", S::Medium),
      quarn::json::wire("high", S::High), quarn::json::wire("critical", S::Critical));
};

// The declaration the listing's filter is read by (decode_list_filter).
template <>
struct quarn::json::Describe<quarn::secrets::SecretsListFilter> {
  using F = quarn::secrets::SecretsListFilter;
  // The positional form holds all five values (null for an absent one).
  static constexpr unsigned kPos = json::kInEveryArray;
  static constexpr auto def = json::record<F>(
      "SecretsListFilter", json::field("sensitivity", &F::sensitivity, kPos), json::field("pattern", &F::pattern, kPos),
      json::field("source_message_id", &F::source_message_id, kPos),
      json::field("created_after", &F::created_after, kPos), json::field("created_before", &F::created_before, kPos));
};
