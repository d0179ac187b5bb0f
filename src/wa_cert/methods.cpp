// Engine methods of the authority-certificate directory.
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_args.hpp"
#include "ffi/json_shapes.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"
#include "wa_cert/store.hpp"
#include "wa_cert/wa_cert.hpp"

namespace quarn::ffi {
namespace {

// Shared end of the three single-certificate lookups. table_store_answer turns a store error into
// the Python error record; after that a missing row stays an empty optional and a found one
// becomes JSON text, whatever its active flag says.
Result<std::optional<std::string>, PyErrRecord> one_cert(Result<std::optional<wa_cert::WaCert>, errors::TableStoreError> r) {
  auto cert = table_store_answer(std::move(r));
  if (!cert) return fail(std::move(cert.error()));
  // Two levels are tested in turn: the line above asks whether the lookup failed, this one whether
  // it succeeded without finding a row. The second case must leave as a success holding an empty
  // optional, or a missing certificate would look like an error.
  if (!*cert) return std::optional<std::string>{};
  return std::optional<std::string>(wa_cert::serialize_wa_cert(**cert));
}

}  // namespace

// The table is a function-local static, so it is built on the first call and the returned span
// stays valid afterwards; a plain local array would leave the span dangling. In each entry the
// lambda's parameters after the engine follow the order and types of the params list, so the two
// must be changed together.
std::span<const MethodDef> wa_cert_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "wa_cert_upsert",
          "wa_cert_upsert($self, cert_json)\n--\n\n"
          "v1.5.19 \xE2\x80\x94 Idempotent upsert of a WA cert.\n\n"
          "Keyed on wa_id: a new wa_id is inserted; a stored one has its mutable columns overwritten while "
          "created keeps the first store's value. A jwt_kid or an OAuth identity (oauth_provider with "
          "oauth_external_id) held by another certificate, or a parent_wa_id naming no stored certificate, raises "
          "Conflict; an empty wa_id, name, pubkey or jwt_kid raises Permanent; an "
          "unknown role or token_type fails while the JSON is decoded (ValueError). The hashes, keys and "
          "parent_signature are stored as given, never verified. Returns None.",
          params(str_arg("cert_json")),
          [](engine::Engine& e, std::string_view text) -> Result<void, PyErrRecord> {
            // Decoding comes before the store is reached, so malformed JSON or an unknown role
            // word ends the call with nothing written.
            auto cert = decode_json_arg<wa_cert::WaCert>("WaCert", text);
            if (!cert) return fail(std::move(cert.error()));
            // The lambda takes auto& because the SQLite and PostgreSQL stores are different types:
            // its body has to compile for both, and the engine's backend picks one at run time.
            return table_store_answer(
                engine::with_store<wa_cert::Store>(e.backend(), [&](auto& s) { return s.upsert(*cert); }));
          }),
      engine_method<kStorageCall>(
          "wa_cert_get",
          "wa_cert_get($self, wa_id)\n--\n\n"
          "v1.5.19 \xE2\x80\x94 Point lookup by `wa_id`. Returns JSON-encoded\n"
          "`WaCert` or `None` when no row matches.\n\n"
          "Deactivated certificates are returned too: refuse one whose active is false.",
          params(str_arg("wa_id")),
          [](engine::Engine& e, std::string_view wa_id) -> Result<std::optional<std::string>, PyErrRecord> {
            return one_cert(engine::with_store<wa_cert::Store>(e.backend(), [&](auto& s) { return s.get(wa_id); }));
          }),
      engine_method<kStorageCall>(
          "wa_cert_get_by_kid",
          "wa_cert_get_by_kid($self, jwt_kid)\n--\n\n"
          "v1.5.19 \xE2\x80\x94 JWT verification hot path. Lookup by `jwt_kid` via\n"
          "the unique `wa_cert_jwt_kid` index. Returns JSON-encoded\n"
          "`WaCert` or `None`.\n\n"
          "Deactivated certificates are returned too: refuse one whose active is false.",
          params(str_arg("jwt_kid")),
          [](engine::Engine& e, std::string_view jwt_kid) -> Result<std::optional<std::string>, PyErrRecord> {
            // jwt_kid is unique among the stored certificates, so at most one row can match and no
            // check for a second holder is needed, unlike the OAuth lookup.
            return one_cert(
                engine::with_store<wa_cert::Store>(e.backend(), [&](auto& s) { return s.get_by_kid(jwt_kid); }));
          }),
      engine_method<kStorageCall>(
          "wa_cert_get_by_oauth",
          "wa_cert_get_by_oauth($self, oauth_provider, oauth_external_id)\n--\n\n"
          "v1.5.19 \xE2\x80\x94 OAuth login path. Lookup by\n"
          "`(oauth_provider, oauth_external_id)` via the partial\n"
          "`wa_cert_oauth` index. Returns JSON-encoded `WaCert` or\n"
          "`None`.\n\n"
          "Two certificates bound to one external identity raise Transient rather than answer either. "
          "Deactivated certificates are returned too: refuse one whose active is false.",
          params(str_arg("oauth_provider"), str_arg("oauth_external_id")),
          [](engine::Engine& e, std::string_view provider,
             std::string_view external_id) -> Result<std::optional<std::string>, PyErrRecord> {
            // Both arguments are string views, so swapping them would still compile and simply
            // find nothing: keep provider first in params, in the lambda and in this call. The
            // statement behind it reads up to two rows, which is how a shared identity is noticed.
            return one_cert(engine::with_store<wa_cert::Store>(
                e.backend(), [&](auto& s) { return s.by_oauth(provider, external_id); }));
          }),
      engine_method<kStorageCall>(
          "wa_cert_list_by_role",
          "wa_cert_list_by_role($self, role, limit)\n--\n\n"
          "v1.5.19 \xE2\x80\x94 Role-based listing. `role` is the lowercase SQL\n"
          "text of the role: root, authority or observer. Returns the JSON-encoded list of the certificates of "
          "that role whose active is true, ordered by created and then wa_id, both descending, at most limit "
          "(1..10000), read through the partial index `wa_cert_role_active`.",
          params(str_arg("role"), int_arg("limit")),
          [](engine::Engine& e, std::string_view role_text, std::int64_t limit) -> Result<std::string, PyErrRecord> {
            // The match is exact, byte for byte: "root" is accepted, "Root" and "root " are not.
            auto role = wa_cert::parse_wa_role(role_text);
            if (!role) {
              // A misspelt role is an error instead of an empty list, which a caller could not
              // tell from a role that has no active certificates.
              return fail(PyErrRecord::make(
                  PyExc::ValueError, fmt::concat("unknown role `", role_text, "` (expected root | authority | observer)")));
            }
            // limit is passed on unchecked because the store owns the range rule: 0 or 10001 comes
            // back as a store error through table_store_answer.
            auto certs = table_store_answer(
                engine::with_store<wa_cert::Store>(e.backend(), [&](auto& s) { return s.by_role(*role, limit); }));
            if (!certs) return fail(std::move(certs.error()));
            // A role without active certificates gives the JSON of an empty vector; this method
            // has no None result.
            return wa_cert::serialize_wa_cert_list(*certs);
          }),
      engine_method<kStorageCall>(
          "wa_cert_set_active",
          "wa_cert_set_active($self, wa_id, active)\n--\n\n"
          "v1.5.19 \xE2\x80\x94 Activity toggle. Sets `active` to the supplied\n"
          "value. Returns `True` if the row exists (idempotent for\n"
          "same-value toggles); `False` if `wa_id` doesn't exist.",
          params(str_arg("wa_id"), bool_arg("active")),
          [](engine::Engine& e, std::string_view wa_id, bool active) -> Result<bool, PyErrRecord> {
            // The answer tells whether a row has this wa_id, not whether the flag changed: the
            // UPDATE selects by wa_id alone, so setting true on an active certificate still
            // matches its row.
            return table_store_answer(
                engine::with_store<wa_cert::Store>(e.backend(), [&](auto& s) { return s.set_active(wa_id, active); }));
          }),
      engine_method<kStorageCall>(
          "wa_cert_update_last_login",
          "wa_cert_update_last_login($self, wa_id, login_time_iso)\n--\n\n"
          "v1.5.19 \xE2\x80\x94 Last-login bookkeeping. `login_time_iso` is an\n"
          "RFC 3339 timestamp string. Returns `True` if the row was\n"
          "updated; `False` if `wa_id` doesn't exist.",
          params(str_arg("wa_id"), str_arg("login_time_iso")),
          [](engine::Engine& e, std::string_view wa_id, std::string_view login_iso) -> Result<bool, PyErrRecord> {
            // The text is parsed before the store is called, so a bad timestamp changes nothing
            // and the error can quote both the input and the parser's reason.
            auto t = parse_rfc3339_exact(login_iso);
            if (!t) {
              return fail(PyErrRecord::make(
                  PyExc::ValueError, fmt::concat("login_time_iso must be RFC 3339, got `", login_iso, "`: ", t.error())));
            }
            // Whole seconds since the epoch and the nanosecond remainder stay separate: half a
            // second past the first minute becomes 60 and 500000000. The fraction is handed on
            // uncut; the backends keep microseconds.
            const json::Timestamp at{t->seconds.time_since_epoch().count(), t->nanos};
            // The new time replaces the stored one without comparing them, so an earlier login
            // reported late overwrites a later one.
            return table_store_answer(
                engine::with_store<wa_cert::Store>(e.backend(), [&](auto& s) { return s.set_last_login(wa_id, at); }));
          }),
  };
  return k;
}

// Takes the function, not a finished table. As the table is built on first call, it does not
// matter in which order the static objects of different source files are initialized.
const EngineMethodTables kRegistered{"wa_cert", "authority certificates and service-token revocations",
                                     wa_cert_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// Methods are tied to their record types by name, so a method renamed in the table above must be
// renamed here too. wa_cert_set_active and wa_cert_update_last_login have no entry because they
// take and return plain values, and the upsert has only an input shape because it returns None.
void wa_cert_shapes(MethodShapes& s) {
  s.takes<wa_cert::WaCert>("wa_cert_upsert", "cert_json")
      .returns<wa_cert::WaCert>("wa_cert_get")
      .returns<wa_cert::WaCert>("wa_cert_get_by_kid")
      .returns<wa_cert::WaCert>("wa_cert_get_by_oauth")
      .returns<std::vector<wa_cert::WaCert>>("wa_cert_list_by_role");
}
}  // namespace
const EngineShapeTables kShapes{"wa_cert", wa_cert_shapes};

}  // namespace quarn::ffi
