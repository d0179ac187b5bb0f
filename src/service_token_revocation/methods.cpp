// Engine methods of the service-token revocation list.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "service_token_revocation/revocation.hpp"
#include "service_token_revocation/store.hpp"

namespace quarn::ffi {

std::span<const MethodDef> service_token_revocation_methods() {
  // Being a function-local static, the array is built on the first call and lives until the
  // program ends, so the returned span stays valid after the return.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "service_token_revocation_record",
          "service_token_revocation_record($self, revocation_json)\n--\n\n"
          "v1.5.23 \xE2\x80\x94 Record a service-token revocation.\n\n"
          "revocation_json is a JSON-encoded RevokedServiceToken with its four fields token_hash, revoked_at, "
          "revoked_by and reason, all required and non-empty. Recording is idempotent on token_hash: the first "
          "record wins and later records with the same digest are silently ignored. Returns None.",
          params(str_arg("revocation_json")), [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // Text that does not decode as a RevokedServiceToken ends the call here, before the
            // store is opened. Empty fields are left to the store's own argument checks.
            auto r = decode_json_arg<service_token_revocation::RevokedServiceToken>("RevokedServiceToken", text);
            if (!r) return fail(std::move(r.error()));
            // table_store_answer turns the store's TableStoreError into the PyErrRecord this
            // method answers with. A digest that was already recorded comes back as success, so
            // the caller can't tell a first record from a repeat.
            return table_store_answer(
                engine::with_store<service_token_revocation::Store>(e.backend(), [&](auto& s) { return s.record(*r); }));
          }),
      engine_method<kStorageCall>(
          "service_token_revocation_check",
          "service_token_revocation_check($self, token_hash)\n--\n\n"
          "v1.5.23 \xE2\x80\x94 Point-lookup check.\n\n"
          "Returns JSON-encoded `RevokedServiceToken` row if revoked,\n"
          "`None` otherwise. Backed by the PRIMARY KEY index.",
          params(str_arg("token_hash")),
          [](engine::Engine& e, std::string_view token_hash) -> Result<std::optional<std::string>, PyErrRecord> {
            // The result is an optional inside a Result: a failed lookup and a digest that is not
            // revoked are different answers. The first must be raised as an error, since passing
            // it on as None would make a revoked token look valid.
            auto r = table_store_answer(engine::with_store<service_token_revocation::Store>(
                e.backend(), [&](auto& s) { return s.check(token_hash); }));
            if (!r) return fail(std::move(r.error()));
            // An empty optional is the "not revoked" answer, which the method's help text gives as
            // None.
            if (!*r) return std::optional<std::string>{};
            return std::optional<std::string>(service_token_revocation::serialize_revoked_service_token(**r));
          }),
      engine_method<kStorageCall>(
          "service_token_revocation_list",
          "service_token_revocation_list($self)\n--\n\n"
          "v1.5.23 \xE2\x80\x94 List ALL revoked tokens.\n\n"
          "Returns JSON-encoded `list[RevokedServiceToken]`. Agent\n"
          "caches in memory on startup; this method runs once at boot.\n"
          "Ordered by token_hash (bytewise); callers index by `token_hash`.",
          params(), [](engine::Engine& e) -> Result<std::string, PyErrRecord> {
            // The whole table is read into one vector and then into one string, so memory use
            // grows with the number of revocations.
            auto rs = table_store_answer(
                engine::with_store<service_token_revocation::Store>(e.backend(), [](auto& s) { return s.list(); }));
            if (!rs) return fail(std::move(rs.error()));
            return service_token_revocation::serialize_revoked_service_token_list(*rs);
          }),
  };
  return k;
}

// The function is passed rather than its result. The group name must be the same text as in
// kShapes below.
const EngineMethodTables kRegistered{"service_token_revocation", "authority certificates and service-token revocations",
                                     service_token_revocation_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// These method and argument names repeat the strings of the table above, and nothing here ties the
// two together. A method renamed in one place must be renamed in the other.
void service_token_revocation_shapes(MethodShapes& s) {
  using service_token_revocation::RevokedServiceToken;
  // The check method is described by its row type alone; its None answer is not expressed here.
  s.takes<RevokedServiceToken>("service_token_revocation_record", "revocation_json")
      .returns<RevokedServiceToken>("service_token_revocation_check")
      .returns<std::vector<RevokedServiceToken>>("service_token_revocation_list");
}
}  // namespace
const EngineShapeTables kShapes{"service_token_revocation", service_token_revocation_shapes};

}  // namespace quarn::ffi
