// Engine methods of the replication budget, the eviction pass, actor eviction and the holder
// listings. Arguments are checked before any storage work; a BlobError raises its bare kind token
// (RuntimeError "blob_backend" for store failures) and logs its detail.
#include <string>
#include <variant>

#include "blobs/body.hpp"
#include "engine/lifecycle.hpp"
#include "federation/directory/directory.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/time.hpp"
#include "replication/store.hpp"
#include "signing/local_signer.hpp"

namespace quarn::ffi {
namespace {

// The background sweeper of every engine runs the replication pass.
[[maybe_unused]] const bool kEvictionPassInstalled =
    (engine::install_eviction_pass(replication::eviction_pass_factory()), true);

// evict_actor_json raises this as a ValueError when the engine has no local signer, before it
// reaches the backend.
constexpr std::string_view kEvictNeedsSigner =
    "evict_actor requires a hybrid (Ed25519 + ML-DSA-65) LocalSigner to sign federation-tier withdraws (QD "
    "5.3.2.4.3.1); none is configured on this engine";

// Carries its text to Python unchanged, for bad arguments. Store failures go through
// blob_error_to_pyerr instead, which raises the bare kind token.
PyErrRecord value_error(std::string text) { return PyErrRecord::make(PyExc::ValueError, std::move(text)); }

// Text that storage cannot hold is refused before any work.
Result<void, PyErrRecord> refuse_nul_text(std::string_view argument, std::string_view text) {
  // The view carries its length, so a NUL in the middle is found as well: a three-character text
  // with NUL second is refused at position 1. Empty text passes.
  if (text.find('\0') == std::string_view::npos) return {};
  return fail(blob_error_to_pyerr(errors::BlobError::invalid_argument(std::string(argument) + " contains U+0000")));
}

// A success never holds a null pointer, so callers dereference it without a test of their own. The
// shared pointer keeps the configuration alive while the caller reads it, even if the current one
// is replaced meanwhile.
Result<std::shared_ptr<const engine::ReplicationConfig>, PyErrRecord> slot_config() {
  auto config = engine::current_replication_config();
  if (!config) return fail(engine_error_to_pyerr(errors::EngineError::no_engine()));
  return config;
}

// Text that does not parse as a SHA-256 becomes a ValueError with the parser's own message, so a
// malformed hash fails before the backend is used.
Result<blobs::Sha256, PyErrRecord> address(std::string_view hex) {
  auto sha = blobs::parse_sha256_text(hex);
  if (!sha) return fail(value_error(std::move(sha.error().message)));
  return *sha;
}

// The order of the checks decides which error a caller sees when several apply: the time first,
// then the signer, then a NUL in the key. With an unreadable now_iso and no signer, the time is
// what gets reported.
Result<std::string, PyErrRecord> evict_actor_json(engine::Engine& e, std::string_view key_id,
                                                  std::string_view now_iso) {
  auto now = json::parse_rfc3339(now_iso);
  if (!now) return fail(value_error("evict_actor now_iso parse: " + now.error()));
  // This must stay ahead of the eviction call, which dereferences the signer.
  if (!e.local_signer()) return fail(value_error(std::string(kEvictNeedsSigner)));
  if (auto ok = refuse_nul_text("attesting_key_id", key_id); !ok) return fail(std::move(ok.error()));
  // The time passed on is the caller's now_iso, not the clock, unlike the two listings below,
  // which read the clock themselves.
  auto report = replication::evict_actor(e.backend(), *federation::engine_directory(e), *e.local_signer(), key_id,
                                         *now);
  // Only an error of the whole eviction raises. Withdrawals that failed one by one are a count in
  // the report, so a caller has to read withdraws_failed even when the call succeeds.
  if (!report) return fail(blob_error_to_pyerr(std::move(report.error())));
  return replication::evict_actor_report_json(*report);
}

Result<std::string, PyErrRecord> list_holders_json(engine::Engine& e, std::string_view hex) {
  auto sha = address(hex);
  if (!sha) return fail(std::move(sha.error()));
  // The lambda is generic because the store's type follows the backend's dialect, and its body has
  // to compile for both. The clock is read once per call and fixes where the hold window starts.
  auto holders = engine::with_store<replication::Store>(
      e.backend(), [&](auto& s) { return s.list_holders(*sha, quarn::utc_now()); });
  if (!holders) return fail(blob_error_to_pyerr(std::move(holders.error())));
  return replication::string_array_json(*holders);
}

// The window is strict here, whereas list_holders_json lifts it for a blob stored locally. The two
// can therefore disagree: a hold asserted 30 hours ago on a blob stored here makes its key a
// holder there, yet the blob is absent from this list.
Result<std::string, PyErrRecord> list_held_by_json(engine::Engine& e, std::string_view key_id) {
  if (auto ok = refuse_nul_text("attesting_key_id", key_id); !ok) return fail(std::move(ok.error()));
  auto held = engine::with_store<replication::Store>(
      e.backend(), [&](auto& s) { return s.list_held_by(key_id, quarn::utc_now()); });
  if (!held) return fail(blob_error_to_pyerr(std::move(held.error())));
  return replication::hash_array_json(*held);
}

}  // namespace

// The table is a function-local static, built on the first call and kept until the program ends,
// so the returned span stays valid. In each entry the docstring's first line, up to the "--", is
// the signature Python shows; its argument names must agree with those in params().
std::span<const MethodDef> replication_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "set_storage_budget_bytes",
          "set_storage_budget_bytes($self, budget)\n--\n\nSet the storage budget for federation_blobs in bytes "
          "(18446744073709551615 is unbounded). Every finite budget restarts the background eviction sweeper with "
          "it; the unbounded budget stops it.",
          params(int_arg<std::uint64_t>("budget")),
          [](engine::Engine& e, std::uint64_t budget) -> Result<std::monostate, PyErrRecord> {
            if (auto ok = engine::set_storage_budget_bytes(budget, &e); !ok) {
              return fail(engine_error_to_pyerr(std::move(ok.error())));
            }
            return std::monostate{};
          }),
      engine_method<kStorageCall>(
          "cache_budget_bytes",
          "cache_budget_bytes($self)\n--\n\nThe current storage budget in bytes (18446744073709551615: unbounded).",
          params(), [](engine::Engine&) -> Result<std::uint64_t, PyErrRecord> {
            // The budget belongs to the current configuration, not to the engine argument, which
            // is why that parameter is unnamed.
            auto config = slot_config();
            if (!config) return fail(std::move(config.error()));
            return (*config)->storage_budget_bytes;
          }),
      engine_method<kStorageCall>(
          "cache_usage_bytes",
          "cache_usage_bytes($self)\n--\n\nThe bytes held in federation_blobs (the sum of size_bytes).", params(),
          [](engine::Engine& e) -> Result<std::uint64_t, PyErrRecord> {
            // The configuration is fetched only for its failure: without a current one the call
            // raises the no-engine error instead of summing the table. Its value plays no part in
            // the result.
            if (auto config = slot_config(); !config) return fail(std::move(config.error()));
            // An empty table gives 0, since both dialects' statements coalesce the missing sum.
            auto bytes = engine::with_store<replication::Store>(e.backend(), [](auto& s) { return s.blob_bytes(); });
            if (!bytes) return fail(blob_error_to_pyerr(std::move(bytes.error())));
            return *bytes;
          }),
      engine_method<kStorageCall>(
          "sweep_evictions_once",
          "sweep_evictions_once($self)\n--\n\nRun one eviction pass now with the current budget; returns the number "
          "of blobs evicted.",
          params(), [](engine::Engine& e) -> Result<std::uint64_t, PyErrRecord> {
            // The configuration is taken once and then moved into the sweeper, so it must not be
            // read after that call.
            auto config = slot_config();
            if (!config) return fail(std::move(config.error()));
            auto report = replication::run_eviction_sweep(replication::sweeper_for(e, std::move(*config)));
            if (!report) return fail(blob_error_to_pyerr(std::move(report.error())));
            return report->rows_evicted;
          }),
      engine_method<kStorageCall>(
          "evict_actor_json",
          "evict_actor_json($self, attesting_key_id, now_iso)\n--\n\nWithdraw every holds-bytes attestation of the "
          "key (signed by the local hybrid identity, asserted at now_iso) and delete the blobs they name. Returns "
          "{\"blobs_evicted\",\"withdraws_emitted\",\"withdraws_failed\"} as JSON text.",
          params(key_id_arg("attesting_key_id"), str_arg("now_iso")),
          [](engine::Engine& e, std::string_view key_id, std::string_view now_iso) {
            return evict_actor_json(e, key_id, now_iso);
          }),
      engine_method<kStorageCall>(
          "list_holders_json",
          "list_holders_json($self, sha256_hex)\n--\n\nThe key ids holding the blob and not withdrawn, as a JSON "
          "array; holds older than 24 hours count only while the blob is stored here.",
          params(str_arg("sha256_hex")),
          [](engine::Engine& e, std::string_view hex) { return list_holders_json(e, hex); }),
      engine_method<kStorageCall>(
          "list_held_by_json",
          "list_held_by_json($self, attesting_key_id)\n--\n\nThe SHA-256 (hex) of every blob the key holds by a "
          "holds-bytes attestation of the last 24 hours that it has not withdrawn, as a JSON array.",
          params(key_id_arg("attesting_key_id")),
          [](engine::Engine& e, std::string_view key_id) { return list_held_by_json(e, key_id); }),
  };
  return k;
}

