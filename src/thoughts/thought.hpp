// The thought record: one step of an agent's reasoning under a source task, forming a tree
// through parent_thought_id; its status vocabulary, and the listing's filter, cursor and page.
// Every form is read strictly (unknown members skipped, a repeated member refused) and written
// compactly in declaration order, absent optionals left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/table_store.hpp"
#include "json/record.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "store/common/row_columns.hpp"
#include "util/result.hpp"

namespace quarn::thoughts {

enum class ThoughtStatus : std::uint8_t { Pending, Processing, Completed, Failed, Deferred };

std::string_view thought_status_text(ThoughtStatus s);
// The whole text, byte for byte; other letter case or blanks give none.
std::optional<ThoughtStatus> parse_thought_status(std::string_view text);

struct Thought {
  std::string thought_id;
  std::string source_task_id;
  std::optional<std::string> channel_id;
  std::string thought_type = "standard";
  ThoughtStatus status = ThoughtStatus::Pending;
  json::Timestamp created_at;
  json::Timestamp updated_at;
  std::int32_t round_number = 0;
  std::string content;
  std::optional<json::Value> context;
  std::int32_t thought_depth = 0;
  std::optional<json::Value> ponder_notes;
  std::optional<std::string> parent_thought_id;
  std::optional<json::Value> final_action;
  std::string agent_occurrence_id;
};

// The write path's checks, in their order (thought_id, source_task_id, content,
// agent_occurrence_id, thought_type non-empty; round_number, thought_depth not negative), then no
// U+0000 in any text or JSON string; invalid argument of the thought store.
Result<void, errors::TableStoreError> validate_thought(const Thought& t);

struct ThoughtFilter {
  std::optional<std::string> source_task_id;
  std::optional<ThoughtStatus> status;
  std::optional<std::string> agent_occurrence_id;
  std::optional<std::string> parent_thought_id;
  std::optional<json::Timestamp> updated_after;
  std::optional<json::Timestamp> updated_before;
  std::optional<json::Timestamp> created_before;
  std::optional<json::Timestamp> created_after;
};

struct ThoughtCursor {
  std::string version;
  json::Timestamp last_ts;
  std::string last_id;
};

struct ThoughtListPage {
  std::vector<Thought> items;
  std::optional<ThoughtCursor> next_cursor;
};

std::string serialize_thought(const Thought& t);
std::string serialize_thought_list_page(const ThoughtListPage& page);
// A JSON array of thoughts, compact.
std::string serialize_thoughts(const std::vector<Thought>& list);

}  // namespace quarn::thoughts

template <>
struct quarn::json::Describe<quarn::thoughts::ThoughtStatus> {
  using S = quarn::thoughts::ThoughtStatus;
  static constexpr auto def = json::string_enum<S>(
      "ThoughtStatus", json::wire("pending", S::Pending), json::wire("processing", S::Processing),
      json::wire("completed", S::Completed), json::wire("failed", S::Failed), json::wire("deferred", S::Deferred));
};

template <>
struct quarn::json::Describe<quarn::thoughts::Thought> {
  using T = quarn::thoughts::Thought;
  static constexpr auto def = json::record<T>(
      "Thought", json::field("thought_id", &T::thought_id), json::field("source_task_id", &T::source_task_id),
      json::field("channel_id", &T::channel_id), json::field("thought_type", &T::thought_type, json::kDefault),
      json::field("status", &T::status), json::field("created_at", &T::created_at),
      json::field("updated_at", &T::updated_at), json::field("round_number", &T::round_number, json::kDefault),
      json::field("content", &T::content), json::field("context", &T::context),
      json::field("thought_depth", &T::thought_depth, json::kDefault),
      json::field("ponder_notes", &T::ponder_notes), json::field("parent_thought_id", &T::parent_thought_id),
      json::field("final_action", &T::final_action), json::field("agent_occurrence_id", &T::agent_occurrence_id));
};

template <>
struct quarn::json::Describe<quarn::thoughts::ThoughtFilter> {
  using T = quarn::thoughts::ThoughtFilter;
  static constexpr auto def = json::record<T>(
      "ThoughtFilter", json::field("source_task_id", &T::source_task_id), json::field("status", &T::status),
      json::field("agent_occurrence_id", &T::agent_occurrence_id),
      json::field("parent_thought_id", &T::parent_thought_id), json::field("updated_after", &T::updated_after),
      json::field("updated_before", &T::updated_before), json::field("created_before", &T::created_before),
      json::field("created_after", &T::created_after));
};

template <>
struct quarn::json::Describe<quarn::thoughts::ThoughtCursor> {
  using T = quarn::thoughts::ThoughtCursor;
  static constexpr auto def =
      json::record<T>("ThoughtCursor", json::field("version", &T::version), json::field("last_ts", &T::last_ts),
                      json::field("last_id", &T::last_id));
};

template <>
struct quarn::json::Describe<quarn::thoughts::ThoughtListPage> {
  using T = quarn::thoughts::ThoughtListPage;
  static constexpr auto def = json::record<T>("ThoughtListPage", json::field("items", &T::items),
                                              json::field("next_cursor", &T::next_cursor));
};

namespace quarn::thoughts {

// A stored thought: its columns in the order every statement selects them (THOUGHT_COLUMNS in the
// dialect files), each with the member it fills. The decoders and the listing's and the walk's page
// writer of both dialects read rows through this.
inline constexpr auto kThoughtRow = [] {
  namespace r = store::rows;
  using T = Thought;
  return r::describe(
      errors::domain::kThoughts, "updated_at", "thought_id", r::col<r::Text>("thought_id", &T::thought_id),
      r::col<r::Text>("source_task_id", &T::source_task_id), r::col<r::OptText>("channel_id", &T::channel_id),
      r::col<r::Text>("thought_type", &T::thought_type),
      r::col<r::Word<&parse_thought_status>>("status", &T::status), r::col<r::Time>("created_at", &T::created_at),
      r::col<r::Time>("updated_at", &T::updated_at), r::col<r::Int32>("round_number", &T::round_number),
      r::col<r::Text>("content", &T::content), r::col<r::OptJson>("context_json", &T::context),
      r::col<r::Int32>("thought_depth", &T::thought_depth),
      r::col<r::OptJson>("ponder_notes_json", &T::ponder_notes),
      r::col<r::OptText>("parent_thought_id", &T::parent_thought_id),
      r::col<r::OptJson>("final_action_json", &T::final_action),
      r::col<r::Text>("agent_occurrence_id", &T::agent_occurrence_id));
}();

}  // namespace quarn::thoughts
