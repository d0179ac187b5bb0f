// Engine methods of the deferral-report store.
#include "deferral_reports/report.hpp"
#include "deferral_reports/store.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "json/time.hpp"
#include "store/common/claim_result_shapes.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {

// Each entry joins a Python name, its help text, its parameters and a captureless lambda. The
// first line of the help text, up to the "--" line, is the signature Python shows, so it must be
// kept in step with params(): a renamed or newly optional argument has to change in both.
std::span<const MethodDef> deferral_report_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "deferral_record",
          "deferral_record($self, report_json)\n--\n\n"
          "Record a deferral report once, keyed on message_id; report_json is the JSON text of a DeferralReport "
          "(message_id, task_id, thought_id, package, created_at, resolved_at, resolution_notes). task_id must name "
          "a stored task and thought_id a stored thought (Conflict otherwise, nothing stored). Returns the JSON text "
          "of a DeferralClaimResult {\"outcome\": \"stored\" | \"already_claimed\", \"report\": the stored "
          "row}, members in "
          "bytewise order: the first writer of an id gets \"stored\", every later one the row already stored, "
          "unchanged. The report is a record of what an agent said, not proof of it.",
          params(str_arg("report_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::string, PyErrRecord> {
            // Malformed JSON fails here, before the store is touched. The report's own rules, such
            // as a required message_id, are checked later by record.
            auto report = decode_json_arg<deferral_reports::DeferralReport>("DeferralReport", text);
            if (!report) return fail(std::move(report.error()));
            // The lambda is generic because the SQLite and PostgreSQL stores are different types.
            // table_store_answer turns a TableStoreError into the PyErrRecord that this method
            // returns.
            auto claim = table_store_answer(
                engine::with_store<deferral_reports::Store>(e.backend(), [&](auto& s) { return s.record(*report); }));
            if (!claim) return fail(std::move(claim.error()));
            // An id that was already claimed also arrives here as a success. The caller learns of
            // it only from the outcome member, not from an exception.
            return deferral_reports::deferral_claim_result_json(*claim);
          }),
      engine_method<kStorageCall>(
          "deferral_get",
          "deferral_get($self, message_id)\n--\n\n"
          "Fetch one deferral report by its message_id and return its JSON text, or None when no report has that "
          "id.",
          params(str_arg("message_id")),
          [](engine::Engine& e, std::string_view message_id) -> Result<std::optional<std::string>, PyErrRecord> {
            // The result has two layers: the outer one tells failure from success, the inner one
            // tells whether a row was found.
            auto report = table_store_answer(
                engine::with_store<deferral_reports::Store>(e.backend(), [&](auto& s) { return s.get(message_id); }));
            if (!report) return fail(std::move(report.error()));
            // No row is a successful answer, so an empty optional goes back and becomes None.
            // Testing only the outer layer would let the double dereference below read an empty
            // optional.
            if (!*report) return std::optional<std::string>{};
            return std::optional<std::string>(deferral_reports::deferral_report_to_json(**report));
          }),
      engine_method<kStorageCall>(
          "deferral_resolve",
          "deferral_resolve($self, message_id, resolved_at, resolution_notes=None)\n--\n\n"
          "Mark a deferral report resolved: set resolved_at (an RFC 3339 time with its offset) and "
          "resolution_notes (None clears them), overwriting an earlier resolution. Returns True when a report has "
          "that message_id, False otherwise (a stale id, no error).",
          params(str_arg("message_id"), str_arg("resolved_at"), opt_str_arg("resolution_notes")),
          [](engine::Engine& e, std::string_view message_id, std::string_view resolved_at,
             std::optional<std::string_view> notes) -> Result<bool, PyErrRecord> {
            // The time arrives as plain text, not inside a JSON argument, so it is parsed here and
            // a bad one raises ValueError with the parser's reason after the prefix. Nothing has
            // been written by then.
            auto at = json::parse_rfc3339(resolved_at);
            if (!at) {
              return fail(PyErrRecord::make(PyExc::ValueError, fmt::concat("resolved_at parse: ", at.error())));
            }
            // An optional view does not convert implicitly to the optional string that resolve
            // takes, so the notes are copied. None leaves it empty, which clears earlier notes,
            // while "" stays a present, empty text.
            std::optional<std::string> owned_notes;
            if (notes) owned_notes.emplace(*notes);
            return table_store_answer(engine::with_store<deferral_reports::Store>(
                e.backend(), [&](auto& s) { return s.resolve(message_id, *at, owned_notes); }));
          }),
      engine_method<kStorageCall>(
          "deferral_list_active",
          "deferral_list_active($self, filter_json, limit)\n--\n\n"
          "The queue of deferral reports awaiting resolution (resolved_at absent), newest created_at first, ties by "
          "message_id descending. filter_json is the JSON text of a DeferralFilter (task_id, thought_id, "
          "created_after, created_before; both bounds inclusive; {} lists all), limit 1..10000. Returns the JSON "
          "text of an array of DeferralReport; there is no cursor.",
          params(str_arg("filter_json"), int_arg<std::int64_t>("limit")),
          [](engine::Engine& e, std::string_view filter_json, std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // Only the filter's JSON is checked here. The limit goes through as given, and
            // list_active refuses values such as 0 or 10001.
            auto filter = decode_json_arg<deferral_reports::DeferralFilter>("DeferralFilter", filter_json);
            if (!filter) return fail(std::move(filter.error()));
            auto list = table_store_answer(engine::with_store<deferral_reports::Store>(
                e.backend(), [&](auto& s) { return s.list_active(*filter, limit); }));
            if (!list) return fail(std::move(list.error()));
            return deferral_reports::deferral_reports_to_json(*list);
          }),
  };
  // The span takes its length from k, so a new entry needs no count to be updated. Because k is
  // static, the span stays valid after the return.
  return k;
}

