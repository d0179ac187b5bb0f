// The node store on SQLite: statements, binding and row reading. Ids are the lower-case
// hyphenated text of a UUID, times RFC 3339 text in UTC with six fraction digits and "Z" (text
// order is time order), JSON columns compact text.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>
#include <utility>

#include "quarnnode/bodies.hpp"
#include "store/common/error_map.hpp"
#include "store/common/row_json.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "json/reparse.hpp"
#include "json/word_scan.hpp"
#include "util/fmt.hpp"
#include "util/utf8.hpp"
#include "util/shadow.hpp"

namespace quarn::quarnnode {

using store::SqliteError;
using store::SqliteRow;
using store::SqlValue;

template <>
struct NodeSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<NodeStoreError>;
  using Error = SqliteError;
  using Params = std::vector<SqlValue>;

  static constexpr std::string_view kSqlInsertContribution =
      "INSERT INTO quarnnode_contributions (contribution_id, contribution_type, domain, language, subject_kind, "
      "author_id, payload, witness_set, submitted_at, signature, signing_key_id, signature_verified, dizoziz_row_hash, "
      "announcement_priority, announcement_authority_class, media_content_sha256, key_grant_recipient_key_id, "
      "takedown_legal_basis, key_grant_stream_id, key_grant_stream_epoch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10, ?11, 1, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";
  static constexpr std::string_view kSqlSelectContributions =
      "SELECT contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, witness_set, "
      "submitted_at, signature FROM quarnnode_contributions ";
  static constexpr std::string_view kSqlRoutable =
      "SELECT contributor_id, expertise FROM quarnnode_expertise_ledger WHERE domain = ?1 AND language = ?2 AND "
      "expertise > 0 AND is_active = 1 ORDER BY expertise DESC, contributor_id ASC";
  static constexpr std::string_view kSqlInsertVote =
      "INSERT INTO quarnnode_votes (vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature, "
      "signing_key_id, signature_verified, dizoziz_row_hash, subject) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 1, "
      "?10, ?11)";
  static constexpr std::string_view kSqlSelectVotes =
      "SELECT vote_id, contribution_id, voter_id, domain, language, payload, cast_at, signature, subject FROM "
      "quarnnode_votes ";
  static constexpr std::string_view kSqlCredits =
      "SELECT balance FROM quarnnode_credits_ledger WHERE contributor_id = ?1 AND domain = ?2 AND language = ?3 AND "
      "subject = ?4";
  static constexpr std::string_view kSqlExpertise =
      "SELECT expertise, is_active FROM quarnnode_expertise_ledger WHERE contributor_id = ?1 AND domain = ?2 AND "
      "language = ?3";

  // The attestation tables, in the order of AttestationTable: (own id, reference, signer, payload,
  // instant, signature, signer again, verified, signature again as the row hash).
  static constexpr std::array<std::string_view, 4> kSqlInsertAttestation = {
      "INSERT INTO quarnnode_moderation_events (moderation_id, target_contributor, accuser_id, payload, filed_at, "
      "signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8)",
      "INSERT INTO quarnnode_slashing_attestations (slashing_id, moderation_id, adjudicator_id, payload, attested_at, "
      "signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8)",
      "INSERT INTO quarnnode_reconsideration_requests (request_id, slashing_id, requester_id, payload, requested_at, "
      "signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8)",
      "INSERT INTO quarnnode_reconsideration_attestations (reconsideration_id, request_id, adjudicator_id, payload, "
      "attested_at, signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, 1, ?8)",
  };

  static constexpr std::string_view kSqlInsertPromotion =
      "INSERT INTO quarnnode_promotion_attestations (attestation_id, target_kind, target_ids, attested_by, "
      "aggregate_evidence, attested_at, signature, signing_key_id, signature_verified, dizoziz_row_hash) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9)";
  static constexpr std::string_view kSqlRegisteredKeys =
      "SELECT k.key_id, k.valid_from, k.valid_until, r.effective_at FROM federation_keys k LEFT JOIN "
      "federation_revocations r ON r.revoked_key_id = k.key_id WHERE k.pubkey_ed25519_base64 = ?1";

  // The plain node listings, in the order of NodeListing, before their order (kSqlListingOrder).
  static constexpr std::array<std::string_view, 4> kSqlListing = {
      "SELECT contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, witness_set, "
      "submitted_at, signature FROM quarnnode_contributions WHERE subject_kind = 'takedown_notice' AND "
      "media_content_sha256 = ?1",
      "SELECT contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, witness_set, "
      "submitted_at, signature FROM quarnnode_contributions WHERE subject_kind = 'key_grant' AND "
      "key_grant_recipient_key_id = ?1",
      "SELECT contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, witness_set, "
      "submitted_at, signature FROM quarnnode_contributions WHERE subject_kind = 'key_grant' AND "
      "media_content_sha256 = ?1 AND key_grant_recipient_key_id = ?2",
      "SELECT contribution_id, contribution_type, domain, language, subject_kind, author_id, payload, witness_set, "
      "submitted_at, signature FROM quarnnode_contributions WHERE subject_kind = 'key_grant' AND "
      "key_grant_stream_id = ?1 AND key_grant_stream_epoch = ?2",
  };
  static constexpr std::string_view kSqlListingOrder = " ORDER BY submitted_at DESC, contribution_id DESC";
  // Oldest first, so a retirement writes its supersessions in the same order on both backends.
  static constexpr std::string_view kSqlAuthorGrants =
      "SELECT contribution_id, domain, language, payload FROM quarnnode_contributions WHERE subject_kind = 'key_grant' "
      "AND author_id = ?1 ORDER BY submitted_at ASC, contribution_id ASC";

