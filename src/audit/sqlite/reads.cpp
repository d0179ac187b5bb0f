// The trust-grant reads on SQLite, each holding the connection's lease for its one statement.
// Stored times are text (the projection writes RFC 3339, a column default writes SQLite's own
// form), so the expiry test and the newest-first order are decided on parsed instants, never on
// the text.
#include "audit/reads.hpp"
#include "audit/trust_grants.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "quarn/crypto/encoding.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::rows {
namespace {

using store::SqliteError;
using store::SqliteRow;
using Session = store::SqliteSession<AuditError>;

// The column order fixes the indexes 0 to 11 used by `read_raw` and by
// `write_listing_in_stored_order`, so a column added or moved here has to change in both. The
// trailing space lets a WHERE or ORDER BY clause be appended directly.
constexpr const char* kGrantColumns =
    "SELECT grant_id, grantee_key, granter_key, purpose, scope, granted_at, expires_at, revoked_at, revoked_by, "
    "chain_event_id, chain_event_hash, tenant_id FROM federation_trust_grants ";
constexpr const char* kGetGrant = "WHERE grant_id = ?1";
// A stored scope of '*' matches whatever scope is asked for: a lookup for "read" finds rows with
// "read" or "*", but not "reading". The parentheses matter because `kLookupLive` may be appended;
// without them its AND would bind to the '*' branch alone and revoked exact matches would come
// back.
constexpr const char* kLookup = "WHERE grantee_key = ?1 AND purpose = ?2 AND (scope = ?3 OR scope = '*')";
constexpr const char* kLookupLive = " AND revoked_at IS NULL";
constexpr const char* kLeafIndex = "SELECT leaf_index FROM merkle_leaves WHERE tenant_id = ?1 AND chain_event_id = ?2";
constexpr const char* kLeafBytes =
    "SELECT canonical_bytes FROM merkle_leaves WHERE tenant_id = ?1 AND chain_event_id = ?2";

// The twelve columns in their storage forms, before conversion.
struct RawGrant {
  std::string grant_id, grantee_key, granter_key, purpose, scope, granted_at;
  std::optional<std::string> expires_at, revoked_at, revoked_by;
  // The append writes the audit entry's sequence number here and that entry's hash in the next
  // field. The number is counted per tenant, so it names an entry only together with `tenant_id`.
  std::int64_t chain_event_id = 0;
  std::vector<std::uint8_t> chain_event_hash;
  std::string tenant_id;
};

// Reads the columns in index order and stops at the first that fails, so the error names the
// earliest bad column. Nothing is parsed here: the error stays SQLite's own, and the callers or
// the session turn it into an `AuditError`.
Result<RawGrant, SqliteError> read_raw(SqliteRow& r) {
  RawGrant g;
// The braces give each use its own `v`, and the return inside leaves `read_raw` itself, not just
// the block.
#define QUARN_READ(field, call)                \
  {                                            \
    auto v = r.call;                           \
    if (!v) return fail(std::move(v.error())); \
    g.field = std::move(*v);                   \
  }
  QUARN_READ(grant_id, text(0));
  QUARN_READ(grantee_key, text(1));
  QUARN_READ(granter_key, text(2));
  QUARN_READ(purpose, text(3));
  QUARN_READ(scope, text(4));
  QUARN_READ(granted_at, text(5));
  QUARN_READ(expires_at, opt_text(6));
  QUARN_READ(revoked_at, opt_text(7));
  QUARN_READ(revoked_by, opt_text(8));
  QUARN_READ(chain_event_id, i64(9));
  QUARN_READ(chain_event_hash, blob(10));
  QUARN_READ(tenant_id, text(11));
#undef QUARN_READ
  return g;
}

// sqlite_row_to_trust_grant_row, after the storage forms are read.
Result<TrustGrantRow, AuditError> convert(RawGrant g) {
  // Any value that does not parse fails the whole row; there is no partly filled result. The row
  // is taken by value so that its strings can be moved out once the id, purpose and times have
  // been read.
  TrustGrantRow row;
  auto id = parse_uuid(g.grant_id);
  if (!id) return fail(AuditError::backend("decode grant_id: " + id.error()));
  row.grant_id = *id;
  auto purpose = trust_purpose_from_word(g.purpose);
  if (!purpose) return fail(AuditError::backend("unknown purpose: " + g.purpose));
  row.purpose = *purpose;
  auto granted = parse_db_datetime(g.granted_at);
  if (!granted) return fail(AuditError::backend(std::move(granted.error())));
  row.granted_at = *granted;
  // Both optional times go through one body: each pair joins the stored text to the field it
  // fills. A NULL column skips the parse and leaves the field empty, meaning no expiry or no
  // revocation.
  for (auto [text, slot] : {std::pair{&g.expires_at, &row.expires_at}, std::pair{&g.revoked_at, &row.revoked_at}}) {
    if (!*text) continue;
    auto t = parse_db_datetime(**text);
    if (!t) return fail(AuditError::backend(std::move(t.error())));
    *slot = *t;
  }
  row.grantee_key = std::move(g.grantee_key);
  row.granter_key = std::move(g.granter_key);
  row.scope = std::move(g.scope);
  row.revoked_by = std::move(g.revoked_by);
  row.chain_event_id = g.chain_event_id;
  row.chain_event_hash = std::move(g.chain_event_hash);
  row.tenant_id = std::move(g.tenant_id);
  return row;
}

// The listing's statement: the filter's conditions, their bound values, the newest-first order.
struct ListingStatement {
  std::string sql;
  std::vector<store::SqlValue> values;  // texts
};

// Builds the SQL and its values side by side, so placeholder ?n is always the nth text. A filter
// with only a granter and a purpose gives "WHERE granter_key = ?1 AND purpose = ?2 AND revoked_at
// IS NULL". Expiry is not part of the statement: the readers test it on parsed instants, so the
// rows returned by SQLite may include expired ones.
ListingStatement listing_statement(const TrustGrantFilter& filter) {
  std::vector<std::string> conditions;
  std::vector<std::string> texts;
  // The value is pushed before the condition is filled, because the size after the push is the
  // 1-based placeholder number.
  const auto bound = [&](std::string_view condition, std::string value) {
    texts.push_back(std::move(value));
    conditions.push_back(fmt::fill(condition, texts.size()));
  };
  if (filter.grantee_key) bound("grantee_key = ?{}", *filter.grantee_key);
  if (filter.granter_key) bound("granter_key = ?{}", *filter.granter_key);
  if (filter.purpose) bound("purpose = ?{}", std::string(trust_purpose_word(*filter.purpose)));
  if (filter.scope_prefix) {
    // SQLite's LIKE folds ASCII case; the substr test keeps the prefix case-sensitive.
    texts.push_back(like_prefix_pattern(*filter.scope_prefix));
    // Two texts serve one condition: the LIKE pattern and then the bare prefix. With no earlier
    // condition they are ?1 and ?2, and ?2 is used twice. For the prefix "Team", LIKE also lets
    // "team-a" through, but its first four characters are "team", so the substr test drops it.
    texts.push_back(*filter.scope_prefix);
    conditions.push_back(fmt::fill("(scope LIKE ?{} ESCAPE '\\' AND substr(scope, 1, length(?{})) = ?{})",
                                   texts.size() - 1, texts.size(), texts.size()));
  }
  if (!filter.include_revoked) conditions.emplace_back("revoked_at IS NULL");
  std::string sql = std::string(kGrantColumns);
  // The first condition opens the WHERE and later ones join with AND; with no condition at all the
  // statement has no WHERE clause.
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : "WHERE ") + conditions[i];
  // Text order is time order for the projection's own form; the order is checked on the parsed
  // instants all the same.
  sql += " ORDER BY granted_at DESC, grant_id";
  std::vector<store::SqlValue> values;
  values.reserve(texts.size());
  for (std::string& text : texts) values.emplace_back(std::in_place_type<std::string>, std::move(text));
  return ListingStatement{std::move(sql), std::move(values)};
}

