// The members of Store<Dialect> (store.hpp), written once over the dialect's DetectionSql<Dialect>
// (`D` below): each checks its arguments, then runs its statements. Included by the dialect files
// alone, each of which defines its DetectionSql and then instantiates the Store. A DetectionSql has:
//   global_filter_row(backend)         the row of config id "global" ("get_filter_config: {}")
//   upsert_filter(backend, id, text, accessor, now)   the catalogue's write in one statement,
//                                      answering the row's version and time after it; `now` is the
//                                      time SQLite stores ("update_filter_config: {}")
//   claimed_row(backend, hmac, op)     the row that holds the content ("<op> lookup: {}")
//   claim(backend, row, op)            the claim's INSERT and the read-back of the row that holds
//                                      the plaintext: SQLite ignores either clash and looks the
//                                      content up, PostgreSQL skips a content clash and reports a
//                                      taken UUID by its constraint
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "secrets/service/store.hpp"
#include "util/fmt.hpp"

namespace quarn::secrets::service {

// A dialect's statements, step names, binders and row decoders; specialised in its dialect file.
template <class Dialect>
struct DetectionSql;

// The "global" catalogue row, its value as the stored JSON text.
struct StoredFilterRow {
  std::string config_id;
  std::string config_text;
  std::int32_t version = 0;
  Timestamp updated_at;
  std::string updated_by;
};

namespace bodies {

// The context of one step of a claim in failure texts: "<op> <what>" ("try_claim_secret insert").
inline std::string step_context(std::string_view op, std::string_view what) {
  std::string s(op);
  s.push_back(' ');
  s.append(what);
  return s;
}

}  // namespace bodies

template <class Dialect>
Result<FilterConfig, SecretsError> Store<Dialect>::get_filter_config() {
  using D = DetectionSql<Dialect>;
  auto row = D::global_filter_row(b);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return FilterConfig{"global", json::Object{}, 0, json::now_utc(), "default"};
  StoredFilterRow& r = **row;
  auto value = json::parse(r.config_text);
  if (!value) {
    return fail(SecretsError::backend(
        fmt::fill("config_value JSON decode: {} (raw={})", value.error().message(), r.config_text)));
  }
  return FilterConfig{std::move(r.config_id), std::move(*value), r.version, r.updated_at, std::move(r.updated_by)};
}

template <class Dialect>
Result<FilterUpdateResult, SecretsError> Store<Dialect>::update_filter_config(const FilterUpdateRequest& request,
                                                                            std::string_view accessor) {
  using D = DetectionSql<Dialect>;
  if (auto r = refuse_nul("config_id", request.config_id); !r) return fail(std::move(r.error()));
  if (auto r = refuse_key_text("accessor", accessor); !r) return fail(std::move(r.error()));
  if (json::contains_nul(request.new_config)) {
    return fail(SecretsError::invalid_argument("new_config contains U+0000"));
  }
  // The same compact text on both backends, so the catalogue reads back byte for byte alike.
  const std::string text = json::to_text(request.new_config);
  return D::upsert_filter(b, request.config_id, text, accessor, json::now_utc());
}

template <class Dialect>
Result<std::optional<SecretReference>, SecretsError> Store<Dialect>::claimed_row(
    const crypto::Sha256Digest& content_hmac, std::string_view op) {
  return DetectionSql<Dialect>::claimed_row(b, content_hmac, op);
}

template <class Dialect>
Result<ClaimStep, ClaimFault> Store<Dialect>::claim(const ClaimRow& row, std::string_view op) {
  return DetectionSql<Dialect>::claim(b, row, op);
}

}  // namespace quarn::secrets::service
