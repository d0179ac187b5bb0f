// Engine methods of key revocations: the write (put_revocation, and deregister_federation_key which
// shares its body), the post-quantum completion, the revocations of one key, the paged log, and the
// post-quantum sweep over the three federation tables.
#include "engine/lifecycle.hpp"
#include "engine/tasks.hpp"
#include "federation/directory/attestations/attestations.hpp"
#include "federation/directory/backends.hpp"
#include "federation/directory/page_shapes.hpp"
#include "federation/directory/pqc_sweep/pqc_sweep.hpp"
#include "federation/directory/revocations/revocations.hpp"
#include "federation/directory/revocations/store.hpp"
#include "federation/directory/revocations/submit.hpp"
#include "federation/records/revocation.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "quarn/crypto/encoding.hpp"
#include "reads/store.hpp"
#include "signing/local_signer.hpp"

namespace quarn::ffi {

namespace fed = ::quarn::federation;
using errors::FederationError;

namespace {

// Raised by run_pqc_sweep, which has nothing to do without the key. put_revocation does not use
// it: there a missing key just skips the completion.
constexpr const char* kNoLocalPqc =
    "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)";

// What the cold path needs of one stored row, copied before the write.
struct CompletionRequest {
  // Held in canonical form when the submitted text is a UUID, so the completion looks for the same
  // text the row is stored under.
  std::string revocation_id;
  json::Value envelope;
  std::string scrub_signature_classical;
  // Shared ownership keeps the signer alive for the completion, independently of the identity it
  // was taken from.
  std::shared_ptr<keyring::PqcSigner> signer;
  std::string local_ed25519_base64;
};

// None when the engine has no local signer, or has one without a post-quantum key. A returned
// identity therefore has a non-null signer, which submit_revocation relies on when it dereferences
// it.
std::optional<fed::LocalPqcIdentity> local_pqc_identity(const engine::Engine& e) {
  const auto& local = e.local_signer();
  if (!local || !local->pqc_signer()) return std::nullopt;
  return fed::LocalPqcIdentity{local->pqc_signer(), crypto::base64_encode(local->public_key())};
}

// The count field is `signed_rows` because `signed` is a C++ keyword; Python callers see it as
// "signed". The same three names are used for the totals in run_pqc_sweep_method.
PyValue counts_dict(const fed::TableSweepCounts& c) {
  PyValue d = PyValue::dict();
  d.set("scanned", PyValue::uinteger(c.scanned));
  d.set("signed", PyValue::uinteger(c.signed_rows));
  d.set("failed", PyValue::uinteger(c.failed));
  return d;
}

// The object form, or the positional form of exactly three values.
Result<fed::RevocationFilter, PyErrRecord> read_filter(std::string_view text) {
  // Gives decoder errors and the length error below the same exception type and prefix.
  auto refuse = [](std::string detail) {
    return fail(PyErrRecord::make(PyExc::ValueError, "RevocationFilter JSON decode: " + detail));
  };
  // Decoding comes first, so malformed text is reported with the decoder's own message and the
  // length check sees just what the decoder accepted.
  auto filter = json::decode<fed::RevocationFilter>(text);
  if (!filter) return refuse(filter.error().message());
  // Skips JSON whitespace to find the opening character, so an array with leading blanks is still
  // recognised. The object form avoids the second parse.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    auto items = json::parse(text);
    // Checks the element count of the positional form by itself. An array of four values that got
    // through the decoder is refused with "invalid length 4, expected 3 elements".
    if (items && items->if_array() && items->if_array()->size() != 3) {
      return refuse("invalid length " + std::to_string(items->if_array()->size()) + ", expected 3 elements");
    }
  }
  return std::move(*filter);
}

// No text means no cursor, so the listing starts at the first page. Text that does not decode is
// an error, never a silent restart. The cursor's version is not checked at this point.
Result<std::optional<fed::RevocationCursor>, PyErrRecord> read_cursor(std::optional<std::string_view> text) {
  if (!text) return std::optional<fed::RevocationCursor>();
  auto cursor = json::decode<fed::RevocationCursor>(*text);
  if (!cursor) {
    return fail(PyErrRecord::make(PyExc::ValueError, "RevocationCursor JSON decode: " + cursor.error().message()));
  }
  return std::optional<fed::RevocationCursor>(std::move(*cursor));
}

// The start-up sweep of PostgreSQL engines: one batch of 1000 rows per table, completed through the
// engine's directory. The work keeps the directory and the backend, not the engine.
engine::StartupPqcSweepWork startup_sweep(const engine::Engine& e, std::function<bool()> stop) {
  // What the work needs is taken from the engine now and held by the closure, so it can run later
  // without touching the engine.
  return [directory = fed::engine_directory(e), backend = e.backend(), local = e.local_signer(),
          stop = std::move(stop)] {
    // Built when the work runs, not when it is created. The work expects an engine that has a
    // local signer, since `local` is dereferenced directly.
    fed::LocalPqcIdentity identity{local->pqc_signer(), crypto::base64_encode(local->public_key())};
    const fed::PqcSweepReport report = fed::sweep_hybrid_pending_rows(*directory, backend, identity, 1000, stop);
    const fed::TableSweepCounts totals = report.totals();
    // Filled by position: the three totals, then the signed counts of keys, attestations and
    // revocations. This order must follow the fields of StartupPqcSweepSummary.
    return engine::StartupPqcSweepSummary{totals.scanned,          totals.signed_rows,
                                          totals.failed,           report.keys.signed_rows,
                                          report.attestations.signed_rows, report.revocations.signed_rows};
  };
}

// Static initialisation installs the hook. The comma expression gives the constant a value to
// hold, and nothing reads it afterwards.
[[maybe_unused]] const bool kStartupSweepInstalled = (engine::install_startup_pqc_sweep(startup_sweep), true);

}  // namespace