// Newest first by instant, then grant id ascending.
bool listed_before(UtcTime a_at, const Uuid16& a_id, UtcTime b_at, const Uuid16& b_id) {
  // A strict order: two rows with the same instant and id answer false both ways, as sorting and
  // the in-order check need.
  if (a_at != b_at) return a_at > b_at;
  return a_id < b_id;
}

// Writes 36 characters in lower case, high half of each byte first (0xA7 becomes "a7"). The dashes
// fall before bytes 4, 6, 8 and 10, which gives the groups 8-4-4-4-12.
void append_uuid_text(std::string& out, const Uuid16& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 15]);
  }
}

// ,"name":"text"
void append_member(std::string& out, std::string_view name, std::string_view text) {
  // The leading comma means this can only follow an earlier member of the object. The name is
  // copied as it is, so it must need no escaping; the text goes through the JSON writer, which
  // also adds its quotes.
  out.push_back(',');
  out.push_back('"');
  out.append(name);
  out.append("\":");
  json::write_string(out, text);
}

// ,"name":"<time>"
void append_time_member(std::string& out, std::string_view name, UtcTime t) {
  out.append(",\"");
  out.append(name);
  out.append("\":\"");
  append_rfc3339_z(out, t);
  out.push_back('"');
}

}  // namespace