  // The reads of many rows name the step that failed: "<label> prepare", "<label> query" and, for
  // stepping to and reading a row, "<label> collect".
  static constexpr store::StepNames kOpRoutableRows{"routable_contributors prepare", "routable_contributors query",
                                                    "routable_contributors collect", true};
  struct Steps {
    std::string prepare, query, collect;
    bool fresh = false;
    store::StepNames names() const { return {prepare, query, collect, fresh}; }
    std::string_view row() const { return collect; }
  };
  // `fresh`: the statement fails as one prepared afresh for the call would (StepNames::fresh).
  static Steps steps(std::string_view label, bool fresh = false) {
    return Steps{fmt::concat(label, " prepare"), fmt::concat(label, " query"), fmt::concat(label, " collect"), fresh};
  }
  static constexpr std::string_view kLogTarget = "quarn_dizoziz::quarnnode::sqlite";

  static Result<Session, NodeStoreError> open(Backend& b, std::string_view op);

  // Run-time arguments: texts, 0 or 1 for a flag, an id's text, a time's stored text, a count.
  static constexpr std::string_view kParam = "?";
  static SqlValue text(std::string_view s) { return std::string(s); }
  static SqlValue flag(bool b) { return std::int64_t{b ? 1 : 0}; }
  static SqlValue id(const util::Uuid16& u) { return util::uuid_text(u); }
  static SqlValue time(const json::Timestamp& t) { return format_sqlite_time(t.to_sys_micros()); }
  static SqlValue count(std::int64_t n) { return n; }
  // json_extract answers a string member as its text and an object as its compact JSON text.
  static SqlValue kind_value(const json::Value& v) {
    return v.is_string() ? std::string(*v.as_string()) : json::to_text(v);
  }
  static std::string kind_condition(std::size_t n) {
    return fmt::concat("CAST(json_extract(payload, '$.kind') AS TEXT) = ?", n);
  }
  static std::string keyset_condition(std::string_view time_column, std::string_view id_column, std::size_t ts,
                                      std::size_t id) {
    return fmt::concat("(", time_column, " < ?", ts, " OR (", time_column, " = ?", ts, " AND ", id_column, " < ?", id,
                       "))");
  }
  static constexpr std::string_view kListingIdBelow = "contribution_id < ";

  static Result<StoredContribution, NodeStoreError> read_contribution(SqliteRow& r, std::string_view row_op);
  static Result<StoredVote, NodeStoreError> read_vote(SqliteRow& r);
  static Result<RegisteredKey, NodeStoreError> read_registered_key(SqliteRow& r);

  static Result<void, NodeStoreError> insert_contribution(Backend& b, const ContributionRow& row);
  static Result<void, NodeStoreError> insert_vote(Backend& b, const VoteRow& row);
  static Result<void, NodeStoreError> insert_attestation(Backend& b, const AttestationRow& row);
  // The promotion's row and one UPDATE per distinct target, in one transaction that `all_flipped`
  // then keeps or rolls back.
  static Result<void, NodeStoreError> insert_promotion(Backend& b, const PromotionRow& row,
                                                       const FlipCheck& all_flipped);
  // The credits and the expertise row, read one after the other under one lock.
  static Result<LedgerStanding, NodeStoreError> read_standing(Backend& b, std::string_view contributor_id,
                                                              std::string_view domain, std::string_view language,
                                                              std::string_view subject);

  // The listings written into `page` as their rows are read: a row of the usual form (plain ASCII
  // texts, the put's time form, a payload the reparse writer copies as it stands, no witness set)
  // is written straight from the statement, as `on_row` would write it; any other row is read as
  // its view and handed to `on_row`.
  static Result<void, NodeStoreError> scan_contribution_page(Backend& b, const std::string& sql, const Params& params,
                                                             PageText& page, const ContributionSink& on_row);
  static Result<void, NodeStoreError> scan_vote_page(Backend& b, const std::string& sql, const Params& params,
                                                     PageText& page, const VoteSink& on_row);
};

