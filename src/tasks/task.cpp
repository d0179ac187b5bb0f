/*
 * Checks a task before storage and turns tasks and the store's answers into JSON text. The
 * functions here keep no state and touch no database: they work on the task they are given and
 * answer a result, a view or a new text. JSON is produced by two routes. The task, page and upsert
 * writers go through the record descriptions in declaration order, while the claim answer goes
 * through a dynamic value built member by member.
 */
#include "tasks/task.hpp"

#include <utility>

#include "json/writer.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"

namespace quarn::tasks {
namespace {

using errors::TableStoreError;
namespace domain = errors::domain;

TableStoreError invalid(std::string message) { return TableStoreError::invalid_argument(domain::kTasks, std::move(message)); }

// An absent optional passes; the two overloads let validate_task treat optional texts and optional
// JSON values alike.
bool opt_has_nul(const std::optional<std::string>& s) { return s && text_contains_nul(*s); }
bool opt_has_nul(const std::optional<json::Value>& v) { return v && json_contains_nul(*v); }

json::Value time_value(json::Timestamp t) { return json::Value(json::format_rfc3339(t)); }

}  // namespace

std::string_view as_sql_str(TaskStatus s) { return json::wire_name(s); }

// Reads the same Describe<TaskStatus> words that as_sql_str writes. kTaskRow decodes the status
// column through this function, so rows stored under a word that is later renamed there would no
// longer parse.
std::optional<TaskStatus> parse_status(std::string_view text) { return json::from_wire_name<TaskStatus>(text); }

Result<void, TableStoreError> validate_task(const Task& t) {
  if (t.task_id.empty()) return fail(invalid("task_id required"));
  if (t.channel_id.empty()) return fail(invalid("channel_id required"));
  if (t.description.empty()) return fail(invalid("description required"));
  if (t.agent_occurrence_id.empty()) return fail(invalid("agent_occurrence_id required"));
  if (t.retry_count < 0) return fail(invalid(fmt::fill("retry_count must be >= 0, got {}", t.retry_count)));
  // PostgreSQL text and jsonb cannot hold U+0000 and a bound text would be cut there; both
  // backends refuse it alike, before any storage work.
  if (text_contains_nul(t.task_id) || text_contains_nul(t.channel_id) || text_contains_nul(t.description) ||
      text_contains_nul(t.agent_occurrence_id) || opt_has_nul(t.parent_task_id) || opt_has_nul(t.signed_by) ||
      opt_has_nul(t.signature) || opt_has_nul(t.updated_info_content) || opt_has_nul(t.context) ||
      opt_has_nul(t.outcome) || opt_has_nul(t.images)) {
    return fail(invalid("task contains U+0000"));
  }
  // The ids the task's indexes hold.
  for (const auto& too_long :
       {store::key_text_too_long({{"task_id", t.task_id},
                                  {"channel_id", t.channel_id},
                                  {"agent_occurrence_id", t.agent_occurrence_id}}),
        store::key_text_too_long("parent_task_id", t.parent_task_id)}) {
    // Both checks have run before the loop starts; their order only decides which message is
    // answered, the required ids before the parent.
    if (too_long) return fail(invalid(*too_long));
  }
  // The context's correlation value, which the unique index of an occurrence's correlations holds
  // whatever its JSON type: a text by its bytes, any other value by its compact JSON text.
  if (t.context && t.context->is_object()) {
    // An absent or null correlation_id skips the length check.
    if (const json::Value* v = t.context->get("correlation_id"); v != nullptr && !v->is_null()) {
      const auto text = v->as_string();
      // Owns the compact text that the view below points to, so it must outlive the check: the
      // number 42 is measured as the two bytes "42".
      const std::string other = text ? std::string() : json::to_text(*v);
      if (auto too_long = store::key_text_too_long("correlation_id", text ? *text : std::string_view(other))) {
        return fail(invalid(*too_long));
      }
    }
  }
  return {};
}

std::optional<std::string_view> task_correlation_id(const Task& t) {
  if (!t.context || !t.context->is_object()) return std::nullopt;
  const json::Value* v = t.context->get("correlation_id");
  if (v == nullptr) return std::nullopt;
  auto id = v->as_string();
  // A number or an empty string gives no id here, although validate_task still measures its
  // length.
  if (!id || id->empty()) return std::nullopt;
  return id;
}

// Works on its own copy, so the caller's task keeps its full precision: 123456789 nanoseconds
// become 123456000 in the answer.
Task truncated_to_micros(Task t) {
  t.created_at = t.created_at.truncated_to_micros();
  t.updated_at = t.updated_at.truncated_to_micros();
  if (t.signed_at) t.signed_at = t.signed_at->truncated_to_micros();
  return t;
}

std::string task_to_json(const Task& t) {
  std::string out;
  out.reserve(256);
  json::encode_into(out, t);
  return out;
}

std::string task_list_page_to_json(const TaskListPage& page) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, page);
  return out;
}

std::string task_upsert_outcome_to_json(const TaskUpsertOutcome& o) {
  std::string out;
  out.reserve(256);
  // The prefix leaves the outer object open; the encoded task and the closing brace complete it.
  out.append(o.kind == UpsertKind::Stored ? R"({"outcome":"stored","task":)" : R"({"outcome":"already_exists","task":)");
  json::encode_into(out, o.task);
  out.push_back('}');
  return out;
}

std::string task_claim_result_json(const TaskClaim& claim) {
  return claim_result_json(claim.outcome, "task", task_to_value(claim.task));
}

// Names are repeated by hand here, so a member added to Task needs a line here as well as in
// Describe<Task>.
json::Value task_to_value(const Task& t) {
  json::Object o;
  auto put = [&](const char* k, json::Value v) { o.insert_or_assign(k, std::move(v)); };
  auto put_opt_text = [&](const char* k, const std::optional<std::string>& v) {
    if (v) put(k, json::Value(*v));
  };
  auto put_opt_json = [&](const char* k, const std::optional<json::Value>& v) {
    // Tests only whether the optional is set: an absent value is left out, but a set one holding
    // JSON null is written as null.
    if (v) put(k, *v);
  };
  // These calls stand in bytewise name order, so "signature" precedes "signed_at"; a new member
  // belongs at its sorted place.
  put("agent_occurrence_id", json::Value(t.agent_occurrence_id));
  put("channel_id", json::Value(t.channel_id));
  put_opt_json("context", t.context);
  put("created_at", time_value(t.created_at));
  put("description", json::Value(t.description));
  put_opt_json("images", t.images);
  put_opt_json("outcome", t.outcome);
  put_opt_text("parent_task_id", t.parent_task_id);
  put("priority", json::Value(t.priority));
  put("retry_count", json::Value(t.retry_count));
  put_opt_text("signature", t.signature);
  if (t.signed_at) put("signed_at", time_value(*t.signed_at));
  put_opt_text("signed_by", t.signed_by);
  put("status", json::Value(as_sql_str(t.status)));
  put("task_id", json::Value(t.task_id));
  put("updated_at", time_value(t.updated_at));
  put("updated_info_available", json::Value(t.updated_info_available));
  put_opt_text("updated_info_content", t.updated_info_content);
  return json::Value(std::move(o));
}

}  // namespace quarn::tasks
