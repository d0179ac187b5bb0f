// Engine methods of the credits and expertise ledgers: one point read and one upsert each. An
// update's JSON is read before any storage work; store failures are raised through
// pyerr_from_kind with the node error's display text.
#include <optional>
#include <string>
#include <string_view>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "quarnnode/ledgers/ledger.hpp"
#include "quarnnode/ledgers/store.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {
namespace {

// A ledger answer with its error raised as pyerr_from_kind gives it; a found row as its JSON text.
template <class T>
Result<std::optional<std::string>, PyErrRecord> row_text(Result<std::optional<T>, errors::NodeStoreError> r) {
  // A lookup has three outcomes that stay apart: a store failure becomes an error record, a
  // missing row an empty optional, a found row its text. The outer Result has to be tested first,
  // because the inner optional exists only on success.
  if (!r) return fail(pyerr_from_kind(r.error().kind(), r.error().display()));
  if (!*r) return std::optional<std::string>{};
  // The first dereference opens the Result and the second the optional, so this line relies on
  // both tests above. The text is owned by the answer and does not depend on the row.
  return std::optional<std::string>(json::encode(**r));
}

// The upserts' counterpart of `row_text`: success carries no value. Both helpers build the error
// from the same kind and display text, so a failure looks the same whether it came from a read or
// a write.
Result<void, PyErrRecord> done(Result<void, errors::NodeStoreError> r) {
  if (!r) return fail(pyerr_from_kind(r.error().kind(), r.error().display()));
  return {};
}

}  // namespace

// The table is a function-local static, built on the first call and kept until the program ends,
// so the returned span stays valid. In each entry the `(...)\n--\n\n` head follows CPython's text
// signature convention; its parameter names, the `str_arg` names and the order of the lambda's
// parameters have to change together.
std::span<const MethodDef> ledger_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "quarnnode_get_credits_ledger",
          "quarnnode_get_credits_ledger($self, contributor_id, domain, language, subject)\n--\n\n"
          "v0.7.0 \u2014 Point-lookup one Credits ledger row.",
          params(str_arg("contributor_id"), str_arg("domain"), str_arg("language"), str_arg("subject")),
          [](engine::Engine& e, std::string_view contributor_id, std::string_view domain, std::string_view language,
             std::string_view subject) -> Result<std::optional<std::string>, PyErrRecord> {
            // The inner lambda takes `auto&` because the store's type differs between the SQLite
            // and PostgreSQL backends. It borrows the argument views by reference, so they must
            // outlive the call.
            return row_text(engine::with_store<quarnnode::ledgers::Store>(
                e.backend(), [&](auto& s) { return s.credits(contributor_id, domain, language, subject); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_get_expertise_ledger",
          "quarnnode_get_expertise_ledger($self, contributor_id, domain, language)\n--\n\n"
          "v0.7.0 \u2014 Point-lookup one Expertise ledger row.",
          params(str_arg("contributor_id"), str_arg("domain"), str_arg("language")),
          [](engine::Engine& e, std::string_view contributor_id, std::string_view domain,
             std::string_view language) -> Result<std::optional<std::string>, PyErrRecord> {
            // Expertise rows have no subject, so three keys pick out one row.
            return row_text(engine::with_store<quarnnode::ledgers::Store>(
                e.backend(), [&](auto& s) { return s.expertise(contributor_id, domain, language); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_update_credits_ledger",
          "quarnnode_update_credits_ledger($self, update_json)\n--\n\n"
          "v0.7.0 \u2014 Upsert one row in credits_ledger.",
          params(str_arg("update_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // A decoding error is already a PyErrRecord, so it is returned as it is and does not
            // pass through `done`.
            auto update = decode_json_arg<quarnnode::CreditsUpdate>("CreditsUpdate", text);
            if (!update) return fail(std::move(update.error()));
            // The update is moved into the store through the reference capture, which leaves
            // `update` spent; the lambda body must therefore run at most once.
            return done(engine::with_store<quarnnode::ledgers::Store>(
                e.backend(), [&](auto& s) { return s.update_credits(std::move(*update)); }));
          }),
      engine_method<kStorageCall>(
          "quarnnode_update_expertise_ledger",
          "quarnnode_update_expertise_ledger($self, update_json)\n--\n\n"
          "v0.7.0 \u2014 Upsert one row in expertise_ledger.",
          params(str_arg("update_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // Decoding yields the typed update only; a value the store refuses comes back later,
            // as a NodeStoreError through `done`.
            auto update = decode_json_arg<quarnnode::ExpertiseUpdate>("ExpertiseUpdate", text);
            if (!update) return fail(std::move(update.error()));
            return done(engine::with_store<quarnnode::ledgers::Store>(
                e.backend(), [&](auto& s) { return s.update_expertise(std::move(*update)); }));
          }),
  };
  return k;
}

// Hands over the function `ledger_methods` itself, not the span it returns.
const EngineMethodTables kRegistered{"quarnnode.ledgers", "node ledgers and goals", ledger_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// What an update's source_contribution names; `step` is the update's own name in its refusal.
std::string source_contribution_note(std::string_view step) {
  // With `step` as "update_credits_ledger" the quoted refusal reads `Conflict("conflict:
  // update_credits_ledger …")`. The bytes E2 80 A6 are the UTF-8 ellipsis; a hex escape swallows
  // hex digits that follow it, so take care when adding text straight after one.
  return fmt::concat(
      "`source_contribution` is the `contribution_id` of a stored contribution (`quarnnode_put_contribution`), a "
      "UUID in any spelling; the ledger row keeps it as `last_update_contribution`. An id no stored contribution "
      "has, the nil UUID included, is refused with `Conflict(\"conflict: ",
      step, " \xE2\x80\xA6\")` and the ledger is left as it was.");
}

// Shapes are tied to methods by name as plain text, so a method or parameter renamed in
// `ledger_methods` must be renamed here too; the compiler cannot notice a mismatch.
void quarnnode_ledgers_shapes(MethodShapes& s) {
  s.note<quarnnode::CreditsUpdate>(source_contribution_note("update_credits_ledger"))
      .note<quarnnode::ExpertiseUpdate>(source_contribution_note("update_expertise_ledger"))
      .notes("quarnnode_get_credits_ledger",
             "Answers None when no row has the four keys; they are compared exactly (\"EN\" is not \"en\").")
      .notes("quarnnode_get_expertise_ledger",
             "Answers None when no row has the three keys; they are compared exactly (\"EN\" is not \"en\").");
  // The returned types have to stay the row types that `row_text` encodes for each lookup, or the
  // reference would describe other JSON than the methods give.
  s.takes<quarnnode::CreditsUpdate>("quarnnode_update_credits_ledger", "update_json")
      .takes<quarnnode::ExpertiseUpdate>("quarnnode_update_expertise_ledger", "update_json")
      .returns<quarnnode::CreditsLedgerEntry>("quarnnode_get_credits_ledger")
      .returns<quarnnode::ExpertiseLedgerEntry>("quarnnode_get_expertise_ledger");
}
}  // namespace
const EngineShapeTables kShapes{"quarnnode.ledgers", quarnnode_ledgers_shapes};

}  // namespace quarn::ffi