namespace {

NodeStoreError map_failure(const store::SqliteFailure& f) {
  return NodeStoreError::from_graph(graph_sqlite_error(f.cause, f.op));
}

// A promotion's failed COMMIT is a backend failure whatever SQLite's code: a constraint that shows
// only there (a deferred foreign key) is no conflict of the call's own rows.
constexpr std::string_view kCommit = "commit";
NodeStoreError map_promotion_failure(const store::SqliteFailure& f) {
  if (f.op == kCommit) return NodeStoreError::backend(fmt::concat(f.op, ": ", f.cause.message));
  return map_failure(f);
}

std::string stored_time(const json::Timestamp& t) { return format_sqlite_time(t.to_sys_micros()); }

Result<json::Timestamp, NodeStoreError> read_time(const SqliteRow& row, int column) {
  auto raw = row.text(column);
  if (!raw) return fail(NodeStoreError::backend(raw.error().message));
  auto t = parse_db_datetime(*raw);
  if (!t) return fail(NodeStoreError::backend(std::move(t.error())));
  return json::Timestamp::from_sys_micros(*t);
}

#define READ(var, expr)  \
  auto var = (expr);     \
  if (!var) return fail(std::move(var.error()))


// A listed instant: the stored text itself when it has the form the put writes, else the instant
// read_time reads from it (with read_time's failures).
Result<std::variant<std::string_view, json::Timestamp>, NodeStoreError> read_time_view(const SqliteRow& row,
                                                                                       int column) {
  auto raw = row.text_view(column);
  if (!raw) return fail(NodeStoreError::backend(raw.error().message));
  if (is_sqlite_time_form(*raw)) return std::variant<std::string_view, json::Timestamp>(*raw);
  auto t = parse_db_datetime(*raw);
  if (!t) return fail(NodeStoreError::backend(std::move(t.error())));
  return std::variant<std::string_view, json::Timestamp>(json::Timestamp::from_sys_micros(*t));
}

// The text columns of a listed contribution row and the members they are read into.
std::array<std::pair<int, std::string_view*>, 8> contribution_texts(ContributionView& c) {
  return {{{0, &c.contribution_id},
           {1, &c.contribution_type},
           {2, &c.domain},
           {3, &c.language},
           {4, &c.subject_kind},
           {5, &c.author_id},
           {6, &c.payload_text},
           {9, &c.signature}}};
}

// The text columns of a row read by the sound readers below: each value looked up once, its bytes
// taken unchecked and their high bits folded together, so that a row of plain ASCII (the usual
// one) is known to be UTF-8 by one test; a row with other bytes has each text checked in full.
class SoundTexts {
 public:
  explicit SoundTexts(const SqliteRow& r) : r_(r) {}

  // A TEXT value; false for any other.
  [[gnu::always_inline]] bool text(int column, std::string_view& out) {
    const auto cell = r_.cell_in_row(column);
    if (cell.type != SQLITE_TEXT) return false;
    high_ |= json::word_scan::high_bits(cell.text);
    out = cell.text;
    return true;
  }
  // A TEXT value or NULL (none); false for any other.
  [[gnu::always_inline]] bool optional_text(int column, std::optional<std::string_view>& out) {
    const auto cell = r_.cell_in_row(column);
    if (cell.type == SQLITE_NULL) {
      out.reset();
      return true;
    }
    if (cell.type != SQLITE_TEXT) return false;
    high_ |= json::word_scan::high_bits(cell.text);
    out = cell.text;
    return true;
  }
  // A TEXT value of the form the put writes (ASCII by its form); false for any other.
  bool put_time(int column, std::string_view& out) {
    const auto cell = r_.cell_in_row(column);
    if (cell.type != SQLITE_TEXT || !is_sqlite_time_form(cell.text)) return false;
    out = cell.text;
    return true;
  }
  // Whether every text read is UTF-8, as valid_text would have found it.
  template <class... T>
  bool utf8(const T&... texts) const {
    return high_ == 0 || (valid(texts) && ...);
  }

 private:
  static bool valid(std::string_view t) { return utf8::is_valid(t); }
  static bool valid(const std::optional<std::string_view>& t) { return !t || utf8::is_valid(*t); }

