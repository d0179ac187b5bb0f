// Engine methods of the creation-ceremony store.
#include "creation_ceremonies/ceremony.hpp"
#include "creation_ceremonies/store.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "store/common/claim_result_shapes.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {

// The table is a function-local static, built on the first call and kept until the program ends,
// which is what lets the returned span outlive the call. Each entry ties a Python name and its
// help text to a captureless lambda that decodes the arguments, runs one Store member and encodes
// the answer.
std::span<const MethodDef> creation_ceremony_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "ceremony_record",
          "ceremony_record($self, ceremony_json)\n--\n\n"
          "Record a creation ceremony once, keyed on ceremony_id; ceremony_json is the JSON text of a "
          "CreationCeremony. Returns the JSON text of a CeremonyClaimResult {\"ceremony\": the stored row, "
          "\"outcome\": "
          "\"stored\" | \"already_claimed\"}, members in bytewise order: the first writer of an id gets \"stored\", "
          "every later one the row already stored, unchanged. The creator, human and wise-authority ids are "
          "recorded as given and never verified: a ceremony is a record of what was claimed, not proof of it.",
          params(str_arg("ceremony_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::string, PyErrRecord> {
            // Malformed JSON ends the call here, before a backend is chosen. Only the shape is
            // checked at this point; empty or oversized texts are refused later by
            // validate_ceremony inside record.
            auto ceremony = decode_json_arg<creation_ceremonies::CreationCeremony>("CreationCeremony", text);
            if (!ceremony) return fail(std::move(ceremony.error()));
            // with_store hands the lambda a Store for the engine's dialect, hence auto&.
            // table_store_answer turns a TableStoreError into the PyErrRecord this method must
            // return.
            auto claim = table_store_answer(engine::with_store<creation_ceremonies::Store>(
                e.backend(), [&](auto& s) { return s.record(*ceremony); }));
            if (!claim) return fail(std::move(claim.error()));
            // An id that was already claimed also arrives here as a success; the caller tells the
            // two cases apart by the outcome member alone.
            return creation_ceremonies::ceremony_claim_result_json(*claim);
          }),
      engine_method<kStorageCall>(
          "ceremony_get",
          "ceremony_get($self, ceremony_id)\n--\n\n"
          "Fetch one creation ceremony by its id and return its JSON text, or None when no ceremony has that id.",
          params(str_arg("ceremony_id")),
          [](engine::Engine& e, std::string_view ceremony_id) -> Result<std::optional<std::string>, PyErrRecord> {
            // The id is passed on unchecked, because Store::get itself refuses an empty one.
            auto ceremony = table_store_answer(engine::with_store<creation_ceremonies::Store>(
                e.backend(), [&](auto& s) { return s.get(ceremony_id); }));
            if (!ceremony) return fail(std::move(ceremony.error()));
            // The outer test above dealt with failure; this one looks at the optional inside. An
            // empty optional becomes None in Python, so a missing ceremony raises nothing.
            if (!*ceremony) return std::optional<std::string>{};
            // The first star unwraps the result and the second the optional, so both tests above
            // must come before this line.
            return std::optional<std::string>(creation_ceremonies::creation_ceremony_to_json(**ceremony));
          }),
      engine_method<kStorageCall>(
          "ceremony_list",
          "ceremony_list($self, filter_json, limit)\n--\n\n"
          "History of creation ceremonies, newest timestamp first, ties by ceremony_id descending. filter_json is "
          "the JSON text of a CeremonyFilter (creator_agent_id, creator_human_id, wise_authority_id, new_agent_id, "
          "ceremony_status, timestamp_after, timestamp_before; both bounds inclusive; {} lists all), limit "
          "1..10000. Returns the JSON text of an array of CreationCeremony; there is no cursor.",
          params(str_arg("filter_json"), int_arg<std::int64_t>("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // Only the filter is decoded here. The limit goes through as given and is refused by
            // Store::list when it lies outside 1 to 10000, so the bound is kept in one place.
            auto filter = decode_json_arg<creation_ceremonies::CeremonyFilter>("CeremonyFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            auto list = table_store_answer(engine::with_store<creation_ceremonies::Store>(
                e.backend(), [&](auto& s) { return s.list(*filter, limit); }));
            if (!list) return fail(std::move(list.error()));
            // No matching ceremony is a success with an empty list, not None as in ceremony_get.
            return creation_ceremonies::creation_ceremonies_to_json(*list);
          }),
      engine_method<kStorageCall>(
          "ceremony_update_status",
          "ceremony_update_status($self, ceremony_id, new_status)\n--\n\n"
          "Set the status of one creation ceremony (pending, in_progress, completed, failed or revoked). Any status "
          "may follow any other; the store enforces no order. Returns True when a ceremony has that id, False "
          "otherwise (a stale id, no error).",
          params(str_arg("ceremony_id"), str_arg("new_status")),
          [](engine::Engine& e, std::string_view ceremony_id,
             std::string_view new_status) -> Result<bool, PyErrRecord> {
            // The match is exact, so "completed" is accepted while "Completed" or a word with a
            // trailing blank is not.
            auto status = creation_ceremonies::parse_ceremony_status(new_status);
            // The status is judged before the id: a call with an unknown word and an empty id
            // reports the word, and no storage is touched.
            if (!status) {
              // This list of words is written by hand and has to change together with the
              // CeremonyStatus description, or the message will name the wrong choices.
              return fail(PyErrRecord::make(
                  PyExc::ValueError, fmt::concat("unknown ceremony_status `", new_status,
                                                 "`; expected one of pending|in_progress|completed|failed|revoked")));
            }
            // A false result passes through as False, since the update counts the rows it touched:
            // no row with the id gives 0 and so False.
            return table_store_answer(engine::with_store<creation_ceremonies::Store>(
                e.backend(), [&](auto& s) { return s.update_status(ceremony_id, *status); }));
          }),
  };
  return k;
}

