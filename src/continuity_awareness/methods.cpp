// Engine methods of the continuity-awareness store.
#include "continuity_awareness/record.hpp"
#include "continuity_awareness/store.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "store/common/claim_result_shapes.hpp"

namespace quarn::ffi {

// The table is static, so the returned span stays valid after the call. Each handler follows the
// same path: it runs one Store member on the engine's backend through with_store, and
// table_store_answer turns the store's error into the PyErrRecord that the method returns.
std::span<const MethodDef> continuity_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "continuity_record",
          "continuity_record($self, record_json)\n--\n\n"
          "Record one shutdown of an agent once, keyed on id; record_json is the JSON text of a "
          "ContinuityAwareness. (preservation_node_id, preservation_scope) must name a stored graph node "
          "(Conflict otherwise, nothing stored). Returns the JSON text of a ContinuityClaimResult "
          "{\"outcome\": \"stored\" | "
          "\"already_claimed\", \"record\": the stored row}, members in bytewise order: the first writer of an id "
          "gets \"stored\" with its own row, every later one the row already stored, unchanged.",
          params(str_arg("record_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::string, PyErrRecord> {
            // Text that does not decode as a record returns here, before the backend is used.
            // Rules on the values, such as a non-empty id or a count of at least 0, are applied
            // later by validate_record inside the store's `record`.
            auto record = decode_json_arg<continuity_awareness::ContinuityAwareness>("ContinuityAwareness", text);
            if (!record) return fail(std::move(record.error()));
            // The lambda takes `auto&` because the store's type depends on the backend's dialect.
            // It captures `record` by reference, which outlives the call.
            auto claim = table_store_answer(engine::with_store<continuity_awareness::Store>(
                e.backend(), [&](auto& s) { return s.record(*record); }));
            if (!claim) return fail(std::move(claim.error()));
            // The answer is built from the claim and not from the decoded argument, so a caller
            // who lost the race sees the first writer's row.
            return continuity_awareness::continuity_claim_result_json(*claim);
          }),
      engine_method<kStorageCall>(
          "continuity_get_latest",
          "continuity_get_latest($self, agent_id)\n--\n\n"
          "The most recent shutdown of an agent (terminal or not; rows sharing the newest time by id, "
          "descending) as the JSON text of a ContinuityAwareness, or None when the agent has no recorded "
          "shutdown.",
          params(str_arg("agent_id")),
          [](engine::Engine& e, std::string_view agent_id) -> Result<std::optional<std::string>, PyErrRecord> {
            auto record = table_store_answer(engine::with_store<continuity_awareness::Store>(
                e.backend(), [&](auto& s) { return s.latest(agent_id); }));
            if (!record) return fail(std::move(record.error()));
            // There are two layers to unwrap: the Result says whether the read worked, and the
            // optional inside it whether a row was found. An empty optional is a success and
            // becomes None.
            if (!*record) return std::optional<std::string>{};
            return std::optional<std::string>(continuity_awareness::continuity_awareness_to_json(**record));
          }),
      engine_method<kStorageCall>(
          "continuity_record_reactivation",
          "continuity_record_reactivation($self, agent_id)\n--\n\n"
          "Increment reactivation_count on the most recent non-terminal shutdown of agent_id. Returns True when a "
          "row was updated, False when the agent has only terminal shutdowns or none (nothing to reactivate, no "
          "error). A count already at 2147483647 raises Transient and stays as it is.",
          params(str_arg("agent_id")),
          [](engine::Engine& e, std::string_view agent_id) -> Result<bool, PyErrRecord> {
            // The store's bool is passed on as it is, so False means that no row was changed and
            // is not a failure.
            return table_store_answer(engine::with_store<continuity_awareness::Store>(
                e.backend(), [&](auto& s) { return s.reactivate(agent_id); }));
          }),
  };
  return k;
}

// The function is named here, not called, so a method added to its table needs no change on this
// line.
const EngineMethodTables kRegistered{"continuity_awareness", "continuity and feedback records", continuity_methods};

}  // namespace quarn::ffi

// The write-once claim's answer (claim_result_json): its members in bytewise name order, the
// stored row as its record is written. Only described: the writer works by hand.
namespace quarn::continuity_awareness::shapes {
// The two members mirror the keys that continuity_claim_result_json writes. A change to that
// writer must be repeated here and in the description below, or the method reference will show a
// shape that is not returned.
struct ContinuityClaimResult {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  ContinuityAwareness record;
};
}  // namespace quarn::continuity_awareness::shapes

// The specialisation takes the addresses of T's members, so it must follow the complete struct,
// and it must come before the code below that first uses the description.
template <>
struct quarn::json::Describe<quarn::continuity_awareness::shapes::ContinuityClaimResult> {
  using T = quarn::continuity_awareness::shapes::ContinuityClaimResult;
  static constexpr auto def =
      json::record<T>("ContinuityClaimResult", json::field("outcome", &T::outcome), json::field("record", &T::record));
};
template <>
struct quarn::json::WrittenOnly<quarn::continuity_awareness::shapes::ContinuityClaimResult> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Methods and arguments are matched by text, so these strings must equal the names in
// continuity_methods. The reactivation method has no entry: it takes a plain agent id and returns
// a bool, so it has no JSON shape.
void continuity_awareness_shapes(MethodShapes& s) {
  s.takes<continuity_awareness::ContinuityAwareness>("continuity_record", "record_json")
      .returns<continuity_awareness::shapes::ContinuityClaimResult>("continuity_record")
      .returns<continuity_awareness::ContinuityAwareness>("continuity_get_latest");
}
}  // namespace
const EngineShapeTables kShapes{"continuity_awareness", continuity_awareness_shapes};

}  // namespace quarn::ffi
