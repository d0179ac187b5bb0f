// Engine methods of the federation attestations: the federation-tier write, the local tier and its
// promotion, post-quantum completion, the listing by attesting key and the scoped paged listings.
#include <chrono>

#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/attestations/pages/pages.hpp"
#include "federation/directory/backends.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/jcs.hpp"
#include "signing/engine_signing.hpp"
#include "signing/local_signer.hpp"
#include "engine/tasks.hpp"
#include "quarn/keyring/signer.hpp"
#include "federation/directory/page_shapes.hpp"
#include "federation/records/attestation.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/crypto/hash.hpp"
#include "quarn/verify/jcs.hpp"
#include "reads/store.hpp"
#include "signing/engine_signing.hpp"
#include "store/common/columns.hpp"

// The JSON form of one local input, used for a single object and for the elements of an array
// alike. subject_key_ids and cohort_scope carry json::kDefault, so leaving them out keeps the
// record's own default values. The specialization has to stand before the first json::decode of
// this type below, since a template may not be specialized after it has been instantiated.
template <>
struct quarn::json::Describe<quarn::federation::LocalAttestationInput> {
  using T = quarn::federation::LocalAttestationInput;
  static constexpr auto def = json::record<T>(
      "LocalAttestationInput", json::field("attesting_key_id", &T::attesting_key_id),
      json::field("attested_key_id", &T::attested_key_id), json::field("attestation_type", &T::attestation_type),
      json::field("weight", &T::weight), json::field("expires_at", &T::expires_at),
      json::field("attestation_envelope", &T::attestation_envelope),
      json::field("subject_key_ids", &T::subject_key_ids, json::kDefault),
      json::field("cohort_scope", &T::cohort_scope, json::kDefault));
};