// Three outcomes: an error, an empty optional when no row has the id, or the converted row.
// Revoked and expired grants are returned too, since the id is the only condition.
Result<std::optional<TrustGrantRow>, AuditError> get_trust_grant(store::SqliteBackend& backend,
                                                                 const Uuid16& grant_id) {
  const std::string sql = std::string(kGrantColumns) + kGetGrant;
  // Declared outside the block so that the lease is given back before the row is converted.
  Result<std::optional<RawGrant>, AuditError> raw = std::optional<RawGrant>{};
  {
    auto session = Session::lock(backend, "prepare get_trust_grant", &sqlite_read_failure);
    if (!session) return fail(std::move(session.error()));
    raw = session->one("query get_trust_grant", sql, read_raw, uuid_text(grant_id));
  }
  if (!raw) return fail(std::move(raw.error()));
  if (!*raw) return std::optional<TrustGrantRow>{};
  auto row = convert(std::move(**raw));
  if (!row) return fail(std::move(row.error()));
  return std::optional<TrustGrantRow>(std::move(*row));
}

// SQL narrows by grantee, purpose, scope and, unless `include_revoked` is set, revocation; the
// callback then drops expired rows and the sort orders what is left. Exact and '*' scopes are
// ordered together by time, so a newer '*' grant comes before an older exact one.
Result<std::vector<TrustGrantRow>, AuditError> lookup_trust_grants(store::SqliteBackend& backend,
                                                                   std::string_view grantee_key, TrustPurpose purpose,
                                                                   std::string_view scope, bool include_revoked,
                                                                   bool include_expired, UtcTime now) {
  std::string sql = std::string(kGrantColumns) + kLookup;
  if (!include_revoked) sql += kLookupLive;
  std::vector<TrustGrantRow> out;
  {
    auto session = Session::lock(backend, "prepare lookup_trust_grant", &sqlite_read_failure);
    if (!session) return fail(std::move(session.error()));
    constexpr std::string_view op = "row lookup_trust_grant";
    auto scan = session->each(
        op, sql,
        [&](SqliteRow& r) -> Result<void, AuditError> {
          auto raw = read_raw(r);
          // The callback answers in `AuditError`, so a column error is mapped through the session
          // here, while errors from `convert` already have that type. Conversion comes before the
          // expiry test, so an expired row that does not parse still fails the lookup.
          if (!raw) return fail(session->failure(op, raw.error()));
          auto row = convert(std::move(*raw));
          if (!row) return fail(std::move(row.error()));
          // Expiry is an instant: live while expires_at is strictly later than now.
          if (!include_expired && row->expires_at && *row->expires_at <= now) return {};
          out.push_back(std::move(*row));
          return {};
        },
        grantee_key, trust_purpose_word(purpose), scope);
    if (!scan) return fail(std::move(scan.error()));
  }
  // The statement has no ORDER BY, so this sort alone sets the order. It compares instants because
  // text can mislead: 01:00+02:00 is 23:00 of the day before, earlier than 00:00Z although its
  // text sorts later.
  std::stable_sort(out.begin(), out.end(), [](const TrustGrantRow& a, const TrustGrantRow& b) {
    if (a.granted_at != b.granted_at) return a.granted_at > b.granted_at;
    return a.grant_id < b.grant_id;
  });
  return out;
}

