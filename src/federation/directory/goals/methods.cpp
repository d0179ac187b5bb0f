// Engine methods of goals: declare, fetch, list and retire through the engine's directory. The
// arguments are read before any storage work; a directory failure is raised as its bare kind token.
#include "federation/directory/goals/goal.hpp"
#include "federation/directory/goals/reading_form.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/time.hpp"
#include "util/uuid.hpp"

namespace quarn::ffi {
namespace {

namespace fed = quarn::federation;

// For arguments the caller got wrong; failures from the directory go through
// federation_error_to_pyerr instead.
PyErrRecord value_error(std::string text) { return PyErrRecord::make(PyExc::ValueError, std::move(text)); }

// Shared by the methods that take an id, so a malformed one gives the same message from each,
// ending in the parser's reason.
Result<fed::Uuid, PyErrRecord> goal_id_arg(std::string_view text) {
  auto id = util::parse_uuid(text);
  if (!id) return fail(value_error("goal_id is not a valid UUID: " + id.error()));
  return *id;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned span
// stays valid. Each lambda returns its errors as records instead of throwing them.
std::span<const MethodDef> goal_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "quarnnode_put_goal_json",
          "quarnnode_put_goal_json($self, goal_json)\n--\n\n"
          "Federation directory: insert a typed `Goal`.\n\n"
          "`goal_json` is the JSON text of a `Goal`. The reader requires every goal to carry its\n"
          "`meta_goal_alignment`: a goal without it raises `ValueError` before any database work.\n"
          "A declarer key that is not in the federation key table, or the same `goal_id` with\n"
          "different content, raises `ValueError`; a backend failure raises `RuntimeError`.",
          params(str_arg("goal_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // Decoding comes first, so malformed text or a missing required member is answered
            // without touching the directory.
            auto goal = fed::goal_from_json(text);
            if (!goal) return fail(value_error("Goal JSON decode: " + goal.error().message()));
            // The goal is moved into the directory and must not be read after this call.
            if (auto ok = fed::engine_directory(e)->put_goal(std::move(*goal)); !ok)
              return fail(federation_error_to_pyerr(std::move(ok.error())));
            return {};
          }),
      engine_method<kStorageCall>(
          "quarnnode_get_goal_json",
          "quarnnode_get_goal_json($self, goal_id)\n--\n\n"
          "Federation directory: fetch a `Goal` by `goal_id`.\n"
          "`goal_id` is the UUID as text. Returns the JSON-encoded `Goal` text, or None when absent.",
          params(str_arg("goal_id")),
          [](engine::Engine& e, std::string_view goal_id) -> Result<std::optional<std::string>, PyErrRecord> {
            auto id = goal_id_arg(goal_id);
            if (!id) return fail(std::move(id.error()));
            // Two layers to test: the outer result says whether the read worked, the inner
            // optional whether a goal with that id exists.
            auto goal = fed::engine_directory(e)->get_goal(*id);
            if (!goal) return fail(federation_error_to_pyerr(std::move(goal.error())));
            // An absent goal is a successful answer holding an empty optional, not an error.
            if (!*goal) return std::optional<std::string>{};
            std::string out;
            fed::write_goal(out, **goal);
            return std::optional<std::string>(std::move(out));
          }),
      engine_method<kStorageCall>(
          "quarnnode_list_goals_json",
          "quarnnode_list_goals_json($self, goals_filter_json)\n--\n\n"
          "Federation directory: list goals matching `goals_filter_json`.\n"
          "The filter is a JSON object\n"
          "    {\"declared_by_key_id\": str|null, \"m1_dimension\": str|null,\n"
          "     \"scope_kind\": str|null, \"cohort_id\": str|null, \"include_retired\": bool}\n"
          "All members are optional; `include_retired` is false by default. Returns a JSON array\n"
          "of `Goal` objects in the stable order (declared_at, goal_id).",
          params(str_arg("goals_filter_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::string, PyErrRecord> {
            auto filter = fed::goals_filter_from_json(text);
            if (!filter) {
              // A reference into filter, which therefore has to stay in scope until the message is
              // built.
              const auto& err = filter.error();
              // Only reader messages get the prefix. An unknown dimension arrives complete, so a
              // filter naming "foo" yields "unknown m1_dimension: foo" with nothing before it.
              return fail(value_error(err.decode ? "GoalsFilter JSON decode: " + err.message : err.message));
            }
            auto goals = fed::engine_directory(e)->list_goals(std::move(*filter));
            if (!goals) return fail(federation_error_to_pyerr(std::move(goals.error())));
            // No match is not an error: the caller gets the text "[]".
            return fed::write_goals(*goals);
          }),
      engine_method<kStorageCall>(
          "quarnnode_retire_goal_json",
          "quarnnode_retire_goal_json($self, goal_id, retired_at_rfc3339)\n--\n\n"
          "Federation directory: retire a `Goal`. Idempotent: a second call on an already-retired\n"
          "goal returns without changing the stored retired_at. `goal_id` is the UUID as text,\n"
          "`retired_at_rfc3339` the retirement timestamp in RFC 3339.",
          params(str_arg("goal_id"), str_arg("retired_at_rfc3339")),
          [](engine::Engine& e, std::string_view goal_id, std::string_view retired_at) -> Result<void, PyErrRecord> {
            // The id is read before the time, so a call with both malformed reports the id.
            auto id = goal_id_arg(goal_id);
            if (!id) return fail(std::move(id.error()));
            // The time is parsed before the directory is asked, so a malformed one changes nothing
            // in storage.
            auto at = json::parse_rfc3339(retired_at);
            if (!at) return fail(value_error("retired_at is not valid RFC3339: " + at.error()));
            if (auto ok = fed::engine_directory(e)->retire_goal(*id, *at); !ok)
              return fail(federation_error_to_pyerr(std::move(ok.error())));
            return {};
          }),
  };
  return k;
}

// Passes the function itself and not its span, so the table is not built by naming it here. The
// group name is the same text that kShapes uses below.
const EngineMethodTables kRegistered{"federation.directory.goals", "node ledgers and goals", goal_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
void federation_directory_goals_shapes(MethodShapes& s) {
  using federation::goal_wire::GoalIn;
  // Method and argument names repeat the strings in goal_methods, so a rename there has to be made
  // here too. GoalIn and FilterIn are the structs that goal_from_json and goals_filter_from_json
  // decode into, which ties the described input to what the reader accepts.
  s.takes<GoalIn>("quarnnode_put_goal_json", "goal_json")
      .returns<GoalIn>("quarnnode_get_goal_json")
      .takes<federation::goal_wire::FilterIn>("quarnnode_list_goals_json", "goals_filter_json")
      .returns<std::vector<GoalIn>>("quarnnode_list_goals_json")
      .returns<GoalIn>("quarnnode_retire_goal_json");
}
}  // namespace
const EngineShapeTables kShapes{"federation.directory.goals", federation_directory_goals_shapes};

}  // namespace quarn::ffi