namespace quarn::ffi {

namespace fed = ::quarn::federation;
using errors::FederationError;

namespace {

// Local inputs enter with their times cut to whole microseconds, as rows keep them.
void cut_input_times(fed::LocalAttestationInput& in) {
  // An input without an expiry stays without one. With one, 12:00:00.123456789 becomes
  // 12:00:00.123456, so the value handed to the directory already equals what a later read of the
  // row gives back.
  if (in.expires_at) in.expires_at = in.expires_at->truncated_to_micros();
}

// Shared body of the single upsert and insert: decode, cut the times, write. Text that does not
// decode is a ValueError before the directory is touched; a refusal by the directory goes through
// the federation error map instead. The result is the bare attestation id, not JSON text.
Result<std::string, PyErrRecord> write_local(engine::Engine& e, std::string_view text, bool replace) {
  auto in = json::decode<fed::LocalAttestationInput>(text);
  if (!in) return fail(PyErrRecord::make(PyExc::ValueError, "LocalAttestationInput JSON decode: " + in.error().message()));
  cut_input_times(*in);
  auto dir = fed::engine_directory(e);
  // Only the chosen branch of the conditional is evaluated, so the input is moved from once.
  // Nothing may read *in after this line.
  auto id = replace ? dir->attestation_upsert_local(std::move(*in)) : dir->attestation_insert_local(std::move(*in));
  if (!id) return fail(federation_error_to_pyerr(std::move(id.error())));
  return std::move(*id);
}

// The batch form of write_local. The array is decoded as a whole, so one malformed element refuses
// the entire call before anything is written, and the directory gets all inputs in one call rather
// than one call per element.
Result<std::string, PyErrRecord> write_local_many(engine::Engine& e, std::string_view text, bool replace) {
  auto inputs = json::decode<std::vector<fed::LocalAttestationInput>>(text);
  if (!inputs) {
    return fail(PyErrRecord::make(PyExc::ValueError, "Vec<LocalAttestationInput> JSON decode: " + inputs.error().message()));
  }
  // This runs over the whole batch before the hand-over, because the vector is moved into the
  // directory call and cannot be changed afterwards.
  for (auto& in : *inputs) cut_input_times(in);
  auto dir = fed::engine_directory(e);
  auto ids = replace ? dir->attestation_upsert_local_many(std::move(*inputs))
                     : dir->attestation_insert_local_many(std::move(*inputs));
  if (!ids) return fail(federation_error_to_pyerr(std::move(ids.error())));
  // The loop keeps the order in which the directory returned the ids. The method help promises
  // input order, so callers pair ids with inputs by position; do not sort or drop entries here.
  json::Array out;
  for (auto& id : *ids) out.emplace_back(json::Value(std::move(id)));
  return json::to_text(json::Value(std::move(out)));
}

// The engine side of promotion: only a row this engine attests under its own key id is signed,
// and only after it passes the federation-tier gates; the directory then verifies and writes.
Result<bool, FederationError> promote(engine::Engine& e, std::string_view attestation_id) {
  // Steps run from cheap to costly: read the row, check its tier and its attester, pass the gates,
  // then canonicalize, sign and write. Each failure returns before the write, so the stored row is
  // unchanged by a refusal in this function.
  auto dir = fed::engine_directory(e);
  auto found = dir->get_attestation(attestation_id);
  if (!found) return fail(std::move(found.error()));
  // Two layers are tested: the Result says whether the read worked, the optional inside it whether
  // a row was found. An unknown id is therefore a successful read, turned into an invalid argument
  // here.
  if (!*found) {
    return fail(FederationError::invalid_argument("attestation_promote: row " + std::string(attestation_id) +
                                                  " does not exist"));
  }
  fed::Attestation row = std::move(**found);
  // A row already at federation tier answers false, not an error, so repeating a promotion costs
  // one read. This comes before the attester check, so a federation row issued by another key also
  // gives false.
  if (row.tier == fed::kDefaultAttestationTier) return false;
  // This id serves twice: it is compared with the row's attester below, and it is later written as
  // the key that made the scrub signatures.
  auto key_id = signing::local_derived_key_id(*e.signer());
  if (!key_id) {
    return fail(FederationError::backend("attestation_promote derive scrub_key_id: " + key_id.error().display()));
  }
  if (row.attesting_key_id != *key_id) {
    return fail(FederationError::invalid_argument("attestation_promote: row " + std::string(attestation_id) +
                                                  " is attested by " + row.attesting_key_id +
                                                  ", not by this engine's key " + *key_id));
  }
  // Refused here, the row stays local and nothing is signed.
  fed::Attestation as_federation = row;
  // The gates judge the row as it would be after promotion, so they get a copy whose tier is
  // already federation. With the original they would see a local row. The copy is used for this
  // check alone; what is signed below comes from the unchanged row.
  as_federation.tier = std::string(fed::kDefaultAttestationTier);
  fed::rules::TierIngestSteps steps;
  steps.moderation = fed::moderation_step(*dir);
  if (auto ok = fed::rules::admit_federation_attestation(*dir, as_federation, steps); !ok) {
    return fail(std::move(ok.error()));
  }
  // RFC 8785 fixes member order and the form of numbers and strings, so equal envelopes give equal
  // bytes: {"b":1,"a":2} and {"a":2,"b":1} both become {"a":2,"b":1}. A verifier has to rebuild
  // exactly these bytes, which is why the envelope is not signed in whatever form it was stored.
  auto jcs = verify::jcs_canonicalize(row.attestation_envelope);
  if (!jcs) {
    return fail(FederationError::backend(
        "attestation_promote canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): " +
        jcs.error().display()));
  }
  // A view into the text held by jcs, not a copy, so jcs must stay alive and unchanged until
  // signing is done. The hash and both signatures are taken over this same view; if they used
  // different bytes, the stored hash would not describe what was signed.
  crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(jcs->data()), jcs->size());
  std::string hash = crypto::sha256_hex(bytes);
  // One call yields the classical and the post-quantum signature together, so a promoted row is
  // handed over with both and does not go through the background completion that put_attestation
  // may start.
  auto sig = signing::sign_hybrid(e, bytes);
  if (!sig) return fail(FederationError::backend("attestation_promote sign_hybrid: " + sig.error().display()));
  const json::Timestamp now = json::now_utc();
  // The hash goes in as hex text and the signatures as base64 text. The directory's answer is
  // returned unchanged, so a failure to verify or write there reaches the caller as it is.
  return dir->promote_attestation(attestation_id, hash, crypto::base64_encode(sig->classical.signature),
                                  crypto::base64_encode(sig->pqc.signature), *key_id, now);
}

// What the post-quantum completion of a stored attestation needs, copied before the write. Only an
// engine holding a local ML-DSA-65 key has one, and only for a row that is still pending: a row
// submitted complete has nothing left to do.
struct ColdPathBundle {
  std::string attestation_id;
  // A copy of the envelope, needed because the record itself is moved into the directory by the
  // write.
  json::Value envelope;
  std::string scrub_signature_classical;
  // Shared ownership keeps the signer usable in the task even if the engine drops its own
  // reference first.
  std::shared_ptr<keyring::PqcSigner> signer;
  // The local signer's public key as base64 text, encoded here so that the task needs nothing from
  // the engine.
  std::string local_ed25519_base64;
};

// Gives nothing when no completion is due, which callers treat as normal, not as a failure. It
// must be called while the attestation is still intact, before the record is moved into the store.
std::optional<ColdPathBundle> cold_path_bundle(const engine::Engine& e, const fed::Attestation& a) {
  const auto& local = e.local_signer();
  // The order of the tests matters: the local signer may be absent and has to be checked before it
  // is asked for its post-quantum key.
  if (!local || !local->pqc_signer() || a.pqc_completed_at) return std::nullopt;
  // The id the row is stored under: the canonical text of a UUID (a non-UUID is refused anyway).
  auto id = fed::canonical_uuid_text(a.attestation_id);
  // An id that is not a UUID is kept as given. A UUID sent in upper case is replaced by its
  // canonical text, so the task looks for the id under which the row was stored and not for the
  // caller's spelling.
  return ColdPathBundle{id ? *id : a.attestation_id, a.attestation_envelope, a.scrub_signature_classical,
                        local->pqc_signer(), crypto::base64_encode(local->public_key())};
}

// Completes the stored row in the background, on the engine's runtime: the call that stored it does
// not wait, and nothing the task does reaches that caller. The task keeps the directory and the
// signer alive until it ends; a task still queued when the runtime shuts down is dropped and its
// row stays pending for the sweep.
void start_cold_path(const engine::Engine& e, std::shared_ptr<fed::FederationDirectory> directory,
                     ColdPathBundle bundle) {
  // Without shared state or a runtime there is nowhere to run the task. The call then returns
  // quietly and the row stays pending; the write that came before it still counts as successful.
  const auto& shared = e.shared();
  if (!shared || !shared->runtime) return;
  // The task owns what it captures, both moved in, and holds no reference to the engine or to this
  // function's arguments. Keep it so: the closure may run after this function and its caller have
  // returned, when a captured reference would dangle.
  shared->runtime->spawn_detached([directory = std::move(directory), bundle = std::move(bundle)] {
    fed::cold_path_complete_attestation(*directory, *bundle.signer, bundle.local_ed25519_base64,
                                        bundle.attestation_id, bundle.envelope, bundle.scrub_signature_classical);
  });
}

// The scoped listings: the caller's scope first (a failure is its own ValueError), then the page.
Result<std::string, PyErrRecord> scoped_page(engine::Engine& e, std::string_view operation,
                                             const fed::AttestationFilter& filter,
                                             const std::optional<fed::AttestationCursor>& cursor, std::int64_t limit,
                                             std::optional<std::string_view> caller) {
  // Checked before the scope is resolved, so a caller id holding U+0000 never reaches the
  // directory lookup. It is reported as a read error, unlike the plain ValueError of a failed
  // resolution.
  if (caller && text_contains_nul(*caller)) {
    return fail(read_error_to_pyerr(
        errors::ReadError::invalid_argument("caller_occurrence_key_id must not contain U+0000")));
  }
  // An absent caller is resolved too, not skipped: the result is the scope that limits which rows
  // the page may show, so it has to be passed on in both cases. The limit, the filter texts and
  // the cursor are checked only after this, so a bad caller is reported before a bad limit.
  auto scope = reads::resolve_caller_admission(*fed::engine_directory(e), caller);
  if (!scope) return fail(PyErrRecord::make(PyExc::ValueError, std::move(scope.error().message)));
  auto page = fed::list_attestation_page_json(e.backend(), operation, filter, cursor, limit, *scope);
  if (!page) return fail(read_error_to_pyerr(std::move(page.error())));
  return std::move(*page);
}

// Three outcomes: no text gives a successful empty optional, meaning the first page; text that
// does not decode gives a ValueError; otherwise the cursor. Its version is not checked here but
// later, by the listing.
Result<std::optional<fed::AttestationCursor>, PyErrRecord> read_cursor(std::optional<std::string_view> text) {
  if (!text) return std::optional<fed::AttestationCursor>{};
  auto c = fed::attestation_cursor_from_json(*text);
  if (!c) return fail(PyErrRecord::make(PyExc::ValueError, "AttestationCursor JSON decode: " + c.error().message()));
  return std::optional<fed::AttestationCursor>(std::move(*c));
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned span
// stays valid. In each entry the params list and the lambda's parameters after the engine must
// agree in order and type, and the signature at the head of the help text should match them too.
std::span<const MethodDef> attestation_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "put_attestation",
          "put_attestation($self, signed_attestation_json)\n--\n\nFederation directory: write an attestation.",
          params(str_arg("signed_attestation_json")),
          [](engine::Engine& e, std::string_view text) -> Result<std::monostate, PyErrRecord> {
            auto signed_attestation = fed::signed_attestation_from_json(text);
            if (!signed_attestation) {
              return fail(PyErrRecord::make(PyExc::ValueError,
                                            "SignedAttestation JSON decode: " + signed_attestation.error().message()));
            }
            // Must come before the write: put_attestation takes the record by move, and its
            // envelope, id and signature can no longer be relied on after that.
            auto bundle = cold_path_bundle(e, signed_attestation->attestation);
            const auto& directory = fed::engine_directory(e);
            auto ok = directory->put_attestation(std::move(signed_attestation->attestation));
            if (!ok) return fail(federation_error_to_pyerr(std::move(ok.error())));
            // Started only after the row is stored, since the task completes an existing row; a
            // refused write starts nothing. The directory pointer is copied into the by-value
            // parameter, which gives the task its own share.
            if (bundle) start_cold_path(e, directory, std::move(*bundle));
            return std::monostate{};
          }),
      engine_method<kStorageCall>(
          "list_attestations_by",
          "list_attestations_by($self, attesting_key_id)\n--\n\nFederation directory: list attestations issued by "
          "`attesting_key_id`.",
          params(key_id_arg("attesting_key_id")),
          [](engine::Engine& e, std::string_view key_id) -> Result<std::string, FederationError> {
            // This listing takes no caller, limit or cursor, so it returns the key's whole
            // federation-tier list at once. The paged listings below cover both tiers and apply
            // the caller's scope.
            auto rows = fed::engine_directory(e)->list_attestations_by(key_id);
            if (!rows) return fail(std::move(rows.error()));
            return fed::serialize_attestation_list(*rows);
          }),
      engine_method<kStorageCall>(
          "list_attestations",
          "list_attestations($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
          "Bulk-list federation_attestations. Returns JSON-encoded\n`AttestationListPage`.",
          params(str_arg("filter_json"), nullable_str_arg("cursor_json"), int_arg("limit"),
                 nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit, std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // The filter is decoded before the cursor, so when both are malformed the filter's
            // error is the one reported.
            auto filter = fed::attestation_filter_from_json(filter_json);
            if (!filter) {
              return fail(
                  PyErrRecord::make(PyExc::ValueError, "AttestationFilter JSON decode: " + filter.error().message()));
            }
            auto cursor = read_cursor(cursor_json);
            if (!cursor) return fail(std::move(cursor.error()));
            return scoped_page(e, "list_attestations", *filter, *cursor, limit, caller);
          }),
      engine_method<kStorageCall>(
          "list_attestations_for",
          "list_attestations_for($self, target_key_id, cursor_json=None, limit=100, caller_occurrence_key_id=None)"
          "\n--\n\n"
          "List every attestation whose subject is `target_key_id` (`attested_key_id = target_key_id`), newest "
          "first and cursor-paged (pass a page's `next_cursor` back as `cursor_json`; limit 1..10000). The read "
          "scope is built from `caller_occurrence_key_id`; without it the caller is unauthenticated and only "
          "broad-scope attestations are admitted. Returns JSON-encoded `AttestationListPage`.",
          params(key_id_arg("target_key_id"), opt_str_arg("cursor_json"), int_arg("limit", std::int64_t{100}),
                 opt_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view target, std::optional<std::string_view> cursor_json,
             std::int64_t limit, std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            auto cursor = read_cursor(cursor_json);
            if (!cursor) return fail(std::move(cursor.error()));
            // A default filter sets no condition, so the target key assigned below is the only
            // one; the caller's scope then narrows the result further. The rest is the same path
            // as list_attestations, with another operation name in its failure texts.
            fed::AttestationFilter filter;
            filter.attested_key_id = std::string(target);
            return scoped_page(e, "list_attestations_for", filter, *cursor, limit, caller);
          }),
      engine_method<kStorageCall>(
          "attach_attestation_pqc_signature",
          "attach_attestation_pqc_signature($self, attestation_id, scrub_signature_pqc)\n--\n\nAttach a post-quantum "
          "(ML-DSA-65) signature to a hybrid-pending federation_attestations row, after verifying it under the "
          "attester's registered key.",
          params(str_arg("attestation_id"), str_arg("scrub_signature_pqc")),
          [](engine::Engine& e, std::string_view id, std::string_view sig) -> Result<std::monostate, FederationError> {
            auto ok = fed::engine_directory(e)->attach_attestation_pqc_signature(id, sig);
            if (!ok) return fail(std::move(ok.error()));
            return std::monostate{};
          }),
      engine_method<kStorageCall>(
          "attestation_upsert_local",
          "attestation_upsert_local($self, input_json)\n--\n\nUpsert a local-tier self-attestation from a "
          "LocalAttestationInput, replacing on (occurrence, dimension). The signature is deferred: the row is tier "
          "local, cohort scope self, until promoted. Returns the new attestation_id.",
          params(str_arg("input_json")),
          [](engine::Engine& e, std::string_view text) { return write_local(e, text, true); }),
      engine_method<kStorageCall>(
          "attestation_insert_local",
          "attestation_insert_local($self, input_json)\n--\n\nAppend a local-tier attestation from a "
          "LocalAttestationInput (multi-valued or event dimensions); nothing is replaced. Returns the new "
          "attestation_id.",
          params(str_arg("input_json")),
          [](engine::Engine& e, std::string_view text) { return write_local(e, text, false); }),
      engine_method<kStorageCall>(
          "attestation_upsert_local_many",
          "attestation_upsert_local_many($self, inputs_json)\n--\n\nUpsert each LocalAttestationInput of a JSON "
          "array, collapsing on (occurrence, dimension) like attestation_upsert_local; returns a JSON array of the "
          "attestation_ids in input order.",
          params(str_arg("inputs_json")),
          [](engine::Engine& e, std::string_view text) { return write_local_many(e, text, true); }),
      engine_method<kStorageCall>(
          "attestation_insert_local_many",
          "attestation_insert_local_many($self, inputs_json)\n--\n\nAppend a fresh local-tier row per "
          "LocalAttestationInput of a JSON array; returns a JSON array of the attestation_ids in input order.",
          params(str_arg("inputs_json")),
          [](engine::Engine& e, std::string_view text) { return write_local_many(e, text, false); }),
      engine_method<kStorageCall>(
          "attestation_promote",
          "attestation_promote($self, attestation_id)\n--\n\nPromote a local-tier self-attestation to federation "
          "tier: canonicalize the row's envelope (RFC 8785), hybrid-sign the canonical bytes synchronously, write the "
          "scrub envelope and set the tier to federation. Returns True on promotion, False when the row was already "
          "federation-tier.",
          params(str_arg("attestation_id")),
          [](engine::Engine& e, std::string_view id) -> Result<bool, FederationError> { return promote(e, id); }),
  };
  return k;
}