const EngineMethodTables kRegistered{"replication", "replication budget and eviction", replication_methods};

}  // namespace quarn::ffi

// The eviction's report as evict_actor_report_json writes it, for the method reference: a
// declaration that only describes (WrittenOnly), every count always present.
template <>
struct quarn::json::Describe<quarn::replication::EvictActorReport> {
  using T = quarn::replication::EvictActorReport;
  // The keys are literals, so renaming one in the report's JSON means changing it here and in the
  // docstring of evict_actor_json too.
  static constexpr auto def = json::record<T>(
      "EvictActorReport", json::field("blobs_evicted", &T::blobs_evicted),
      json::field("withdraws_emitted", &T::withdraws_emitted), json::field("withdraws_failed", &T::withdraws_failed));
};
// Both specialisations stand outside quarn::ffi because C++ allows them only in a namespace
// enclosing the primary template. They must also come before replication_shapes, which uses the
// described type.
template <>
struct quarn::json::WrittenOnly<quarn::replication::EvictActorReport> : std::true_type {};

namespace quarn::ffi {

// The JSON its methods give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The names must match those in the method table. Hashes are listed as strings because
// list_held_by_json gives them as hex text, and the methods that return plain integers have no
// JSON shape to declare.
void replication_shapes(MethodShapes& s) {
  s.returns<replication::EvictActorReport>("evict_actor_json")
      .returns<std::vector<std::string>>("list_holders_json")
      .returns<std::vector<std::string>>("list_held_by_json");
}
}  // namespace

const EngineShapeTables kShapes{"replication", replication_shapes};

}  // namespace quarn::ffi