  const SqliteRow& r_;
  std::uint64_t high_ = 0;
};

// The row as read_contribution_view reads it, into `c`, when every column is as the put writes it
// (each column read once, nothing built for a failure); false otherwise, and the checked reading
// then decides. A listing fills one view row after row.
bool sound_contribution_view(const SqliteRow& r, ContributionView& c) {
  if (r.data_count() != 10) return false;
  SoundTexts t(r);
  std::string_view at;
  if (!t.text(0, c.contribution_id) || !t.text(1, c.contribution_type) || !t.text(2, c.domain) ||
      !t.text(3, c.language) || !t.text(4, c.subject_kind) || !t.text(5, c.author_id) ||
      !t.text(6, c.payload_text) || !t.optional_text(7, c.witness_text) || !t.put_time(8, at) ||
      !t.text(9, c.signature)) {
    return false;
  }
  if (!t.utf8(c.contribution_id, c.contribution_type, c.domain, c.language, c.subject_kind, c.author_id,
              c.payload_text, c.witness_text, c.signature)) {
    return false;
  }
  c.submitted_at = at;
  return true;
}

// A listed vote row as sound_contribution_view.
bool sound_vote_view(const SqliteRow& r, VoteView& v) {
  if (r.data_count() != 9) return false;
  SoundTexts t(r);
  std::string_view at;
  if (!t.text(0, v.vote_id) || !t.optional_text(1, v.contribution_id) || !t.text(2, v.voter_id) ||
      !t.text(3, v.domain) || !t.text(4, v.language) || !t.text(5, v.payload_text) || !t.put_time(6, at) ||
      !t.text(7, v.signature) || !t.optional_text(8, v.subject)) {
    return false;
  }
  if (!t.utf8(v.vote_id, v.contribution_id, v.voter_id, v.domain, v.language, v.payload_text, v.signature,
              v.subject)) {
    return false;
  }
  v.cast_at = at;
  return true;
}

// A listed contribution row as views into the statement, its columns read in a fixed order so that a
// row with several faults always fails the same way. A column that cannot be read fails as the
// listing's row step `row_op`.
Result<ContributionView, NodeStoreError> read_contribution_view(SqliteRow& r, std::string_view row_op) {
  if (ContributionView sound; sound_contribution_view(r, sound)) return sound;
  ContributionView c;
  const auto texts = contribution_texts(c);
  for (const auto& [column, out] : texts) {
    auto t = r.text_view(column);
    if (!t) return fail(NodeStoreError::backend(fmt::concat(row_op, ": ", t.error().message)));
    *out = *t;
  }
  if (!r.is_null(7)) {
    auto w = r.text_view(7);
    if (!w) return fail(NodeStoreError::backend(fmt::concat(row_op, ": ", w.error().message)));
    c.witness_text = *w;
  }
  READ(at, read_time_view(r, 8));
  c.submitted_at = *at;
  return c;
}

// A listed vote row as views, as read_contribution_view.
Result<VoteView, NodeStoreError> read_vote_view(SqliteRow& r) {
  auto failed = [](const SqliteError& e) { return NodeStoreError::backend(fmt::concat("list_votes collect: ", e.message)); };
  auto optional = [&](int column) -> Result<std::optional<std::string_view>, SqliteError> {
    if (r.is_null(column)) return std::optional<std::string_view>{};
    auto t = r.text_view(column);
    if (!t) return fail(std::move(t.error()));
    return std::optional<std::string_view>(*t);
  };
  if (VoteView sound; sound_vote_view(r, sound)) return sound;
  VoteView v;
  auto id = r.text_view(0);
  auto contribution = optional(1);
  auto voter = r.text_view(2);
  auto domain = r.text_view(3);
  auto language = r.text_view(4);
  auto payload = r.text_view(5);
  auto signature = r.text_view(7);
  auto subject = optional(8);
  if (!id) return fail(failed(id.error()));
  if (!contribution) return fail(failed(contribution.error()));
  if (!voter) return fail(failed(voter.error()));
  if (!domain) return fail(failed(domain.error()));
  if (!language) return fail(failed(language.error()));
  if (!payload) return fail(failed(payload.error()));
  if (!signature) return fail(failed(signature.error()));
  if (!subject) return fail(failed(subject.error()));
  READ(at, read_time_view(r, 6));
  v.vote_id = *id;
  v.contribution_id = *contribution;
  v.voter_id = *voter;
  v.domain = *domain;
  v.language = *language;
  v.payload_text = *payload;
  v.signature = *signature;
  v.subject = *subject;
  v.cast_at = *at;
  return v;
}

std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The instant of a listed time: a stored text of the put's form is read here, as read_time reads it.
Result<json::Timestamp, NodeStoreError> instant(const std::variant<std::string_view, json::Timestamp>& at) {
  if (const auto* t = std::get_if<json::Timestamp>(&at)) return *t;
  auto t = parse_db_datetime(std::get<std::string_view>(at));
  if (!t) return fail(NodeStoreError::backend(std::move(t.error())));
  return json::Timestamp::from_sys_micros(*t);
}

// The row as an owned record: read as its view, so both forms meet the same failures in order.
Result<StoredContribution, NodeStoreError> stored_contribution_of(SqliteRow& r, std::string_view row_op) {
  READ(view, read_contribution_view(r, row_op));
  READ(at, instant(view->submitted_at));
  return StoredContribution{std::string(view->contribution_id), std::string(view->contribution_type),
                            std::string(view->domain),          std::string(view->language),
                            std::string(view->subject_kind),    std::string(view->author_id),
                            std::string(view->payload_text),    owned(view->witness_text),
                            *at,                                std::string(view->signature)};
}

Result<StoredVote, NodeStoreError> stored_vote_of(SqliteRow& r) {
  READ(view, read_vote_view(r));
  READ(at, instant(view->cast_at));
  return StoredVote{std::string(view->vote_id),  owned(view->contribution_id), std::string(view->voter_id),
                    std::string(view->domain),   std::string(view->language),  owned(view->subject),
                    std::string(view->payload_text), *at,                      std::string(view->signature)};
}

// ---- rows written straight into a page ------------------------------------------------------

// A TEXT value of the current row (its bytes, not checked as UTF-8); false for any other. The
// value is looked up once for its type and its bytes.
[[gnu::always_inline]] inline bool text_cell(sqlite3_stmt* st, int column, std::string_view& out) {
  sqlite3_value* value = sqlite3_column_value(st, column);
  if (sqlite3_value_type(value) != SQLITE_TEXT) return false;
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  out = std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  return true;
}

// A TEXT value or NULL (none); false for any other.
[[gnu::always_inline]] inline bool optional_text_cell(sqlite3_stmt* st, int column,
                                                      std::optional<std::string_view>& out) {
  sqlite3_value* value = sqlite3_column_value(st, column);
  const int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL) {
    out.reset();
    return true;
  }
  if (type != SQLITE_TEXT) return false;
  const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
  out = std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  return true;
}

// A literal's bytes: sixteen at a time past sixteen, the last copy overlapping the one before it
// (GCC compiles a plain memcpy of a literal past 32 bytes to `rep movsb`, slow at this size).
template <std::size_t N>
[[gnu::always_inline]] inline char* put_literal(char* p, const char (&s)[N]) {
  constexpr std::size_t n = N - 1;
  if constexpr (n > 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(p + i, s + i, 16);
    std::memcpy(p + n - 16, s + n - 16, 16);
  } else {
    std::memcpy(p, s, n);
  }
  return p + n;
}

// `text` (one that needs no escape) between quotes.
[[gnu::always_inline]] inline char* put_quoted(char* p, std::string_view text) {
  *p++ = '"';
  p = row_json::copy_bytes(p, text.data(), text.size());
  *p++ = '"';
  return p;
}

// An optional plain text between quotes, or null.
[[gnu::always_inline]] inline char* put_optional(char* p, const std::optional<std::string_view>& text) {
  if (text) return put_quoted(p, *text);
  return put_literal(p, "null");
}