// Decodes, copies what the completion needs, writes, then completes. Failure to decode or to write
// is returned to the caller; the outcome of the completion is not.
Result<std::monostate, PyErrRecord> submit_revocation(engine::Engine& e, std::string_view text) {
  auto signed_revocation = fed::signed_revocation_from_json(text);
  if (!signed_revocation) {
    return fail(PyErrRecord::make(PyExc::ValueError, "SignedRevocation JSON decode: " +
                                                         signed_revocation.error().message()));
  }
  // A reference into the decoded value, whose contents are moved into the directory below.
  // Whatever is needed after the write must be copied before it.
  fed::Revocation& r = signed_revocation->revocation;
  std::optional<CompletionRequest> request;
  // Without a local post-quantum key no request is made, and the row stays as the submitter sent
  // it.
  if (auto local = local_pqc_identity(e)) {
    // The id the row is stored under: the canonical text of a UUID (a non-UUID is refused anyway).
    auto id = fed::canonical_uuid_text(r.revocation_id);
    // The envelope and classical signature are copied because `r` is still to be written. The
    // signer and public key can be moved, as `local` ends with this block.
    request = CompletionRequest{id ? *id : r.revocation_id, r.revocation_envelope, r.scrub_signature_classical,
                                std::move(local->signer), std::move(local->ed25519_pubkey_base64)};
  }
  auto directory = fed::engine_directory(e);
  // A refused write returns here, so the completion never runs for a revocation that this call did
  // not store.
  if (auto ok = directory->put_revocation(std::move(r)); !ok) {
    return fail(federation_error_to_pyerr(std::move(ok.error())));
  }
  // Completed before the call returns, as key writes are: what a caller reads back afterwards does
  // not change under it. A failed completion is logged and left to the sweep.
  if (request) {
    fed::cold_path_complete_revocation(*directory, *request->signer, request->local_ed25519_base64,
                                       request->revocation_id, request->envelope, request->scrub_signature_classical);
  }
  return std::monostate{};
}

// The batch size applies per table, so with 1000 one call may take up to 3000 rows over the three
// tables.
Result<PyValue, PyErrRecord> run_pqc_sweep_method(engine::Engine& e, std::int64_t batch_size) {
  auto local = local_pqc_identity(e);
  if (!local) return fail(PyErrRecord::make(PyExc::ValueError, kNoLocalPqc));
  // The directory is a temporary that lives until the end of this full expression, which covers
  // the whole sweep. The counts are therefore final when the report is read.
  const fed::PqcSweepReport report =
      fed::sweep_hybrid_pending_rows(*fed::engine_directory(e), e.backend(), *local, batch_size);
  const fed::TableSweepCounts totals = report.totals();
  PyValue out = PyValue::dict();
  out.set("scanned", PyValue::uinteger(totals.scanned));
  out.set("signed", PyValue::uinteger(totals.signed_rows));
  out.set("failed", PyValue::uinteger(totals.failed));
  // Keyed by table name, and filled completely before it is moved into `out`.
  PyValue by_table = PyValue::dict();
  by_table.set("federation_keys", counts_dict(report.keys));
  by_table.set("federation_attestations", counts_dict(report.attestations));
  by_table.set("federation_revocations", counts_dict(report.revocations));
  out.set("by_table", std::move(by_table));
  return out;
}

