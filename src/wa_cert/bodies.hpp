// The members of Store<Dialect> (store.hpp), written once over the dialect's WaCertSql (`D`
// below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its WaCertSql and then instantiates the Store. A WaCertSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSql..., kOp...              the statements and the contexts of their failures
//   upsert_scope(s, fn)          the upsert's transaction (SQLite BEGIN IMMEDIATE, PostgreSQL BEGIN)
//   lock_oauth(s, p, x)          what keeps a second upsert of the OAuth identity (p, x) out until
//                                this transaction ends (nothing where the transaction already does)
//   wa_id_of(row)                the one column of the holder statement
//   time(t), json(text), flag(b) binders of an instant, an optional JSON text and a boolean
//   decode(row)                  one stored row as a WaCert
//     (given by store::rows::SqliteRowsOf / PgRowsOf from the row's description and read order)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/common/columns.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"
#include "wa_cert/store.hpp"

namespace quarn::wa_cert {

// A dialect's statements, step names, binders and row decoder; specialised in its dialect file.
template <class Dialect>
struct WaCertSql;

namespace bodies {

namespace domain = errors::domain;

// The four JSON columns as compact text (absent stays NULL).
struct EncodedJson {
  std::optional<std::string> oauth_links;
  std::string scopes;
  std::optional<std::string> custom_permissions;
  std::optional<std::string> adapter_metadata;
};

inline TableStoreError invalid(std::string message) {
  return TableStoreError::invalid_argument(domain::kWaCert, std::move(message));
}

inline Result<void, TableStoreError> require(std::string_view what, std::string_view text) {
  return require_text(domain::kWaCert, what, text);
}

inline Result<EncodedJson, TableStoreError> encode_columns(const WaCert& c) {
  auto links = encode_json_column(domain::kWaCert, c.oauth_links);
  if (!links) return fail(std::move(links.error()));
  auto scopes = encode_json_column(domain::kWaCert, std::optional<json::Value>(c.scopes));
  if (!scopes) return fail(std::move(scopes.error()));
  auto permissions = encode_json_column(domain::kWaCert, c.custom_permissions);
  if (!permissions) return fail(std::move(permissions.error()));
  auto metadata = encode_json_column(domain::kWaCert, c.adapter_metadata);
  if (!metadata) return fail(std::move(metadata.error()));
  return EncodedJson{std::move(*links), std::move(**scopes), std::move(*permissions), std::move(*metadata)};
}

// An OAuth identity logs in as exactly one certificate: a certificate other than `c` that already
// holds c's identity refuses the upsert as a conflict, which no retry mends. The identity is locked
// for the rest of the transaction first, so two upserts that give it to two certificates cannot
// both find it free.
template <class D>
Result<void, TableStoreError> check_oauth_free(typename D::Session& s, const WaCert& c) {
  if (!c.oauth_provider || !c.oauth_external_id) return {};
  const std::string_view provider = *c.oauth_provider;
  const std::string_view external_id = *c.oauth_external_id;
  if (auto locked = D::lock_oauth(s, provider, external_id); !locked) return fail(std::move(locked.error()));
  auto holder = s.one(store::same_steps(D::kOpOauthHolder), D::kSqlOauthHolder, &D::wa_id_of, provider, external_id,
                      std::string_view(c.wa_id));
  if (!holder) return fail(std::move(holder.error()));
  if (*holder) {
    return fail(TableStoreError::conflict(
        domain::kWaCert, fmt::fill("upsert_wa_cert: the OAuth identity is already bound to wa_id {}", **holder)));
  }
  return {};
}

// One certificate by the statement's key column.
template <class D, class Backend>
Result<std::optional<WaCert>, TableStoreError> get_one(Backend& b, std::string_view op, std::string_view sql,
                                                       std::string_view key) {
  auto s = D::open(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->one(store::same_steps(op), sql, D::decode, key);
}

}  // namespace bodies

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::upsert(const WaCert& cert) {
  using D = WaCertSql<Dialect>;
  if (auto ok = validate_wa_cert(cert); !ok) return fail(std::move(ok.error()));
  const WaCert c = truncated_to_micros(cert);
  auto j = bodies::encode_columns(c);
  if (!j) return fail(std::move(j.error()));
  auto session = D::open(b, D::kOpUpsertBegin);
  if (!session) return fail(std::move(session.error()));
  return D::upsert_scope(*session, [&](typename D::Session& s) -> Result<void, TableStoreError> {
    if (auto ok = bodies::check_oauth_free<D>(s, c); !ok) return fail(std::move(ok.error()));
    auto n = s.exec(store::same_steps(D::kOpUpsert), D::kSqlUpsert, std::string_view(c.wa_id), std::string_view(c.name),
                    wa_role_text(c.role), std::string_view(c.pubkey), std::string_view(c.jwt_kid), c.password_hash,
                    c.api_key_hash, c.oauth_provider, c.oauth_external_id, D::json(j->oauth_links), c.veilid_id,
                    D::flag(c.auto_minted), c.parent_wa_id, c.parent_signature, D::json(j->scopes),
                    D::json(j->custom_permissions), c.adapter_id, c.adapter_name, D::json(j->adapter_metadata),
                    wa_token_type_text(c.token_type), D::time(c.created), D::time(c.last_login), D::flag(c.active));
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

template <class Dialect>
Result<std::optional<WaCert>, TableStoreError> Store<Dialect>::get(std::string_view wa_id) {
  using D = WaCertSql<Dialect>;
  if (auto ok = bodies::require("wa_id", wa_id); !ok) return fail(std::move(ok.error()));
  return bodies::get_one<D>(b, D::kOpGet, D::kSqlGet, wa_id);
}

template <class Dialect>
Result<std::optional<WaCert>, TableStoreError> Store<Dialect>::get_by_kid(std::string_view jwt_kid) {
  using D = WaCertSql<Dialect>;
  if (auto ok = bodies::require("jwt_kid", jwt_kid); !ok) return fail(std::move(ok.error()));
  return bodies::get_one<D>(b, D::kOpGetByKid, D::kSqlGetByKid, jwt_kid);
}

template <class Dialect>
Result<std::optional<WaCert>, TableStoreError> Store<Dialect>::by_oauth(std::string_view oauth_provider,
                                                                        std::string_view oauth_external_id) {
  using D = WaCertSql<Dialect>;
  if (auto ok = bodies::require("oauth_provider", oauth_provider); !ok) return fail(std::move(ok.error()));
  if (auto ok = bodies::require("oauth_external_id", oauth_external_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, store::first_step(D::kOpGetByOauth));
  if (!s) return fail(std::move(s.error()));
  // The statement reads at most two rows: the second one tells a shared identity.
  auto rows = s->all(D::kOpGetByOauth, D::kSqlGetByOauth, D::decode, oauth_provider, oauth_external_id);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->size() > 1) {
    // Only rows stored before upserts refused a second holder can share an identity; reading again
    // cannot mend that, so it is no backend fault.
    return fail(TableStoreError::internal(
        bodies::domain::kWaCert,
        "get_by_oauth: query returned an unexpected number of rows (certificates share the OAuth identity)"));
  }
  if (rows->empty()) return std::optional<WaCert>{};
  return std::optional<WaCert>(std::move(rows->front()));
}

template <class Dialect>
Result<std::vector<WaCert>, TableStoreError> Store<Dialect>::by_role(WaRole role, std::int64_t limit) {
  using D = WaCertSql<Dialect>;
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(bodies::invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  auto s = D::open(b, store::first_step(D::kOpListByRole));
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpListByRole, D::kSqlListByRole, D::decode, wa_role_text(role), limit);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::set_active(std::string_view wa_id, bool active) {
  using D = WaCertSql<Dialect>;
  if (auto ok = bodies::require("wa_id", wa_id); !ok) return fail(std::move(ok.error()));
  auto s = D::open(b, D::kOpSetActive);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpSetActive), D::kSqlSetActive, D::flag(active), wa_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::set_last_login(std::string_view wa_id, json::Timestamp last_login) {
  using D = WaCertSql<Dialect>;
  if (auto ok = bodies::require("wa_id", wa_id); !ok) return fail(std::move(ok.error()));
  const json::Timestamp t = last_login.truncated_to_micros();
  auto s = D::open(b, D::kOpLastLogin);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::same_steps(D::kOpLastLogin), D::kSqlLastLogin, D::time(t), wa_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

}  // namespace quarn::wa_cert