#if defined(__SSE2__)
// Sixteen bytes moved from `s` to `p`, and `any` with the lanes of those a JSON string does not
// hold as they stand, or that are not ASCII (below 0x20 as a signed byte), set. Values in and out,
// so the writer's cursor stays in a register.
[[gnu::always_inline]] inline __m128i move16_checked(char* p, const char* s, __m128i any) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
  return _mm_or_si128(any, json::word_scan::special_lanes(x));
}
#endif

// `text` between quotes, as put_quoted writes it, whether or not it is plain: the words loaded for
// the copy are also tested (special_bytes, or sixteen bytes at a time where a byte below 0x20 or above
// 0x7F is below 0x20 as a signed byte), and what they flag folded into `care`, which stays zero
// exactly when every text so copied is plain ASCII that a JSON string holds between its quotes as
// it stands (what write_string copies). The row is written before it is known to be plain, and
// only kept when it is.
[[gnu::always_inline]] inline char* put_quoted_checked(char* p, std::string_view text, std::uint64_t& care) {
  const char* s = text.data();
  const std::size_t n = text.size();
  *p++ = '"';
#if defined(__SSE2__)
  if (n >= 16) {
    // Sixteen bytes at a time, the last copy overlapping the one before it.
    __m128i any = _mm_setzero_si128();
    for (std::size_t i = 0; i + 16 < n; i += 16) any = move16_checked(p + i, s + i, any);
    any = move16_checked(p + n - 16, s + n - 16, any);
    care |= static_cast<std::uint64_t>(_mm_movemask_epi8(any));
    p += n;
    *p++ = '"';
    return p;
  }
#endif
  if (n >= 8) {
    std::uint64_t any = 0, w;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, s + i, 8);
      std::memcpy(p + i, &w, 8);
      any |= json::word_scan::special_bytes(w);
    }
    std::memcpy(&w, s + n - 8, 8);
    std::memcpy(p + n - 8, &w, 8);
    care |= any | json::word_scan::special_bytes(w);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(p, &a, 4);
    std::memcpy(p + n - 4, &b, 4);
    care |= json::word_scan::special_bytes(a | (static_cast<std::uint64_t>(b) << 32));
  } else {
    // One to three bytes as their first, middle and last (some the same byte), after spaces; none:
    // spaces alone.
    std::uint64_t w = json::word_scan::kOnes * ' ';
    if (n > 0) {
      p[0] = s[0];
      p[n / 2] = s[n / 2];
      p[n - 1] = s[n - 1];
      w = (w << 24) | static_cast<unsigned char>(s[0]) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(s[n / 2])) << 8) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(s[n - 1])) << 16);
    }
    care |= json::word_scan::special_bytes(w);
  }
  p += n;
  *p++ = '"';
  return p;
}

// An optional text between quotes, or null, as put_quoted_checked.
[[gnu::always_inline]] inline char* put_optional_checked(char* p, const std::optional<std::string_view>& text,
                                                         std::uint64_t& care) {
  if (text) return put_quoted_checked(p, *text, care);
  return put_literal(p, "null");
}

// Room put_time needs: the 29 bytes it writes, and the whole word it stores at the fraction.
constexpr std::size_t kTimeRoom = 32;

// A time of the put's form ("YYYY-MM-DDTHH:MM:SS.ffffffZ") as the Timestamp writer writes its
// instant, between quotes: the text up to the seconds, then its fraction whole, its first three
// digits when the last three are "000", or none when it is ".000000", then "Z". `p` has
// kTimeRoom bytes of room.
[[gnu::always_inline]] inline char* put_time(char* p, std::string_view at) {
  *p++ = '"';
  std::memcpy(p, at.data(), 19);
  std::uint64_t fraction;
  std::memcpy(&fraction, at.data() + 19, 8);
  std::memcpy(p + 19, &fraction, 8);
  // Bytes 1-6 of the word are the fraction's digits.
  const bool last_zero = ((fraction >> 32) & 0xFFFFFF) == 0x303030;
  const bool all_zero = last_zero && ((fraction >> 8) & 0xFFFFFF) == 0x303030;
  p += 19 + (all_zero ? 0 : last_zero ? 4 : 7);
  *p++ = 'Z';
  *p++ = '"';
  return p;
}

// Whether a listed contribution_type is a known type (one that is its own wire name): the text of
// the last one found is remembered, as a listing's rows mostly share a few types.
class KnownTypes {
 public:
  bool known(std::string_view type) {
    if (type.size() == size_ && same_as_kept(type.data())) return true;
    if (!json::from_wire_name<ContributionType>(type)) return false;
    if (type.size() <= sizeof text_) {
      std::memcpy(text_, type.data(), type.size());
      size_ = type.size();
    }
    return true;
  }

 private:
  // Whether the size_ bytes at `s` are the text kept (none while size_ is past the buffer):
  // compared a word or two at a time where they stand, as copy_bytes copies them, without a call.
  [[gnu::always_inline]] bool same_as_kept(const char* s) const {
    const std::size_t n = size_;
    if (n > sizeof text_) return false;
    if (n >= 8) {
      std::uint64_t a, b, x, y;
      std::memcpy(&a, s, 8);
      std::memcpy(&x, text_, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(&y, text_ + n - 8, 8);
      std::uint64_t diff = (a ^ x) | (b ^ y);
      if (n > 16) {
        std::memcpy(&a, s + 8, 8);
        std::memcpy(&x, text_ + 8, 8);
        std::memcpy(&b, s + n - 16, 8);
        std::memcpy(&y, text_ + n - 16, 8);
        diff |= (a ^ x) | (b ^ y);
      }
      return diff == 0;
    }
    if (n >= 4) {
      std::uint32_t a, b, x, y;
      std::memcpy(&a, s, 4);
      std::memcpy(&x, text_, 4);
      std::memcpy(&b, s + n - 4, 4);
      std::memcpy(&y, text_ + n - 4, 4);
      return ((a ^ x) | (b ^ y)) == 0;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] != text_[i]) return false;
    }
    return true;
  }

  char text_[32] = {};
  // Longer than any text kept until one is.
  std::size_t size_ = sizeof text_ + 1;
};