// Initialized at load time as a namespace-scope constant. It is given the function and not the
// table, which is built only when that function is first called.
const EngineMethodTables kRegistered{"federation.directory.attestations", "federation attestations",
                                     attestation_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Entries are tied to methods and arguments by their text alone, so a renamed method or argument
// must be changed here as well. Methods that take and return plain values, such as
// attestation_promote, have no entry, and the single local writes list only their input because
// they return a bare id.
void federation_directory_attestations_shapes(MethodShapes& s) {
  s.takes<federation::SignedAttestation>("put_attestation", "signed_attestation_json")
      .returns<std::vector<federation::Attestation>>("list_attestations_by")
      .takes<federation::LocalAttestationInput>("attestation_upsert_local", "input_json")
      .takes<federation::LocalAttestationInput>("attestation_insert_local", "input_json")
      .takes<std::vector<federation::LocalAttestationInput>>("attestation_upsert_local_many", "inputs_json")
      .returns<std::vector<std::string>>("attestation_upsert_local_many")
      .takes<std::vector<federation::LocalAttestationInput>>("attestation_insert_local_many", "inputs_json")
      .returns<std::vector<std::string>>("attestation_insert_local_many")
      .takes<federation::AttestationFilter>("list_attestations", "filter_json")
      .takes<federation::AttestationCursor>("list_attestations", "cursor_json")
      .returns<federation::AttestationListPage>("list_attestations")
      .takes<federation::AttestationCursor>("list_attestations_for", "cursor_json")
      .returns<federation::AttestationListPage>("list_attestations_for");
}
}  // namespace
// Uses the same group name as kRegistered above; keep the two alike.
const EngineShapeTables kShapes{"federation.directory.attestations", federation_directory_attestations_shapes};

}  // namespace quarn::ffi
