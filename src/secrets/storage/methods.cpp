// Engine methods of the secrets storage: store, retrieve, recall, list, forget, the access log,
// the statistics and the liveness probe. Each runs with the interpreter lock released; a
// SecretsError becomes NotFound, Transient or Permanent by its kind token, with its display text.
#include <optional>
#include <string>

#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "secrets/storage/records.hpp"
#include "secrets/storage/shapes.hpp"
#include "secrets/storage/store.hpp"
#include "util/fmt.hpp"

namespace quarn::ffi {
namespace {

using engine::Engine;
using errors::SecretsError;

// Needed by secrets_list_stored, whose lambda answers in PyErrRecord; the other lambdas hand their
// SecretsError on unmapped.
PyErrRecord as_pyerr(SecretsError e) { return secrets_error_to_pyerr(std::move(e)); }

}  // namespace

// Builds the method table. Each entry joins a Python signature, its argument converters and a
// lambda that makes one Store call. The lambda's parameters must follow params(...) in order and
// type, and the signature in the doc text must be kept in step by hand.
std::span<const MethodDef> secrets_storage_methods() {
  // Static because the returned span points into this array; a plain local would be gone by the
  // time the caller reads it.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "secrets_store_secret",
          "secrets_store_secret($self, key, value, accessor)\n--\n\nv0.6.1 \xE2\x80\x94 Store a manually-keyed secret. "
          "AES-256-GCM encrypts\nunder the active master key; audited.",
          params(str_arg("key"), str_arg("value"), str_arg("accessor")),
          [](Engine& e, std::string_view key, std::string_view value, std::string_view accessor) {
            // The inner lambda is generic because the Store type differs by dialect, so the body
            // must compile for each of them. It captures by reference, and the store's result is
            // returned as it stands.
            return engine::with_store<secrets::storage::Store>(
                e.backend(), [&](auto& s) { return s.store_secret(key, value, accessor); });
          }),
      engine_method<kStorageCall>(
          "secrets_retrieve_secret",
          "secrets_retrieve_secret($self, key, accessor)\n--\n\nv0.6.1 \xE2\x80\x94 Retrieve a manually-keyed secret. "
          "Returns plaintext\nor `None`.",
          params(str_arg("key"), str_arg("accessor")),
          [](Engine& e, std::string_view key, std::string_view accessor) {
            // The plaintext is returned as the store gives it, with no JSON encoding, unlike the
            // recall below.
            return engine::with_store<secrets::storage::Store>(
                e.backend(), [&](auto& s) { return s.retrieve_secret(key, accessor); });
          }),
      engine_method<kStorageCall>(
          "secrets_recall_secret",
          "secrets_recall_secret($self, uuid, purpose, accessor, decrypt)\n--\n\nv0.6.1 \xE2\x80\x94 Recall a "
          "detected secret by UUID. Returns\nJSON-encoded `SecretRecallResult` or `None`.",
          params(str_arg("uuid"), str_arg("purpose"), str_arg("accessor"), bool_arg("decrypt")),
          [](Engine& e, std::string_view uuid, std::string_view purpose, std::string_view accessor,
             bool decrypt) -> Result<std::string, SecretsError> {
            // The uuid goes on as text; nothing here parses it, so judging a malformed one is left
            // to the store.
            auto r = engine::with_store<secrets::storage::Store>(
                e.backend(), [&](auto& s) { return s.recall_secret(uuid, purpose, accessor, decrypt); });
            // The error and the encoded string have different types, which is why the lambda
            // spells out its return type instead of having it deduced.
            if (!r) return fail(std::move(r.error()));
            return secrets::encode_recall_result(*r);
          }),
      engine_method<kStorageCall>(
          "secrets_list_stored",
          "secrets_list_stored($self, limit, filter_json)\n--\n\nv0.6.1 \xE2\x80\x94 Metadata-only listing. Returns "
          "JSON array of\n`SecretReference`.",
          params(int_arg<std::uint64_t>("limit"), str_arg("filter_json")),
          [](Engine& e, std::uint64_t limit, std::string_view filter_json) -> Result<std::string, PyErrRecord> {
            // Decoded before the store is opened, so a malformed filter costs no database work.
            auto filter = secrets::decode_list_filter(filter_json);
            // A bad filter is the caller's mistake and becomes a ValueError, which is no
            // SecretsError kind. That is why this lambda returns PyErrRecord and maps its store
            // errors itself.
            if (!filter) {
              return fail(PyErrRecord::make(PyExc::ValueError, fmt::fill("SecretsListFilter JSON decode: {}", filter.error())));
            }
            // The limit is passed on unsigned, while the dialect's list_secrets takes a signed
            // 64-bit one; no range check happens here.
            auto refs = engine::with_store<secrets::storage::Store>(
                e.backend(), [&](auto& s) { return s.list_stored_secrets(*filter, limit); });
            // Without as_pyerr the types would not match: the store fails with SecretsError, this
            // lambda with PyErrRecord.
            if (!refs) return fail(as_pyerr(std::move(refs.error())));
            return secrets::encode_secret_references(*refs);
          }),
      engine_method<kStorageCall>(
          "secrets_forget_secret",
          "secrets_forget_secret($self, uuid, accessor)\n--\n\nv0.6.1 \xE2\x80\x94 Audited delete. Returns `true` if "
          "the secret existed.",
          params(str_arg("uuid"), str_arg("accessor")),
          [](Engine& e, std::string_view uuid, std::string_view accessor) {
            // As with recall, the uuid stays text here and the store's result is returned
            // unchanged.
            return engine::with_store<secrets::storage::Store>(
                e.backend(), [&](auto& s) { return s.forget_secret(uuid, accessor); });
          }),
      engine_method<kStorageCall>(
          "secrets_get_access_logs",
          "secrets_get_access_logs($self, secret_uuid, limit)\n--\n\nv0.6.1 \xE2\x80\x94 Audit-log query. "
          "`secret_uuid=None` returns the\nglobal tail. Returns JSON array of `AccessLogEntry`.",
          params(Param<OptConv<StrConv>>{"secret_uuid", false, std::nullopt}, int_arg<std::uint64_t>("limit")),
          [](Engine& e, std::optional<std::string_view> uuid, std::uint64_t limit) -> Result<std::string, SecretsError> {
            // An absent secret_uuid stays an empty optional all the way down, where it selects the
            // statement without a WHERE clause.
            auto rows = engine::with_store<secrets::storage::Store>(
                e.backend(), [&](auto& s) { return s.get_access_logs(uuid, limit); });
            if (!rows) return fail(std::move(rows.error()));
            return secrets::encode_access_log(*rows);
          }),
      engine_method<kStorageCall>(
          "secrets_get_service_stats",
          "secrets_get_service_stats($self)\n--\n\nv0.6.1 \xE2\x80\x94 Service-wide observability stats. "
          "Returns\nJSON-encoded `SecretsServiceStats`.",
          params(), [](Engine& e) -> Result<std::string, SecretsError> {
            // The method takes no arguments, so the inner lambda captures nothing.
            auto s = engine::with_store<secrets::storage::Store>(
                e.backend(), [](auto& store) { return store.get_service_stats(); });
            if (!s) return fail(std::move(s.error()));
            return secrets::encode_service_stats(*s);
          }),
      engine_method<kStorageCall>(
          "secrets_is_healthy", "secrets_is_healthy($self)\n--\n\nv0.6.1 \xE2\x80\x94 Liveness probe.", params(),
          [](Engine& e) {
            return engine::with_store<secrets::storage::Store>(e.backend(), [](auto& s) { return s.is_healthy(); });
          }),
  };
  // The span covers the whole array, so a new entry above needs no count to be updated.
  return k;
}