// The bytes of the literals of a row beside its texts: names, quotes, separators, nulls, with
// room for both times.
constexpr std::size_t kRowLiteralRoom = 256 + 2 * kTimeRoom;

// A listed contribution row of the usual form written into `page`, as the page's writer writes it
// from the row's view: every text but the payload plain ASCII (written between quotes as it
// stands), a known contribution type, the payload valid UTF-8 and in the reparse writer's own form
// (copied as it stands), no witness set, the time in the put's form. False, with nothing written,
// for any other row, which the view's readers and writer then take (what was written of it
// in the page's room is not kept).
bool write_plain_contribution(sqlite3_stmt* st, PageText& page, KnownTypes& types) {
  if (sqlite3_data_count(st) != 10) return false;
  std::string_view id, type, domain, language, kind, author, payload, at, signature;
  if (!text_cell(st, 0, id) || !text_cell(st, 1, type) || !text_cell(st, 2, domain) ||
      !text_cell(st, 3, language) || !text_cell(st, 4, kind) || !text_cell(st, 5, author) ||
      !text_cell(st, 6, payload) || sqlite3_value_type(sqlite3_column_value(st, 7)) != SQLITE_NULL ||
      !text_cell(st, 8, at) || !text_cell(st, 9, signature)) {
    return false;
  }
  // A known type is its own wire name, which needs no escape.
  if (!types.known(type)) return false;
  if (json::word_scan::high_bits(payload) != 0 && !utf8::is_valid(payload)) return false;
  if (!is_sqlite_time_form(at) || !json::is_written_form(payload)) return false;
  // The texts are tested as they are copied: the row is kept only when every one is plain.
  std::uint64_t care = 0;
  char* p = page.room_for_row(id.size() + type.size() + domain.size() + language.size() + kind.size() +
                              author.size() + payload.size() + signature.size() + kRowLiteralRoom);
  p = put_literal(p, "{\"contribution_id\":");
  p = put_quoted_checked(p, id, care);
  p = put_literal(p, ",\"contribution_type\":");
  p = put_quoted(p, type);
  p = put_literal(p, ",\"author_id\":");
  p = put_quoted_checked(p, author, care);
  p = put_literal(p, ",\"subject\":{\"domain\":");
  p = put_quoted_checked(p, domain, care);
  p = put_literal(p, ",\"language\":");
  p = put_quoted_checked(p, language, care);
  p = put_literal(p, ",\"subject\":");
  p = put_quoted_checked(p, kind, care);
  p = put_literal(p, "},\"payload\":");
  p = row_json::copy_bytes(p, payload.data(), payload.size());
  p = put_literal(p, ",\"witness_set\":null,\"signature\":{\"ed25519\":");
  p = put_quoted_checked(p, signature, care);
  if (care != 0) return false;
  p = put_literal(p, ",\"ml_dsa_65\":null,\"signed_at\":");
  p = put_time(p, at);
  p = put_literal(p, "},\"submitted_at\":");
  p = put_time(p, at);
  *p++ = '}';
  page.keep_row(id, TimeView(at), p);
  return true;
}

// A listed vote row of the usual form written into `page`, as write_plain_contribution: plain
// ASCII texts, a payload of the put's own form (plain_vote_members), the time in the put's form.
bool write_plain_vote(sqlite3_stmt* st, PageText& page) {
  if (sqlite3_data_count(st) != 9) return false;
  std::string_view id, voter, domain, language, payload, at, signature;
  std::optional<std::string_view> contribution, subject;
  if (!text_cell(st, 0, id) || !optional_text_cell(st, 1, contribution) || !text_cell(st, 2, voter) ||
      !text_cell(st, 3, domain) || !text_cell(st, 4, language) || !text_cell(st, 5, payload) ||
      !text_cell(st, 6, at) || !text_cell(st, 7, signature) || !optional_text_cell(st, 8, subject)) {
    return false;
  }
  const auto members = plain_vote_members(payload);
  if (!members || !is_sqlite_time_form(at)) return false;
  // The texts are tested as they are copied: the row is kept only when every one is plain.
  std::uint64_t care = 0;
  char* p = page.room_for_row(id.size() + voter.size() + domain.size() + language.size() + payload.size() +
                              signature.size() + (contribution ? contribution->size() : 0) +
                              (subject ? subject->size() : 0) + kRowLiteralRoom);
  p = put_literal(p, "{\"vote_id\":");
  p = put_quoted_checked(p, id, care);
  p = put_literal(p, ",\"voter_id\":");
  p = put_quoted_checked(p, voter, care);
  p = put_literal(p, ",\"contribution_id\":");
  p = put_optional_checked(p, contribution, care);
  p = put_literal(p, ",\"cell\":{\"domain\":");
  p = put_quoted_checked(p, domain, care);
  p = put_literal(p, ",\"language\":");
  p = put_quoted_checked(p, language, care);
  p = put_literal(p, ",\"subject\":");
  p = put_optional_checked(p, subject, care);
  p = put_literal(p, "},\"score\":");
  p = row_json::copy_bytes(p, members->second.data(), members->second.size());
  p = put_literal(p, ",\"rationale\":");
  p = row_json::copy_bytes(p, members->first.data(), members->first.size());
  p = put_literal(p, ",\"signature\":{\"ed25519\":");
  p = put_quoted_checked(p, signature, care);
  if (care != 0) return false;
  p = put_literal(p, ",\"ml_dsa_65\":null,\"signed_at\":");
  p = put_time(p, at);
  p = put_literal(p, "},\"cast_at\":");
  p = put_time(p, at);
  *p++ = '}';
  page.keep_row(id, TimeView(at), p);
  return true;
}

}  // namespace

