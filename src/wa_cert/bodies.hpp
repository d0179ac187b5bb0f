// The members of Store<Dialect> (dialect.hpp), written once over the dialect's WaCertSql (`D`
// below). Included by the dialect files alone. A WaCertSql has:
//   Session, open(backend, op)   the store session, mapped by the dialect's mapper
//   kSql..., kOp...              the statements and the contexts of their failures
//   upsert_scope(s, fn)          the upsert's transaction (SQLite BEGIN IMMEDIATE) or none
//   time(t), json(text), flag(b) binders of an instant, an optional JSON text and a boolean
//   decode(row)                  one stored row as a WaCert
#pragma once

#include "wa_cert/dialect.hpp"

namespace quarn::wa_cert {

template <class Dialect>
Result<void, TableStoreError> Store<Dialect>::upsert(Backend& b, const WaCert& c, const EncodedJson& j) {
  using D = WaCertSql<Dialect>;
  auto session = D::open(b, D::kOpUpsertBegin);
  if (!session) return fail(std::move(session.error()));
  return D::upsert_scope(*session, [&](typename D::Session& s) -> Result<void, TableStoreError> {
    auto n = s.exec(D::kOpUpsert, D::kSqlUpsert, std::string_view(c.wa_id), std::string_view(c.name),
                    wa_role_text(c.role), std::string_view(c.pubkey), std::string_view(c.jwt_kid), c.password_hash,
                    c.api_key_hash, c.oauth_provider, c.oauth_external_id, D::json(j.oauth_links), c.veilid_id,
                    D::flag(c.auto_minted), c.parent_wa_id, c.parent_signature, D::json(j.scopes),
                    D::json(j.custom_permissions), c.adapter_id, c.adapter_name, D::json(j.adapter_metadata),
                    wa_token_type_text(c.token_type), D::time(c.created), D::time(c.last_login), D::flag(c.active));
    if (!n) return fail(std::move(n.error()));
    return {};
  });
}

template <class Dialect>
Result<std::optional<WaCert>, TableStoreError> Store<Dialect>::get(Backend& b, std::string_view key, bool by_kid) {
  using D = WaCertSql<Dialect>;
  const std::string_view op = by_kid ? D::kOpGetByKid : D::kOpGet;
  auto s = D::open(b, op);
  if (!s) return fail(std::move(s.error()));
  return s->one(op, by_kid ? D::kSqlGetByKid : D::kSqlGet, D::decode, key);
}

template <class Dialect>
Result<std::vector<WaCert>, TableStoreError> Store<Dialect>::by_oauth(Backend& b, std::string_view provider,
                                                                      std::string_view external_id) {
  using D = WaCertSql<Dialect>;
  auto s = D::open(b, D::kOpGetByOauth);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpGetByOauth, D::kSqlGetByOauth, D::decode, provider, external_id);
}

template <class Dialect>
Result<std::vector<WaCert>, TableStoreError> Store<Dialect>::by_role(Backend& b, WaRole role, std::int64_t limit) {
  using D = WaCertSql<Dialect>;
  auto s = D::open(b, D::kOpListByRole);
  if (!s) return fail(std::move(s.error()));
  return s->all(D::kOpListByRole, D::kSqlListByRole, D::decode, wa_role_text(role), limit);
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::set_active(Backend& b, std::string_view wa_id, bool active) {
  using D = WaCertSql<Dialect>;
  auto s = D::open(b, D::kOpSetActive);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpSetActive, D::kSqlSetActive, D::flag(active), wa_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

template <class Dialect>
Result<bool, TableStoreError> Store<Dialect>::set_last_login(Backend& b, std::string_view wa_id, json::Timestamp t) {
  using D = WaCertSql<Dialect>;
  auto s = D::open(b, D::kOpLastLogin);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(D::kOpLastLogin, D::kSqlLastLogin, D::time(t), wa_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

}  // namespace quarn::wa_cert
