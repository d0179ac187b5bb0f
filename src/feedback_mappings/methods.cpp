// Engine methods of the feedback-mapping store.
#include "feedback_mappings/mapping.hpp"
#include "feedback_mappings/store.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "store/common/claim_result_shapes.hpp"

namespace quarn::ffi {

// The table is a local static, built on the first call, so the returned span stays valid after the
// function returns. The handlers share one path: decode any JSON argument, run one store member on
// the engine's backend, pass on an error as a PyErrRecord, and write the result as JSON.
std::span<const MethodDef> feedback_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "feedback_record",
          "feedback_record($self, feedback_json)\n--\n\n"
          "Record a feedback mapping once, keyed on feedback_id (insert, nothing done on conflict); feedback_json is "
          "the JSON text of a FeedbackMapping. Returns the JSON text of a FeedbackClaimResult {\"feedback\": "
          "the stored row, "
          "\"outcome\": \"stored\" | \"already_claimed\"}, members in bytewise order: the first writer of an id gets "
          "\"stored\" with its own row, every later one the row already stored. A target_thought_id that is not "
          "null must name a stored thought (Conflict otherwise, nothing stored); a null one is never checked.",
          params(str_arg("feedback_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::string, PyErrRecord> {
            // Only the JSON form is settled here. An empty feedback_id, U+0000 or an overlong id
            // is refused later by validate_mapping, inside the store's record.
            auto mapping = decode_json_arg<feedback_mappings::FeedbackMapping>("FeedbackMapping", text);
            if (!mapping) return fail(std::move(mapping.error()));
            // The lambda takes auto& because the store's type depends on the backend's dialect. It
            // borrows the mapping by reference, which lives until the handler returns.
            auto claim = table_store_answer(
                engine::with_store<feedback_mappings::Store>(e.backend(), [&](auto& s) { return s.record(*mapping); }));
            if (!claim) return fail(std::move(claim.error()));
            // A repeated id is an answer, not an error. If "f1" was recorded with type "up",
            // recording "f1" with "down" returns already_claimed and the row that still says "up".
            return feedback_mappings::feedback_claim_result_json(*claim);
          }),
      engine_method<kStorageCall>(
          "feedback_list",
          "feedback_list($self, filter_json, limit)\n--\n\n"
          "Feedback mappings meeting a filter, newest created_at first, ties by feedback_id descending. "
          "filter_json is the JSON text of a FeedbackFilter (source_message_id, feedback_type, created_after, "
          "created_before; RFC 3339 times, both bounds inclusive; {} lists all), limit 1..10000. Returns the JSON "
          "text of an array of FeedbackMapping; there is no cursor.",
          params(str_arg("filter_json"), int_arg<std::int64_t>("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // Time bounds need no rounding here: the store cuts them to microseconds, just as
            // record cuts created_at. A row recorded at .1234567 is kept as .123456, and a
            // created_after of .1234567 is cut to the same value and still finds it.
            auto filter = decode_json_arg<feedback_mappings::FeedbackFilter>("FeedbackFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            // The limit goes through unchecked because the store's list refuses values such as 0
            // or 10001 before it opens a session.
            auto list = table_store_answer(engine::with_store<feedback_mappings::Store>(
                e.backend(), [&](auto& s) { return s.list(*filter, limit); }));
            if (!list) return fail(std::move(list.error()));
            return feedback_mappings::feedback_mappings_to_json(*list);
          }),
      engine_method<kStorageCall>(
          "feedback_list_for_thought",
          "feedback_list_for_thought($self, thought_id, limit)\n--\n\n"
          "The feedback mappings attached to one thought, newest created_at first, ties by feedback_id "
          "descending, limit 1..10000. Returns the JSON text of an array of FeedbackMapping. Served by the index "
          "feedback_mappings_thought.",
          params(str_arg("thought_id"), int_arg<std::int64_t>("limit")),
          [](engine::Engine& e, std::string_view thought_id, std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // There is no JSON to decode, so thought_id reaches the store as it came. The store
            // tests for an empty id first, then the limit, then U+0000, so an empty id with limit
            // 0 is reported as the missing id.
            auto list = table_store_answer(engine::with_store<feedback_mappings::Store>(
                e.backend(), [&](auto& s) { return s.list_for_thought(thought_id, limit); }));
            if (!list) return fail(std::move(list.error()));
            return feedback_mappings::feedback_mappings_to_json(*list);
          }),
  };
  return k;
}

const EngineMethodTables kRegistered{"feedback_mappings", "continuity and feedback records", feedback_methods};

}  // namespace quarn::ffi

// The write-once claim's answer (claim_result_json): its members in bytewise name order, the
// stored row as its record is written. Only described: the writer works by hand.
namespace quarn::feedback_mappings::shapes {
// Repeats the two members of FeedbackClaim for the method reference. No conversion links the two,
// so a change to the claim's JSON has to be made here by hand.
struct FeedbackClaimResult {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  FeedbackMapping feedback;
};
}  // namespace quarn::feedback_mappings::shapes

template <>
struct quarn::json::Describe<quarn::feedback_mappings::shapes::FeedbackClaimResult> {
  using T = quarn::feedback_mappings::shapes::FeedbackClaimResult;
  // The fields follow the written text, feedback before outcome, and not the order of the struct's
  // members.
  static constexpr auto def =
      json::record<T>("FeedbackClaimResult", json::field("feedback", &T::feedback),
                      json::field("outcome", &T::outcome));
};
template <>
struct quarn::json::WrittenOnly<quarn::feedback_mappings::shapes::FeedbackClaimResult> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Method and argument names are plain strings that repeat those in feedback_methods, and the
// compiler does not compare them: rename both together. feedback_list_for_thought has no takes
// entry because its arguments are a plain string and a number.
void feedback_mappings_shapes(MethodShapes& s) {
  s.takes<feedback_mappings::FeedbackMapping>("feedback_record", "feedback_json")
      .returns<feedback_mappings::shapes::FeedbackClaimResult>("feedback_record")
      .takes<feedback_mappings::FeedbackFilter>("feedback_list", "filter_json")
      .returns<std::vector<feedback_mappings::FeedbackMapping>>("feedback_list")
      .returns<std::vector<feedback_mappings::FeedbackMapping>>("feedback_list_for_thought");
}
}  // namespace
const EngineShapeTables kShapes{"feedback_mappings", feedback_mappings_shapes};

}  // namespace quarn::ffi