Result<NodeSql<engine::SqliteDialect>::Session, NodeStoreError> NodeSql<engine::SqliteDialect>::open(
    Backend& b, std::string_view op) {
  return Session::lock(b, op, &map_failure);
}

Result<StoredContribution, NodeStoreError> NodeSql<engine::SqliteDialect>::read_contribution(SqliteRow& r,
                                                                                          std::string_view row_op) {
  return stored_contribution_of(r, row_op);
}

Result<StoredVote, NodeStoreError> NodeSql<engine::SqliteDialect>::read_vote(SqliteRow& r) { return stored_vote_of(r); }

Result<void, NodeStoreError> NodeSql<engine::SqliteDialect>::insert_contribution(Backend& b,
                                                                                 const ContributionRow& row) {
  const ContributionEnvelope& e = *row.envelope;
  const std::string submitted = stored_time(e.submitted_at);
  auto s = open(b, "put_contribution");
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::StepNames::same("put_contribution"), kSqlInsertContribution, std::string_view(row.id_text),
                   json::wire_name(e.contribution_type), std::string_view(e.subject.domain),
                   std::string_view(e.subject.language), row.subject_kind, std::string_view(e.author_id),
                   std::string_view(row.payload_text), row.witness_text, std::string_view(submitted),
                   std::string_view(e.signature.ed25519), std::string_view(e.author_id),
                   std::string_view(e.signature.ed25519), row.announcement_priority, row.announcement_authority_class,
                   row.media_content_sha256, row.key_grant_recipient_key_id, row.takedown_legal_basis,
                   row.key_grant_stream_id, row.key_grant_stream_epoch);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<void, NodeStoreError> NodeSql<engine::SqliteDialect>::insert_vote(Backend& b, const VoteRow& row) {
  const VoteEnvelope& v = *row.vote;
  const std::string cast = stored_time(v.cast_at);
  auto s = open(b, "cast_vote");
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::StepNames::same("cast_vote"), kSqlInsertVote, std::string_view(row.id_text),
                   row.contribution_id_text, std::string_view(v.voter_id), std::string_view(v.cell.domain),
                   std::string_view(v.cell.language), std::string_view(row.payload_text), std::string_view(cast),
                   std::string_view(v.signature.ed25519), std::string_view(v.voter_id),
                   std::string_view(v.signature.ed25519), v.cell.subject);
  if (!n) return fail(std::move(n.error()));
  return {};
}

// The one place the row writers (write_plain_contribution, write_plain_vote) are chosen over
// reading the row's view and handing it on, which writes the decoded record by the record encoder
// when the view's own writer does not take it. Their gain over that general writer is not measured
// by a bench line yet (bench_node's "contribution page" and "vote page" lines set the page beside
// its raw bound); until one is added they stand on the listing's figure alone. With the shadow
// checks on, every row they write is also read as a view and written by the general writer
// (contribution_row_text, vote_row_text), and the two texts must be the same.
Result<void, NodeStoreError> NodeSql<engine::SqliteDialect>::scan_contribution_page(
    Backend& b, const std::string& sql, const Params& params, PageText& page, const ContributionSink& on_row) {
  // Prepared afresh for every call, as the listing's other body.
  const Steps steps = NodeSql::steps("list_contributions", true);
  auto s = open(b, steps.prepare);
  if (!s) return fail(std::move(s.error()));
  KnownTypes types;
  return s->each(
      steps.names(), sql,
      [&, sound = ContributionView{}](SqliteRow& r) mutable -> Result<void, NodeStoreError> {
        // Once the page has failed its rows are only read, for a later read failure.
        if (!page.failed() && write_plain_contribution(r.handle(), page, types)) {
          if (shadow::kEnabled) {
            auto view = read_contribution_view(r, steps.row());
            shadow::expect_same("list_contributions row writer (SQLite)", page.kept_row(),
                                view ? contribution_row_text(*view) : "failure: " + view.error().display());
          }
          return {};
        }
        if (sound_contribution_view(r, sound)) return on_row(sound);
        auto view = read_contribution_view(r, steps.row());
        if (!view) return fail(std::move(view.error()));
        return on_row(*view);
      },
      params);
}

Result<void, NodeStoreError> NodeSql<engine::SqliteDialect>::scan_vote_page(
    Backend& b, const std::string& sql, const Params& params, PageText& page, const VoteSink& on_row) {
  const Steps steps = NodeSql::steps("list_votes");
  auto s = open(b, steps.prepare);
  if (!s) return fail(std::move(s.error()));
  return s->each(
      steps.names(), sql,
      [&, sound = VoteView{}](SqliteRow& r) mutable -> Result<void, NodeStoreError> {
        if (!page.failed() && write_plain_vote(r.handle(), page)) {
          if (shadow::kEnabled) {
            auto view = read_vote_view(r);
            shadow::expect_same("list_votes row writer (SQLite)", page.kept_row(),
                                view ? vote_row_text(*view) : "failure: " + view.error().display());
          }
          return {};
        }
        if (sound_vote_view(r, sound)) return on_row(sound);
        auto view = read_vote_view(r);
        if (!view) return fail(std::move(view.error()));
        return on_row(*view);
      },
      params);
}