// Receives the function, not its span, so k is built when the function is first called. The name
// "deferral_reports" is the same one kShapes uses below.
const EngineMethodTables kRegistered{"deferral_reports", "deferral reports and creation ceremonies",
                                     deferral_report_methods};

}  // namespace quarn::ffi

// The write-once claim's answer (claim_result_json): its members in bytewise name order, the
// stored row as its record is written. Only described: the writer works by hand.
namespace quarn::deferral_reports::shapes {
// The member names must match the texts that deferral_claim_result_json writes. Nothing in the
// types ties the two together, so renaming one side alone would make the method reference wrong.
struct DeferralClaimResult {
  ClaimOutcome outcome = ClaimOutcome::Stored;
  DeferralReport report;
};
}  // namespace quarn::deferral_reports::shapes

// Must stand before deferral_reports_shapes, which uses the described type: a specialisation has
// to be declared before its first use.
template <>
struct quarn::json::Describe<quarn::deferral_reports::shapes::DeferralClaimResult> {
  using T = quarn::deferral_reports::shapes::DeferralClaimResult;
  static constexpr auto def =
      json::record<T>("DeferralClaimResult", json::field("outcome", &T::outcome), json::field("report", &T::report));
};
template <>
struct quarn::json::WrittenOnly<quarn::deferral_reports::shapes::DeferralClaimResult> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Method and argument names repeat those of the table above as plain text. deferral_resolve has no
// entry because it takes plain texts and returns a bool, and deferral_get lists only its result
// because its argument is an id, not JSON.
void deferral_reports_shapes(MethodShapes& s) {
  s.takes<deferral_reports::DeferralReport>("deferral_record", "report_json")
      .returns<deferral_reports::shapes::DeferralClaimResult>("deferral_record")
      .returns<deferral_reports::DeferralReport>("deferral_get")
      .takes<deferral_reports::DeferralFilter>("deferral_list_active", "filter_json")
      .returns<std::vector<deferral_reports::DeferralReport>>("deferral_list_active");
}
}  // namespace
const EngineShapeTables kShapes{"deferral_reports", deferral_reports_shapes};

}  // namespace quarn::ffi