// Answers the filtered rows, newest first. It is also the second pass of `list_trust_grants_json`,
// so its conditions, expiry rule and order have to match those of `write_listing_in_stored_order`.
Result<std::vector<TrustGrantRow>, AuditError> list_trust_grants(store::SqliteBackend& backend,
                                                                 const TrustGrantFilter& filter, UtcTime now) {
  const ListingStatement listing = listing_statement(filter);
  std::vector<TrustGrantRow> out;
  {
    auto session = Session::lock(backend, "prepare list_trust_grants", &sqlite_read_failure);
    if (!session) return fail(std::move(session.error()));
    constexpr std::string_view op = "row list_trust_grants";
    auto scan = session->each(
        op, listing.sql,
        [&](SqliteRow& r) -> Result<void, AuditError> {
          auto raw = read_raw(r);
          if (!raw) return fail(session->failure(op, raw.error()));
          auto row = convert(std::move(*raw));
          if (!row) return fail(std::move(row.error()));
          // Stored times are compared as instants, to the microsecond: live while expires_at > now.
          if (!filter.include_expired && row->expires_at && *row->expires_at <= now) return {};
          out.push_back(std::move(*row));
          return {};
        },
        listing.values);
    if (!scan) return fail(std::move(scan.error()));
  }
  const auto before = [](const TrustGrantRow& a, const TrustGrantRow& b) {
    if (a.granted_at != b.granted_at) return a.granted_at > b.granted_at;
    return a.grant_id < b.grant_id;
  };
  // When the statement's text order is already the instant order, the rows go back untouched.
  if (std::is_sorted(out.begin(), out.end(), before)) return out;
  // Newest first by instant, then grant id: sort a permutation and move each row once.
  std::vector<std::uint32_t> order(out.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (out[a].granted_at != out[b].granted_at) return out[a].granted_at > out[b].granted_at;
    if (out[a].grant_id != out[b].grant_id) return out[a].grant_id < out[b].grant_id;
    // `std::sort` does not keep equal elements in place, so the index decides last and equal rows
    // stay in the order they were read.
    return a < b;
  });
  std::vector<TrustGrantRow> sorted;
  sorted.reserve(out.size());
  // Each index occurs once, so no row is read after it was moved from. An order of {2, 0, 1}
  // yields the rows 2, 0 and 1 of `out`.
  for (std::uint32_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

namespace {

// The listing's page written straight from the statement's columns: each row is checked as
// `convert` checks it (the id, the purpose and the times must read) and written as
// write_trust_grant_row writes it, with no row held in between. Answers nullopt when the stored
// text order is not the instant order (times stored with other offsets or forms): the caller then
// sorts the rows itself.
Result<std::optional<std::string>, AuditError> write_listing_in_stored_order(store::SqliteBackend& backend,
                                                                             const TrustGrantFilter& filter,
                                                                             UtcTime now) {
  const ListingStatement listing = listing_statement(filter);
  auto session = Session::lock(backend, "prepare list_trust_grants", &sqlite_read_failure);
  if (!session) return fail(std::move(session.error()));
  constexpr std::string_view op = "row list_trust_grants";
  const auto row_error = [&](const SqliteError& e) { return session->failure(op, e); };
  std::string out;
  out.push_back('[');
  bool first = true;
  bool in_order = true;
  // These hold the last row written and mean something only once `first` is false.
  UtcTime last_at{};
  Uuid16 last_id{};
  auto scan = session->each(
      op, listing.sql,
      [&](SqliteRow& row) -> Result<void, AuditError> {
        // Once a row is out of order the page is not written from the statement; the rest of the
        // rows are passed over.
        if (!in_order) return {};
        // For the nullable columns: NULL becomes an empty optional, which later leaves the member
        // out, while a text that fails to read is an error.
        const auto text_at = [&](int column) -> Result<std::optional<std::string_view>, AuditError> {
          if (row.is_null(column)) return std::optional<std::string_view>{};
          auto v = row.text_view(column);
          if (!v) return fail(row_error(v.error()));
          return std::optional<std::string_view>(*v);
        };
        // The twelve columns, read (and type-checked) in column order as read_raw does.
        std::string_view text[6];
        // The views point into the current row and last only until the statement steps on, so
        // whatever the page needs is copied into `out` before the callback returns. Index 0 is the
        // grant id, 3 the purpose and 5 the grant time.
        for (int col = 0; col < 6; ++col) {
          auto v = row.text_view(col);
          if (!v) return fail(row_error(v.error()));
          text[col] = *v;
        }
        std::optional<std::string_view> expires_text, revoked_text, revoked_by;
        for (auto [col, slot] :
             {std::pair{6, &expires_text}, std::pair{7, &revoked_text}, std::pair{8, &revoked_by}}) {
          auto v = text_at(col);
          if (!v) return fail(std::move(v.error()));
          *slot = *v;
        }
        auto chain_event_id = row.i64(9);
        if (!chain_event_id) return fail(row_error(chain_event_id.error()));
        auto chain_event_hash = row.blob_view(10);
        if (!chain_event_hash) return fail(row_error(chain_event_hash.error()));
        auto tenant_id = row.text_view(11);
        if (!tenant_id) return fail(row_error(tenant_id.error()));

        auto id = parse_uuid(text[0]);
        if (!id) return fail(AuditError::backend("decode grant_id: " + id.error()));
        auto purpose = trust_purpose_from_word(text[3]);
        if (!purpose) return fail(AuditError::backend("unknown purpose: " + std::string(text[3])));
        auto granted = parse_db_datetime(text[5]);
        if (!granted) return fail(AuditError::backend(std::move(granted.error())));
        std::optional<UtcTime> expires_at, revoked_at;
        for (auto [raw, slot] : {std::pair{&expires_text, &expires_at}, std::pair{&revoked_text, &revoked_at}}) {
          if (!*raw) continue;
          auto t = parse_db_datetime(**raw);
          if (!t) return fail(AuditError::backend(std::move(t.error())));
          *slot = *t;
        }
        // Stored times are compared as instants, to the microsecond: live while expires_at > now.
        if (!filter.include_expired && expires_at && *expires_at <= now) return {};
        // Only rows that pass the expiry test are compared, so a skipped row cannot spoil the
        // order. If the last row written was granted at 10:00 and this one at 12:00, this one
        // belongs before it; what is already in `out` can no longer be used.
        if (!first && listed_before(*granted, *id, last_at, last_id)) {
          in_order = false;
          return {};
        }
        last_at = *granted;
        last_id = *id;

        if (!first) out.push_back(',');
        first = false;
        // The id, purpose and times are written from their parsed values, not from the stored
        // text, so different stored forms come out alike.
        out.append("{\"grant_id\":\"");
        append_uuid_text(out, *id);
        out.push_back('"');
        append_member(out, "grantee_key", text[1]);
        append_member(out, "granter_key", text[2]);
        append_member(out, "purpose", trust_purpose_word(*purpose));
        append_member(out, "scope", text[4]);
        append_time_member(out, "granted_at", *granted);
        // An absent expiry or revocation leaves its member out; it is not written as null.
        if (expires_at) append_time_member(out, "expires_at", *expires_at);
        if (revoked_at) append_time_member(out, "revoked_at", *revoked_at);
        if (revoked_by) append_member(out, "revoked_by", *revoked_by);
        out.append(",\"chain_event_id\":");
        out.append(std::to_string(*chain_event_id));
        out.append(",\"chain_event_hash\":\"");
        // Base64 text has no character that JSON must escape, so it goes straight between the
        // quotes.
        crypto::append_base64(out, *chain_event_hash);
        out.push_back('"');
        append_member(out, "tenant_id", *tenant_id);
        out.push_back('}');
        return {};
      },
      listing.values);
  if (!scan) return fail(std::move(scan.error()));
  // The unfinished page is dropped here. With no rows the order holds and the answer is "[]".
  if (!in_order) return std::optional<std::string>{};
  out.push_back(']');
  return std::optional<std::string>(std::move(out));
}

}  // namespace

// Tries the direct page first and falls back to reading, sorting and serializing the rows only
// when the stored order was wrong. An error in the first pass is returned, not retried. The
// fallback runs the statement again under a new lease, so it shows the rows as they are then, with
// the same `now` for expiry.
Result<std::string, AuditError> list_trust_grants_json(store::SqliteBackend& backend, const TrustGrantFilter& filter,
                                                       UtcTime now) {
  auto written = write_listing_in_stored_order(backend, filter, now);
  if (!written) return fail(std::move(written.error()));
  if (*written) return std::move(**written);
  auto rows = list_trust_grants(backend, filter, now);
  if (!rows) return fail(std::move(rows.error()));
  return serialize_trust_grant_rows(*rows);
}

// An empty optional means the entry has no leaf in the tenant's log; that is not an error.
Result<std::optional<std::int64_t>, AuditError> leaf_index_for_chain_event(store::SqliteBackend& backend,
                                                                           std::string_view tenant_id,
                                                                           std::int64_t chain_event_id) {
  constexpr std::string_view op = "leaf_index lookup";
  auto session = store::SqliteSession<AuditError>::lock(backend, op);
  if (!session) return fail(std::move(session.error()));
  return session->one(op, kLeafIndex, [](SqliteRow& r) { return r.i64(0); }, tenant_id, chain_event_id);
}

// Answers the leaf's bytes exactly as stored, or an empty optional when the entry has no leaf.
Result<std::optional<std::vector<std::uint8_t>>, AuditError> leaf_canonical_bytes_for_chain_event(
    store::SqliteBackend& backend, std::string_view tenant_id, std::int64_t chain_event_id) {
  constexpr std::string_view op = "leaf_canonical_bytes";
  auto session = store::SqliteSession<AuditError>::lock(backend, op);
  if (!session) return fail(std::move(session.error()));
  return session->one(op, kLeafBytes, [](SqliteRow& r) { return r.blob(0); }, tenant_id, chain_event_id);
}

}  // namespace quarn::audit::rows

namespace quarn::audit {

// Works on a connection the caller supplies, and answers the id as stored text, unparsed. The
// append's upsert overwrites `chain_event_id`, so a grant is found only by its latest event: one
// written at event 5 and updated at event 9 answers for 9, and 5 finds none.
Result<std::optional<std::string>, store::SqliteError> grant_id_for_chain_event(store::SqliteConnection& connection,
                                                                                std::string_view tenant_id,
                                                                                std::int64_t chain_event_id) {
  // The caller words the failure: the session hands SQLite's own error on.
  using Session = store::SqliteSession<store::SqliteError>;
  // The operation name is left empty because this mapping passes on only the cause and would drop
  // it.
  auto session = Session::lock(connection, {}, [](const store::SqliteFailure& f) { return f.cause; });
  if (!session) return fail(std::move(session.error()));
  return session->one(
      {}, "SELECT grant_id FROM federation_trust_grants WHERE tenant_id = ?1 AND chain_event_id = ?2",
      [](store::SqliteRow& r) { return r.text(0); }, tenant_id, chain_event_id);
}

}  // namespace quarn::audit
