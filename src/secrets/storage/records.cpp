/*
 * Writes the storage's results as JSON text and checks or converts the text that comes in. Each
 * encoder appends to one string through the helpers `key`, `opt_string` and `time_value`, so the
 * order of the calls is the order of the members and a comma comes from `key`, not from the value
 * before it. Operation words go both ways through one table. The filter is read by the JSON reader
 * instead, and the two refusal checks return an error without changing the text.
 */
#include "secrets/storage/records.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"
#include "store/common/key_text.hpp"
#include "util/fmt.hpp"

namespace json = quarn::json;

namespace quarn::secrets {
namespace {

// Indexed by the numeric value of AccessOperation, so the words must stay in the enum's order:
// Recall is 2 and finds "recall". A new enumerator needs its word here and a higher bound in the
// loop of `parse_access_operation`.
constexpr std::string_view kOperations[] = {"store",   "retrieve", "recall",    "forget",
                                            "encrypt", "decrypt",  "reencrypt", "rotate"};

// Keeps absent and empty apart: no value gives null, an empty string gives a quoted empty string.
void opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v) json::write_string(out, *v);
  else out.append("null");
}
// The quotes are added here because the time is appended bare. A plain Timestamp such as
// `created_at` converts to a filled optional, so it does not come out as null.
void time_value(std::string& out, const std::optional<Timestamp>& t) {
  if (!t) {
    out.append("null");
    return;
  }
  out.push_back('"');
  json::append_rfc3339(out, *t);
  out.push_back('"');
}
// Writes the comma that separates this member from the one before, so exactly the first member of
// an object passes `first`; a second one without it would run into its neighbour. The name is not
// escaped and must be a plain literal.
void key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

}  // namespace

// Precondition: `op` is one of the eight enumerators, since the index is not checked.
std::string_view access_operation_text(AccessOperation op) { return kOperations[static_cast<int>(op)]; }

// The position of the match becomes the enum value: "rotate" matches at 7, which is Rotate. Empty
// or unknown text falls through to the failure.
Result<AccessOperation, SecretsError> parse_access_operation(std::string_view text) {
  for (int i = 0; i < 8; ++i) {
    if (kOperations[i] == text) return static_cast<AccessOperation>(i);
  }
  return fail(SecretsError::backend(fmt::fill("unknown access_log.operation: {}", text)));
}

// Works on its own copy, so a caller that passes an lvalue keeps its record unchanged.
AccessLogRecord access_log_with_purpose(AccessLogRecord record, std::string purpose) {
  record.purpose = std::move(purpose);
  return record;
}

// No entries give an empty array, not null.
std::string encode_access_log(const std::vector<AccessLogEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (i) out.push_back(',');
    out.push_back('{');
    key(out, "log_id", true);
    out.append(std::to_string(e.log_id));
    key(out, "secret_uuid");
    opt_string(out, e.secret_uuid);
    key(out, "accessor");
    json::write_string(out, e.accessor);
    key(out, "operation");
    json::write_string(out, access_operation_text(e.operation));
    key(out, "action_type");
    opt_string(out, e.action_type);
    key(out, "purpose");
    opt_string(out, e.purpose);
    key(out, "success");
    out.append(e.success ? "true" : "false");
    key(out, "error");
    opt_string(out, e.error);
    key(out, "trace_id");
    opt_string(out, e.trace_id);
    key(out, "thought_id");
    opt_string(out, e.thought_id);
    key(out, "created_at");
    time_value(out, e.created_at);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

std::string encode_secret_references(const std::vector<SecretReference>& refs) {
  std::string out = "[";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto& r = refs[i];
    if (i) out.push_back(',');
    out.push_back('{');
    key(out, "uuid", true);
    json::write_string(out, r.uuid);
    key(out, "description");
    json::write_string(out, r.description);
    key(out, "context_hint");
    opt_string(out, r.context_hint);
    key(out, "sensitivity");
    json::write_string(out, sensitivity_text(r.sensitivity));
    key(out, "detected_pattern");
    json::write_string(out, r.detected_pattern);
    // Written as an array even when there are no actions, unlike the optional members, which
    // become null.
    key(out, "auto_decapsulate_actions");
    out.push_back('[');
    for (std::size_t k = 0; k < r.auto_decapsulate_actions.size(); ++k) {
      if (k) out.push_back(',');
      json::write_string(out, r.auto_decapsulate_actions[k]);
    }
    out.push_back(']');
    key(out, "created_at");
    time_value(out, r.created_at);
    key(out, "last_accessed");
    time_value(out, r.last_accessed);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// All three members are written whatever `found` says; nothing here ties `value` or `error` to it.
std::string encode_recall_result(const SecretRecallResult& r) {
  std::string out = "{";
  key(out, "found", true);
  out.append(r.found ? "true" : "false");
  key(out, "value");
  opt_string(out, r.value);
  key(out, "error");
  opt_string(out, r.error);
  out.push_back('}');
  return out;
}

std::string encode_service_stats(const SecretsServiceStats& s) {
  std::string out = "{";
  key(out, "total_secrets", true);
  out.append(std::to_string(s.total_secrets));
  key(out, "active_filters");
  out.append(std::to_string(s.active_filters));
  key(out, "filter_matches_today");
  out.append(std::to_string(s.filter_matches_today));
  key(out, "last_filter_update");
  time_value(out, s.last_filter_update);
  key(out, "encryption_enabled");
  out.append(s.encryption_enabled ? "true" : "false");
  key(out, "hardware_key_active");
  out.append(s.hardware_key_active ? "true" : "false");
  key(out, "last_rotation");
  time_value(out, s.last_rotation);
  key(out, "rotation_count");
  out.append(std::to_string(s.rotation_count));
  out.push_back('}');
  return out;
}

// What is accepted follows from the Describe declaration of SecretsListFilter in the header, so a
// new condition is added there.
Result<SecretsListFilter, std::string> decode_list_filter(std::string_view json_text) {
  auto f = json::decode<SecretsListFilter>(json_text);
  if (!f) return fail(f.error().message());
  return std::move(*f);
}

// The search covers the view's whole length, so a NUL in the middle is found too. The message
// names the field and leaves out its text.
Result<void, SecretsError> refuse_nul(std::string_view name, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return fail(SecretsError::invalid_argument(fmt::fill("{} contains U+0000", name)));
  }
  return {};
}

Result<void, SecretsError> refuse_key_text(std::string_view name, std::string_view text) {
  // Checked before the length, so a text that breaks both rules is reported for its U+0000.
  if (auto r = refuse_nul(name, text); !r) return r;
  if (auto too_long = store::key_text_too_long(name, text)) return fail(SecretsError::invalid_argument(*too_long));
  return {};
}

}  // namespace quarn::secrets