// Nothing else here names this object, and a const at namespace scope has internal linkage, so its
// effect lies in its constructor. It receives the function, not the array, which is built when the
// function is first called.
const EngineMethodTables kRegistered{"secrets.storage", "secrets storage", secrets_storage_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Ties each method that gives or takes JSON to the C++ type behind it. Methods are matched by name
// string, so renaming one in the table above means renaming it here too.
void secrets_storage_shapes(MethodShapes& s) {
  // Written as prose because the method returns no JSON. Of several secrets under one key, a
  // retrieve gets the newest.
  s.notes("secrets_store_secret",
          "Returns None. The secret's id, the `uuid` that `secrets_recall_secret` and `secrets_forget_secret` take, "
          "is in its `SecretReference` of `secrets_list_stored`, whose `description` is the `key` given here. Each "
          "call stores a new secret, also under a key already stored: the listing then holds both.");
  // The types must agree with what the lambdas encode: a list of AccessLogEntry for the logs, for
  // example, and a single SecretsServiceStats for the statistics. The takes entry also names the
  // parameter, filter_json, that carries the JSON.
  s.returns<secrets::SecretRecallResult>("secrets_recall_secret")
      .takes<secrets::SecretsListFilter>("secrets_list_stored", "filter_json")
      .returns<std::vector<secrets::SecretReference>>("secrets_list_stored")
      .returns<std::vector<secrets::AccessLogEntry>>("secrets_get_access_logs")
      .returns<secrets::SecretsServiceStats>("secrets_get_service_stats");
}
}  // namespace
// Uses the same "secrets.storage" key as the method table, so both describe one group of methods.
const EngineShapeTables kShapes{"secrets.storage", secrets_storage_shapes};

}  // namespace quarn::ffi