std::span<const MethodDef> revocation_methods() {
  // Static, because the function returns a span over this array and the entries must outlive the
  // call.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "put_revocation", "put_revocation($self, signed_revocation_json)\n--\n\nFederation directory: write a revocation.",
          params(str_arg("signed_revocation_json")),
          [](engine::Engine& e, std::string_view text) { return submit_revocation(e, text); }),
      engine_method<kStorageCall>(
          "attach_revocation_pqc_signature",
          "attach_revocation_pqc_signature($self, revocation_id, scrub_signature_pqc)\n--\n\nFederation directory: "
          "attach PQC signature to a hybrid-pending\nfederation_revocations row.",
          params(str_arg("revocation_id"), str_arg("scrub_signature_pqc")),
          [](engine::Engine& e, std::string_view id, std::string_view sig) -> Result<std::monostate, FederationError> {
            // The federation error is returned as it is, whereas submit_revocation maps its own to
            // a Python error first. Success without a value becomes a monostate.
            auto ok = fed::engine_directory(e)->attach_revocation_pqc_signature(id, sig);
            if (!ok) return fail(std::move(ok.error()));
            return std::monostate{};
          }),
      engine_method<kStorageCall>(
          "revocations_for",
          "revocations_for($self, revoked_key_id)\n--\n\nFederation directory: list revocations targeting "
          "`revoked_key_id`.",
          params(key_id_arg("revoked_key_id")),
          [](engine::Engine& e, std::string_view key_id) -> Result<std::string, FederationError> {
            auto rows = fed::engine_directory(e)->revocations_for(key_id);
            if (!rows) return fail(std::move(rows.error()));
            return fed::revocations_json(*rows);
          }),
      engine_method<kStorageCall>(
          "list_revocations",
          "list_revocations($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\nBulk-list "
          "federation_revocations. Returns JSON-encoded\n`RevocationListPage`.",
          params(str_arg("filter_json"), Param<OptConv<StrConv>>{"cursor_json", false, std::nullopt},
                 int_arg("limit"), nullable_key_id_arg("caller_occurrence_key_id")),
          [](engine::Engine& e, std::string_view filter_json, std::optional<std::string_view> cursor_json,
             std::int64_t limit, std::optional<std::string_view> caller) -> Result<std::string, PyErrRecord> {
            // The order of the checks decides which error a caller sees: filter, cursor, caller,
            // then limit. A bad filter sent with limit 0 is reported as a filter error.
            auto filter = read_filter(filter_json);
            if (!filter) return fail(std::move(filter.error()));
            auto cursor = read_cursor(cursor_json);
            if (!cursor) return fail(std::move(cursor.error()));
            // Acts as a gate: a caller that cannot be resolved ends the call with a ValueError.
            // The listing below takes no scope, so the result does not narrow the rows.
            auto scope = reads::resolve_caller_admission(*fed::engine_directory(e), caller);
            if (!scope) return fail(PyErrRecord::make(PyExc::ValueError, scope.error().message));
            // Both ends are allowed: 1 and 10000 pass, 0 and 10001 are refused before the backend
            // is queried.
            if (limit < 1 || limit > 10000) {
              return fail(read_error_to_pyerr(
                  errors::ReadError::invalid_argument("limit must be in [1, 10000], got " + std::to_string(limit))));
            }
            // The generic lambda receives the concrete backend as `b`, and its type selects the
            // matching list_revocations overload. The first argument is not needed. Capturing by
            // reference works because the page is produced before this statement ends.
            auto page = engine::with_dialect(
                e.backend(), [&](auto, auto& b) { return fed::list_revocations(b, *filter, *cursor, limit); });
            if (!page) return fail(read_error_to_pyerr(std::move(page.error())));
            // On PostgreSQL a full page carries a next cursor even if nothing follows: 50 rows at
            // limit 50 give one, 49 give none. A client may thus meet an empty last page.
            return fed::revocation_page_json(*page);
          }),
  };
  return k;
}

// Registers a pointer to the function, not the array, so the method table is built when
// revocation_methods is first called.
const EngineMethodTables kRegistered{"federation.directory.revocations",
                                     "revocations, emitted attestations and delegation", revocation_methods};

// The methods of this file that the README lists under "engine lifecycle, registries and capsules".
std::span<const MethodDef> revocation_methods_pqc_sweep() {
  // Kept apart from the table above because a registration carries one heading for all its
  // methods.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "run_pqc_sweep",
          "run_pqc_sweep($self, batch_size=1000)\n--\n\nComplete, with the local ML-DSA-65 key, up to `batch_size` "
          "hybrid-pending rows per table (federation_keys, federation_attestations, federation_revocations) that "
          "this engine signed. Returns {\"scanned\", \"signed\", \"failed\", \"by_table\"}.",
          params(int_arg("batch_size", std::int64_t{1000})),
          [](engine::Engine& e, std::int64_t batch_size) { return run_pqc_sweep_method(e, batch_size); }),
  };
  return k;
}

// Has its own registration name, distinct from that of the other revocation methods.
const EngineMethodTables kRegisteredPqcSweep{"federation.directory.revocations.pqc_sweep",
                                             "engine lifecycle, registries and capsules", revocation_methods_pqc_sweep};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Methods and arguments are named by text here, so renaming one in the tables above means changing
// it here too. attach_revocation_pqc_signature is absent because its arguments are plain strings,
// not JSON records.
void federation_directory_revocations_shapes(MethodShapes& s) {
  s.takes<federation::SignedRevocation>("put_revocation", "signed_revocation_json")
      .returns<std::vector<federation::Revocation>>("revocations_for")
      .takes<federation::RevocationFilter>("list_revocations", "filter_json")
      .takes<federation::RevocationCursor>("list_revocations", "cursor_json")
      .returns<federation::RevocationPage>("list_revocations");
}
}  // namespace
// Uses the same name as kRegistered, under which the described methods are registered.
const EngineShapeTables kShapes{"federation.directory.revocations", federation_directory_revocations_shapes};

}  // namespace quarn::ffi