Result<LedgerStanding, NodeStoreError> NodeSql<engine::SqliteDialect>::read_standing(
    Backend& b, std::string_view contributor_id, std::string_view domain, std::string_view language,
    std::string_view subject) {
  auto s = open(b, "read_vote_weight");
  if (!s) return fail(std::move(s.error()));
  LedgerStanding standing;
  auto credits = s->one(
      store::StepNames::same("read_vote_weight credits"), kSqlCredits, [](SqliteRow& r) { return r.f64(0); },
      contributor_id, domain, language, subject);
  if (!credits) return fail(std::move(credits.error()));
  if (*credits) standing.credits = **credits;
  auto expertise = s->one(
      store::StepNames::same("read_vote_weight expertise"), kSqlExpertise,
      [](SqliteRow& r) -> Result<std::pair<double, bool>, SqliteError> {
        auto e = r.f64(0);
        if (!e) return fail(std::move(e.error()));
        auto active = r.i64(1);
        if (!active) return fail(std::move(active.error()));
        return std::pair<double, bool>{*e, *active != 0};
      },
      contributor_id, domain, language);
  if (!expertise) return fail(std::move(expertise.error()));
  if (*expertise) {
    standing.expertise = (*expertise)->first;
    standing.active = (*expertise)->second;
  }
  return standing;
}

Result<void, NodeStoreError> NodeSql<engine::SqliteDialect>::insert_attestation(Backend& b, const AttestationRow& row) {
  const std::string_view sql = kSqlInsertAttestation[static_cast<std::size_t>(row.table)];
  const std::string id = util::uuid_text(row.id);
  const std::string ref = row.ref_id ? util::uuid_text(*row.ref_id) : std::string(row.target_contributor);
  const std::string at = stored_time(row.at);
  auto s = open(b, row.op);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(store::StepNames::same(row.op), sql, std::string_view(id), std::string_view(ref), row.signer,
                   std::string_view(row.payload_text), std::string_view(at), row.ed25519, row.signer, row.ed25519);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<void, NodeStoreError> NodeSql<engine::SqliteDialect>::insert_promotion(Backend& b, const PromotionRow& row,
                                                                              const FlipCheck& all_flipped) {
  constexpr std::string_view op = "put_promotion_attestation";
  const PromotionAttestation& a = *row.attestation;
  const std::string id = util::uuid_text(row.id);
  const std::string at = stored_time(a.attested_at);
  const std::string now = format_sqlite_time(json::now_utc().to_sys_micros());
  const auto [table, key] = promotion_target(a.target_kind);
  const std::string update =
      fmt::concat("UPDATE quarnnode_", table, " SET is_canonical = 1, canonicalized_at = ?1 WHERE ", key, " = ?2");
  auto s = Session::lock(b, op, &map_promotion_failure);
  if (!s) return fail(std::move(s.error()));
  return s->transaction("put_promotion_attestation begin", kCommit, [&](Session& tx) -> Result<void, NodeStoreError> {
    auto n = tx.exec(store::StepNames::same(op), kSqlInsertPromotion, std::string_view(id), json::wire_name(a.target_kind),
                     std::string_view(row.target_ids_json), std::string_view(a.attested_by),
                     std::string_view(row.evidence_text),
                     std::string_view(at), std::string_view(a.signature.ed25519), std::string_view(a.attested_by),
                     std::string_view(a.signature.ed25519));
    if (!n) return fail(std::move(n.error()));
    std::uint64_t affected = 0;
    // The flip is prepared (its own step) at its first run and run once per target.
    constexpr store::StepNames kFlip{"put_promotion_attestation UPDATE prepare", "put_promotion_attestation UPDATE",
                                     "put_promotion_attestation UPDATE"};
    // Each id's text is bound for its own statement only, so it is written into room of its own.
    char text[util::kUuidTextSize];
    for (const auto& t : row.distinct) {
      util::put_uuid_text(text, t);
      auto flipped = tx.exec(kFlip, update, std::string_view(now), std::string_view(text, sizeof text));
      if (!flipped) return fail(std::move(flipped.error()));
      affected += *flipped;
    }
    return all_flipped(fmt::concat("quarnnode_", table), affected);
  });
}

Result<RegisteredKey, NodeStoreError> NodeSql<engine::SqliteDialect>::read_registered_key(SqliteRow& r) {
  RegisteredKey k;
  auto key_id = r.text(0);
  if (!key_id) return fail(NodeStoreError::backend(key_id.error().message));
  k.key_id = std::move(*key_id);
  READ(from, read_time(r, 1));
  k.valid_from = *from;
  for (auto [column, slot] : {std::pair{2, &k.valid_until}, std::pair{3, &k.revoked_at}}) {
    auto raw = r.opt_text(column);
    if (!raw) return fail(NodeStoreError::backend(raw.error().message));
    if (!*raw) continue;
    auto t = parse_db_datetime(**raw);
    if (!t) return fail(NodeStoreError::backend(std::move(t.error())));
    *slot = json::Timestamp::from_sys_micros(*t);
  }
  return k;
}

template class Store<engine::SqliteDialect>;

}  // namespace quarn::quarnnode
