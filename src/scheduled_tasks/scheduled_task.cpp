#include "scheduled_tasks/scheduled_task.hpp"

#include <array>
#include <utility>

#include "json/writer.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"

namespace quarn::scheduled_tasks {
namespace {

using errors::TableStoreError;

TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(errors::domain::kScheduledTasks, std::move(message));
}

constexpr std::array<std::pair<std::string_view, ScheduledTaskStatus>, 4> kWords = {{
    {"PENDING", ScheduledTaskStatus::Pending},
    {"ACTIVE", ScheduledTaskStatus::Active},
    {"COMPLETE", ScheduledTaskStatus::Complete},
    {"FAILED", ScheduledTaskStatus::Failed},
}};

bool opt_has_nul(const std::optional<std::string>& s) { return s && text_contains_nul(s.value()); }

}  // namespace

std::string_view table_word(ScheduledTaskStatus s) { return kWords[static_cast<std::size_t>(s)].first; }

std::optional<ScheduledTaskStatus> from_table_word(std::string_view text) {
  for (const auto& [word, status] : kWords) {
    if (word == text) return status;
  }
  return std::nullopt;
}

std::optional<ScheduledTaskStatus> parse_status_any_case(std::string_view text) {
  // The four words are ASCII, so a text upper-cases to one of them only through ASCII letters and
  // the non-ASCII letters whose full upper case is ASCII: U+0131 (dotless i) gives I and U+017F
  // (long s) gives S. Those are folded here; any other non-ASCII character matches no word.
  std::string upper;
  upper.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
      ++i;
    } else if (text.substr(i, 2) == "\xC4\xB1") {
      upper.push_back('I');
      i += 2;
    } else if (text.substr(i, 2) == "\xC5\xBF") {
      upper.push_back('S');
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return from_table_word(upper);
}

Result<void, TableStoreError> validate_scheduled_task(const ScheduledTask& t) {
  if (t.id.empty()) return fail(invalid("id required"));
  if (t.name.empty()) return fail(invalid("name required"));
  if (t.goal_description.empty()) return fail(invalid("goal_description required"));
  if (t.trigger_prompt.empty()) return fail(invalid("trigger_prompt required"));
  if (t.origin_thought_id.empty()) return fail(invalid("origin_thought_id required"));
  if (t.agent_occurrence_id.empty()) return fail(invalid("agent_occurrence_id required"));
  if (t.deferral_count < 0) return fail(invalid("deferral_count must be >= 0"));
  // PostgreSQL text and json cannot hold U+0000 and a bound text would be cut there; both
  // backends refuse it alike, before any storage work.
  if (text_contains_nul(t.id) || text_contains_nul(t.name) || text_contains_nul(t.goal_description) ||
      text_contains_nul(t.trigger_prompt) || text_contains_nul(t.origin_thought_id) ||
      text_contains_nul(t.agent_occurrence_id) || opt_has_nul(t.schedule_cron) || opt_has_nul(t.created_by_agent) ||
      (t.deferral_history && json_contains_nul(*t.deferral_history))) {
    return fail(invalid("scheduled task contains U+0000"));
  }
  // The ids the task's indexes hold.
  if (auto too_long = store::key_text_too_long({{"id", t.id},
                                                {"origin_thought_id", t.origin_thought_id},
                                                {"agent_occurrence_id", t.agent_occurrence_id}})) {
    return fail(invalid(std::move(*too_long)));
  }
  return {};
}

ScheduledTask truncated_to_micros(ScheduledTask t) {
  auto cut = [](std::optional<json::Timestamp>& v) {
    if (v) v = v->truncated_to_micros();
  };
  t.created_at = t.created_at.truncated_to_micros();
  cut(t.defer_until);
  cut(t.last_triggered_at);
  cut(t.next_trigger_at);
  return t;
}

std::string scheduled_task_list_to_json(const std::vector<ScheduledTask>& tasks) {
  std::string out;
  out.reserve(128);
  json::encode_into(out, tasks);
  return out;
}

}  // namespace quarn::scheduled_tasks