// Hands over the function itself, not its table, so the table is not built by this line. The first
// text is the same group name that kShapes uses at the end.
const EngineMethodTables kRegistered{"creation_ceremonies", "deferral reports and creation ceremonies",
                                     creation_ceremony_methods};

}  // namespace quarn::ffi

// The write-once claim's answer (claim_result_json): its members in bytewise name order, the
// stored row as its record is written. Only described: the writer works by hand.
namespace quarn::creation_ceremonies::shapes {
// Has the same members as CeremonyClaim, but as a type of its own it can carry a JSON description
// without giving one to the type the store returns.
struct CeremonyClaimResult {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  CreationCeremony ceremony;
};
}  // namespace quarn::creation_ceremonies::shapes

template <>
struct quarn::json::Describe<quarn::creation_ceremonies::shapes::CeremonyClaimResult> {
  using T = quarn::creation_ceremonies::shapes::CeremonyClaimResult;
  // Lists ceremony before outcome, the reverse of the struct, to match the bytewise order in which
  // the answer is written.
  static constexpr auto def =
      json::record<T>("CeremonyClaimResult", json::field("ceremony", &T::ceremony),
                      json::field("outcome", &T::outcome));
};
// This specialisation must stay ahead of the first use of the trait for this type, which is why it
// stands before the shape table below.
template <>
struct quarn::json::WrittenOnly<quarn::creation_ceremonies::shapes::CeremonyClaimResult> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The method and argument names here are plain text and must equal those in the method table
// above; the compiler does not compare them. ceremony_update_status has no entry because it takes
// plain texts and returns a bool, and ceremony_get names only its result because its id is no
// JSON.
void creation_ceremonies_shapes(MethodShapes& s) {
  s.takes<creation_ceremonies::CreationCeremony>("ceremony_record", "ceremony_json")
      .returns<creation_ceremonies::shapes::CeremonyClaimResult>("ceremony_record")
      .returns<creation_ceremonies::CreationCeremony>("ceremony_get")
      .takes<creation_ceremonies::CeremonyFilter>("ceremony_list", "filter_json")
      .returns<std::vector<creation_ceremonies::CreationCeremony>>("ceremony_list");
}
}  // namespace
// Carries the same group name as kRegistered, so the shapes and the methods they describe go under
// one name; rename both together.
const EngineShapeTables kShapes{"creation_ceremonies", creation_ceremonies_shapes};

}  // namespace quarn::ffi
