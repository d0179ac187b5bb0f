// The backend-independent half of the authority-certificate directory: argument rules, the
// encoding of the JSON columns, one Store<Dialect> member run through engine::with_dialect, and
// the OAuth lookup's refusal of a shared identity.
#include "wa_cert/store.hpp"

#include "store/common/columns.hpp"
#include "util/fmt.hpp"
#include "wa_cert/dialect.hpp"

namespace quarn::wa_cert {
namespace {

namespace domain = errors::domain;

TableStoreError invalid(std::string message) { return TableStoreError::invalid_argument(domain::kWaCert, std::move(message)); }

// Check for a text used as a lookup key, with what as its name in the message: an empty jwt_kid
// gives "jwt_kid required". Only emptiness and U+0000 are refused; a text of blanks passes.
Result<void, TableStoreError> require(std::string_view what, std::string_view text) {
  if (text.empty()) return fail(invalid(fmt::concat(what, " required")));
  if (text_contains_nul(text)) return fail(invalid(fmt::concat(what, " contains U+0000")));
  return {};
}

// Encodes the four JSON columns before any storage work and stops at the first that fails, so a
// certificate is never written with only some of them.
Result<EncodedJson, TableStoreError> encode_columns(const WaCert& c) {
  auto links = encode_json_column(domain::kWaCert, c.oauth_links);
  if (!links) return fail(std::move(links.error()));
  // scopes is the one JSON column that is required; it is wrapped in an optional only to fit the
  // encoder the other three use.
  auto scopes = encode_json_column(domain::kWaCert, std::optional<json::Value>(c.scopes));
  if (!scopes) return fail(std::move(scopes.error()));
  auto permissions = encode_json_column(domain::kWaCert, c.custom_permissions);
  if (!permissions) return fail(std::move(permissions.error()));
  auto metadata = encode_json_column(domain::kWaCert, c.adapter_metadata);
  if (!metadata) return fail(std::move(metadata.error()));
  // The first star opens the Result, the second the optional, which is full because a value was
  // passed in. The other three stay optional, so an absent value remains absent.
  return EncodedJson{std::move(*links), std::move(**scopes), std::move(*permissions), std::move(*metadata)};
}

}  // namespace

// The order matters: validate, cut the times, encode, and only then choose the backend, so a
// refused certificate never opens a transaction.
Result<void, TableStoreError> upsert_wa_cert(const engine::BackendDispatch& b, const WaCert& cert) {
  if (auto ok = validate_wa_cert(cert); !ok) return fail(std::move(ok.error()));
  // Works on a copy, leaving the caller's certificate with its full precision: a fraction of
  // .123456789 is stored as .123456.
  const WaCert c = truncated_to_micros(cert);
  auto j = encode_columns(c);
  if (!j) return fail(std::move(j.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::upsert(backend, c, *j); });
}

// A wa_id without a row is a success with an empty optional; errors are kept for a refused
// argument or failed storage.
Result<std::optional<WaCert>, TableStoreError> get_wa_cert(const engine::BackendDispatch& b, std::string_view wa_id) {
  if (auto ok = require("wa_id", wa_id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get(backend, wa_id, false); });
}

// Passes true where get_wa_cert passes false: the flag tells the common lookup which key the text
// is.
Result<std::optional<WaCert>, TableStoreError> get_by_kid(const engine::BackendDispatch& b, std::string_view jwt_kid) {
  if (auto ok = require("jwt_kid", jwt_kid); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::get(backend, jwt_kid, true); });
}

Result<std::optional<WaCert>, TableStoreError> get_by_oauth(const engine::BackendDispatch& b,
                                                            std::string_view oauth_provider,
                                                            std::string_view oauth_external_id) {
  if (auto ok = require("oauth_provider", oauth_provider); !ok) return fail(std::move(ok.error()));
  if (auto ok = require("oauth_external_id", oauth_external_id); !ok) return fail(std::move(ok.error()));
  auto rows = engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::by_oauth(backend, oauth_provider, oauth_external_id);
  });
  if (!rows) return fail(std::move(rows.error()));
  // The statement stops at two rows, which is enough to know that the identity is shared. Taking
  // the first would let the login depend on row order.
  if (rows->size() > 1) {
    return fail(TableStoreError::backend(domain::kWaCert, "get_by_oauth: query returned an unexpected number of rows"));
  }
  if (rows->empty()) return std::optional<WaCert>{};
  return std::optional<WaCert>(std::move(rows->front()));
}

Result<std::vector<WaCert>, TableStoreError> list_by_role(const engine::BackendDispatch& b, WaRole role,
                                                          std::int64_t limit) {
  // Both ends are allowed, and a value outside is refused, not clamped: 1 and 10000 pass, 0 and
  // 10001 fail. The message spells the bound out, so it must change together with kMaxListLimit.
  if (limit < 1 || limit > kMaxListLimit) {
    return fail(invalid(fmt::fill("limit must be in [1, 10000], got {}", limit)));
  }
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::by_role(backend, role, limit); });
}

Result<bool, TableStoreError> set_active(const engine::BackendDispatch& b, std::string_view wa_id, bool active) {
  if (auto ok = require("wa_id", wa_id); !ok) return fail(std::move(ok.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::set_active(backend, wa_id, active); });
}

Result<bool, TableStoreError> update_last_login(const engine::BackendDispatch& b, std::string_view wa_id,
                                                json::Timestamp last_login) {
  if (auto ok = require("wa_id", wa_id); !ok) return fail(std::move(ok.error()));
  // The same cut as in the upsert, so a login time has one precision whichever way it was written.
  const json::Timestamp t = last_login.truncated_to_micros();
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::set_last_login(backend, wa_id, t); });
}

}  // namespace quarn::wa_cert
