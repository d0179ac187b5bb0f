// Secret detection on SQLite: SQL first, then one short function per member. Single statements run
// in autocommit; the claim holds the connection from its INSERT until its row has been read back.
// A row's reference is decoded from its column texts in place; a decoding failure is answered
// after letting go.
#include "secrets/service/bodies.hpp"
#include "store/sqlite/session.hpp"

#include "json/writer.hpp"

namespace quarn::secrets::service {
namespace {

using store::SqliteError;
using store::SqliteStatement;
using Session = store::SqliteSession<SecretsError>;

// The select list's order is a contract with read_filter_texts, which fetches columns by position
// 0 to 4. Only the id 'global' is read here, while kUpsertFilter writes whatever config_id it is
// bound.
constexpr const char* kGlobalFilter =
    "SELECT config_id, config_value, version, updated_at, updated_by FROM quarnvorn_secrets_filter_config WHERE "
    "config_id = 'global'";
// A row at the largest version is left as it is (and answers no row) rather than stepping past the
// 32-bit range that PostgreSQL's column holds.
constexpr const char* kUpsertFilter =
    "INSERT INTO quarnvorn_secrets_filter_config (config_id, config_value, version, updated_at, updated_by) VALUES "
    "(?1, ?2, 1, ?3, ?4) ON CONFLICT (config_id) DO UPDATE SET config_value = excluded.config_value, version = "
    "quarnvorn_secrets_filter_config.version + 1, updated_at = excluded.updated_at, updated_by = excluded.updated_by "
    "WHERE quarnvorn_secrets_filter_config.version < 2147483647 RETURNING version, updated_at";
// OR IGNORE turns a clash on content_hmac or secret_uuid into zero changed rows instead of an
// error; claim tells the two apart afterwards. The placeholders follow the column list, so both
// must change together with the bindings in claim.
constexpr const char* kInsertClaim =
    "INSERT OR IGNORE INTO quarnvorn_secrets_secrets (secret_uuid, encrypted_value, encryption_key_ref, salt, nonce, "
    "description, sensitivity_level, detected_pattern, context_hint, source_message_id, auto_decapsulate_for_actions, "
    "manual_access_only, content_hmac ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
// This select list and the one of kRowByHmac must stay identical, because read_reference decodes
// both by position.
constexpr const char* kRowByUuid =
    "SELECT secret_uuid, description, context_hint, sensitivity_level, detected_pattern, auto_decapsulate_for_actions, "
    "created_at, last_accessed FROM quarnvorn_secrets_secrets WHERE secret_uuid = ?1";
// Finds a row by its plaintext's digest, whichever UUID it was stored under.
constexpr const char* kRowByHmac =
    "SELECT secret_uuid, description, context_hint, sensitivity_level, detected_pattern, auto_decapsulate_for_actions, "
    "created_at, last_accessed FROM quarnvorn_secrets_secrets WHERE content_hmac = ?1";

// The filter row's columns, copied under the lock.
struct FilterTexts {
  std::string config_id;
  std::string config_text;
  std::int32_t version = 0;
  // Still the column's text; global_filter_row parses it after the session has ended.
  std::string updated_at;
  std::string updated_by;
};

// Takes the columns in select order and stops at the first one that can't be read. The texts are
// owned strings, so they stay valid once the statement has moved on.
Result<FilterTexts, SqliteError> read_filter_texts(SqliteStatement& r) {
  FilterTexts t;
  auto id = r.text(0);
  if (!id) return fail(std::move(id.error()));
  auto value = r.text(1);
  if (!value) return fail(std::move(value.error()));
  auto version = r.i32(2);
  if (!version) return fail(std::move(version.error()));
  auto at = r.text(3);
  if (!at) return fail(std::move(at.error()));
  auto by = r.text(4);
  if (!by) return fail(std::move(by.error()));
  return FilterTexts{std::move(*id), std::move(*value), *version, std::move(*at), std::move(*by)};
}

// A secrets row read as a reference under the lock, straight from the row's column texts: the
// eight columns are read in their order first (a column that is not readable fails the step, as
// SqliteError), then decoded in the order last_accessed, sensitivity, actions, created_at. A
// decoding failure is kept in `ref` and answered once the lock is let go.
struct ReadReference {
  Result<SecretReference, SecretsError> ref;
};

// The views in `texts` point into the statement's current row, so decoding has to finish inside
// this function. Everything the reference keeps is copied into strings of its own.
Result<ReadReference, SqliteError> read_reference(SqliteStatement& r) {
  std::string_view texts[8];
  bool present[8] = {true, true, true, true, true, true, true, true};
  for (int c = 0; c < 8; ++c) {
    // context_hint (2) and last_accessed (7) may be NULL.
    if ((c == 2 || c == 7) && r.data_count() > c && r.is_null(c)) {
      // `texts[c]` stays an empty view here, so `present` alone separates NULL from an empty
      // string: a NULL context_hint becomes nullopt, while '' becomes an optional holding "".
      present[c] = false;
      continue;
    }
    auto v = r.text_view(c);
    if (!v) return fail(std::move(v.error()));
    texts[c] = *v;
  }
  // A lambda, so that each decoding failure can return early as a SecretsError without ending the
  // row step, whose own error type is SqliteError. With several bad columns the first one decoded
  // decides the answer: a bad last_accessed hides a bad sensitivity.
  const auto decoded = [&]() -> Result<SecretReference, SecretsError> {
    std::optional<Timestamp> last_accessed;
    if (present[7]) {
      auto a = parse_secrets_datetime(texts[7]);
      if (!a) return fail(std::move(a.error()));
      last_accessed = *a;
    }
    auto sensitivity = parse_sensitivity(texts[3]);
    if (!sensitivity) return fail(std::move(sensitivity.error()));
    auto actions = decode_auto_decapsulate_actions(texts[5]);
    if (!actions) return fail(std::move(actions.error()));
    auto created = parse_secrets_datetime(texts[6]);
    if (!created) return fail(std::move(created.error()));
    std::optional<std::string> context_hint;
    if (present[2]) context_hint.emplace(texts[2]);
    return SecretReference{std::string(texts[0]), std::string(texts[1]), std::move(context_hint), *sensitivity,
                           std::string(texts[4]), std::move(*actions), *created, last_accessed};
  };
  // The step counts as successful even if decoding failed, so callers must test `ref` before using
  // it.
  return ReadReference{decoded()};
}

// Builds the compact JSON array stored in auto_decapsulate_for_actions: no actions give [], and
// the two actions a and b give ["a","b"]. read_reference reads the column back through
// decode_auto_decapsulate_actions.
std::string actions_text(const std::vector<std::string>& actions) {
  std::string out = "[";
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i) out.push_back(',');
    json::write_string(out, actions[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

// Each member opens its session in an inner block and moves the results out, so the connection is
// released before timestamps are parsed or a kept decoding failure is answered.
template <>
struct DetectionSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;

  static Result<std::optional<StoredFilterRow>, SecretsError> global_filter_row(Backend& b) {
    constexpr const char* op = "get_filter_config";
    std::optional<FilterTexts> texts;
    {
      auto s = Session::lock(b, op);
      if (!s) return fail(std::move(s.error()));
      auto row = s->one(store::StepNames::same(op), kGlobalFilter, read_filter_texts);
      if (!row) return fail(std::move(row.error()));
      texts = std::move(*row);
    }
    // No stored row is a success with an empty optional, not an error.
    if (!texts) return std::optional<StoredFilterRow>{};
    auto at = parse_secrets_datetime(texts->updated_at);
    if (!at) return fail(std::move(at.error()));
    return std::optional<StoredFilterRow>(StoredFilterRow{std::move(texts->config_id), std::move(texts->config_text),
                                                          texts->version, *at, std::move(texts->updated_by)});
  }

  // A new config_id answers version 1, and a row at version 4 answers 5. At version 2147483647 the
  // update's WHERE is false and no row returns, which `required` has to report as a failure, since
  // its result has no empty case.
  static Result<FilterUpdateResult, SecretsError> upsert_filter(Backend& b, std::string_view config_id,
                                                                std::string_view config_text,
                                                                std::string_view accessor, Timestamp now) {
    constexpr const char* op = "update_filter_config";
    const std::string at_text = sqlite_write_text(now);
    std::pair<std::int32_t, std::string> written;
    {
      auto s = Session::lock(b, op);
      if (!s) return fail(std::move(s.error()));
      auto row = s->required(
          store::StepNames::same(op), kUpsertFilter,
          [](SqliteStatement& r) -> Result<std::pair<std::int32_t, std::string>, SqliteError> {
            auto version = r.i32(0);
            if (!version) return fail(std::move(version.error()));
            auto at = r.text(1);
            if (!at) return fail(std::move(at.error()));
            return std::make_pair(*version, std::move(*at));
          },
          config_id, config_text, at_text, accessor);
      if (!row) return fail(std::move(row.error()));
      written = std::move(*row);
    }
    // The answer's time is parsed from the text the statement returned, not taken from `now`, so
    // it equals what a later read of the row gives.
    auto at = parse_secrets_datetime(written.second);
    if (!at) return fail(std::move(at.error()));
    return FilterUpdateResult{written.first, *at};
  }

  // Three outcomes stay distinct: a failed step or decoding is an error, no row with this digest
  // is an empty optional, and a match is the stored reference.
  static Result<std::optional<SecretReference>, SecretsError> claimed_row(Backend& b,
                                                                          const crypto::Sha256Digest& content_hmac,
                                                                          std::string_view op) {
    const std::string lookup = bodies::step_context(op, "lookup");
    std::optional<ReadReference> read;
    {
      auto s = Session::lock(b, lookup);
      if (!s) return fail(std::move(s.error()));
      auto found = s->one(store::StepNames::same(lookup), kRowByHmac, read_reference,
                          std::span<const std::uint8_t>(content_hmac));
      if (!found) return fail(std::move(found.error()));
      read = std::move(*found);
    }
    if (!read) return std::optional<SecretReference>{};
    if (!read->ref) return fail(std::move(read->ref.error()));
    return std::optional<SecretReference>(std::move(*read->ref));
  }

  // Inserts first and looks up only afterwards, so the uniqueness constraints settle concurrent
  // claims and no earlier check can go stale. One session covers the INSERT and the read that
  // follows it.
  static Result<ClaimStep, ClaimFault> claim(Backend& b, const ClaimRow& row, std::string_view op) {
    const std::string insert_op = bodies::step_context(op, "insert");
    const std::string uuid = row.uuid.to_string();
    // Built before the session opens, so the connection isn't held while text is formatted.
    const std::string actions = actions_text(*row.actions);
    const std::span<const std::uint8_t> hmac(row.content_hmac);
    // Changed only on the ignored path, so a row that was inserted keeps Stored.
    ClaimStatus status = ClaimStatus::Stored;
    std::optional<ReadReference> read;
    {
      auto s = Session::lock(b, insert_op);
      // No INSERT has run when the session can't be opened, hence at_insert is false.
      if (!s) return fail(ClaimFault{false, std::move(s.error())});
      // Bound in the order of ?1 to ?13: the actions as JSON text, the flag as 0 or 1, and the
      // digest as raw bytes.
      auto n = s->exec(store::StepNames::same(insert_op), kInsertClaim, uuid, row.sealed->encrypted_value, row.key_ref,
                       row.sealed->salt, row.sealed->nonce, row.description, sensitivity_text(row.sensitivity),
                       row.detected_pattern, *row.context_hint, *row.source_message_id, actions,
                       static_cast<std::int64_t>(row.manual_access_only ? 1 : 0), hmac);
      if (!n) return fail(ClaimFault{true, std::move(n.error())});
      if (*n > 0) {
        const std::string readback = bodies::step_context(op, "readback");
        // The reference is read back rather than built from `row`, because it needs created_at,
        // which the INSERT doesn't supply.
        auto back = s->required(store::StepNames::same(readback), kRowByUuid, read_reference, uuid);
        // The INSERT has already committed by itself, so the secret stays stored although the
        // claim answers a failure.
        if (!back) return fail(ClaimFault{false, std::move(back.error())});
        read = std::move(*back);
      } else {
        // Ignored: the content_hmac is stored already, or the UUID belongs to other content.
        auto found = s->one(store::StepNames::same(bodies::step_context(op, "conflict-recovery")), kRowByHmac,
                            read_reference, hmac);
        if (!found) return fail(ClaimFault{false, std::move(found.error())});
        // A row found by digest may carry another UUID than the caller's: claiming under B a
        // plaintext stored under A answers AlreadyClaimed with A. Finding none means the UUID
        // caused the clash.
        status = *found ? ClaimStatus::AlreadyClaimed : ClaimStatus::UuidInUse;
        read = std::move(*found);
      }
    }
    // Reached without a row only from the conflict lookup, as the read-back either yields one or
    // has returned.
    if (!read) return ClaimStep{ClaimStatus::UuidInUse, std::nullopt};
    if (!read->ref) return fail(ClaimFault{false, std::move(read->ref.error())});
    return ClaimStep{status, std::move(*read->ref)};
  }
};

// store.hpp declares this instantiation extern, so the members are emitted here for every other
// user. It has to come after the DetectionSql specialization they call.
template class Store<engine::SqliteDialect>;

}  // namespace quarn::secrets::service
