// The fountain store on SQLite: statements, binders and row decoders. Each operation holds the
// engine's connection for its own statements only; an admission holds it from BEGIN IMMEDIATE to
// COMMIT, so the held manifests it checks cannot change before its writes land.
#include "fountain/bodies.hpp"
#include "json/writer.hpp"
#include "store/sqlite/session.hpp"
#include "fountain/columns.hpp"

namespace quarn::fountain {
namespace {

using store::SqliteError;
using store::SqliteRow;

}  // namespace

template <>
struct FountainSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<StoreError>;

  static constexpr std::string_view kSqlReadManifest =
      "SELECT " MANIFEST_COLUMNS " FROM content_manifest WHERE content_id = ?1 AND corpus_kind = ?2";
  static constexpr std::string_view kSqlReadSymbols =
      "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM content_symbols WHERE content_id = ?1 "
      "ORDER BY symbol_id ASC";
  // The correlated count is answered from content_symbols' primary key, one probe per manifest.
  static constexpr std::string_view kSqlListHeld =
      "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
      "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM content_symbols s WHERE "
      "s.content_id = m.content_id) AS held FROM content_manifest m WHERE m.pqc_key_id = ?1 ORDER BY "
      "m.admitted_at DESC, m.content_id ASC, m.corpus_kind ASC";
  static constexpr std::string_view kSqlEvictTier =
      "DELETE FROM content_symbols WHERE content_id = ?1 AND symbol_id IN ( SELECT symbol_id FROM ( SELECT "
      "symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS rn FROM content_symbols "
      "WHERE content_id = ?1 ) WHERE rn > ?2 )";
  static constexpr std::string_view kSqlHardDelete = "DELETE FROM content_symbols WHERE content_id = ?1";
  // ?1: a JSON array of content ids; a repeated id deletes once.
  static constexpr std::string_view kSqlHardDeleteMany =
      "DELETE FROM content_symbols WHERE content_id IN (SELECT value FROM json_each(?1))";
  // ?1: a JSON array of [content id, keep] pairs. A repeated id keeps its smallest count, as evicting
  // it once per pair would.
  static constexpr std::string_view kSqlEvictTierMany =
      "DELETE FROM content_symbols WHERE (content_id, symbol_id) IN ( SELECT content_id, symbol_id FROM ( SELECT "
      "c.content_id, c.symbol_id, ROW_NUMBER() OVER ( PARTITION BY c.content_id ORDER BY c.retention_priority ASC, "
      "c.symbol_id ASC) AS rn, t.keep FROM content_symbols c JOIN ( SELECT value ->> 0 AS content_id, "
      "MIN(value ->> 1) AS keep FROM json_each(?1) GROUP BY value ->> 0 ) t ON c.content_id = t.content_id ) "
      "WHERE rn > keep )";
  static constexpr std::string_view kSqlReadAggregation =
      "SELECT " AGGREGATION_COLUMNS " FROM content_aggregation WHERE aggregate_content_id = ?1";
  static constexpr std::string_view kSqlListAggregations =
      "SELECT " AGGREGATION_COLUMNS " FROM content_aggregation WHERE aggregation_level = ?1 ORDER BY "
      "aggregated_at_unix_ms ASC, aggregate_content_id ASC LIMIT ?2";
  static constexpr std::string_view kSqlHeldHashes = "SELECT symbol_hashes FROM content_manifest WHERE content_id = ?1";
  static constexpr std::string_view kSqlInsertManifest =
      "INSERT INTO content_manifest (" MANIFEST_COLUMNS
      ", admitted_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT (content_id, "
      "corpus_kind) DO NOTHING";
  static constexpr std::string_view kSqlInsertSymbol =
      "INSERT INTO content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) VALUES (?1,?2,?3,?4) "
      "ON CONFLICT (content_id, symbol_id) DO UPDATE SET retention_priority = excluded.retention_priority, "
      "symbol_bytes = excluded.symbol_bytes";
  static constexpr std::string_view kSqlInsertAggregation =
      "INSERT INTO content_aggregation (" AGGREGATION_COLUMNS
      ") VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT (aggregate_content_id) DO NOTHING";

  static constexpr std::string_view kOpReadManifest = "read content_manifest";
  static constexpr std::string_view kOpReadSymbols = "read content_symbols";
  static constexpr std::string_view kOpListHeld = "list_held_fountain_content";
  static constexpr std::string_view kOpEvictTier = "evict_fountain_content_to_tier";
  static constexpr std::string_view kOpHardDelete = "evict_fountain_content_hard_delete";
  static constexpr std::string_view kOpReadAggregation = "read content_aggregation";
  static constexpr std::string_view kOpListAggregations = "list content_aggregation";

  // A file still locked when the busy wait runs out is reported as every other failure is.
  static Result<Session, StoreError> open(Backend& b, std::string_view op) {
    return Session::lock(b, op, &store::backend_failure_always<StoreError, store::SqliteError>);
  }
  // A run of evictions gives the connection back between two contents, so other calls are not
  // held up for the length of a descent.
  static constexpr bool kSessionPerEviction = true;
  // A run of evictions goes in stretches of this many contents, each one hold of the connection:
  // the manifests read one by one (no round trips to save), then one statement, so one write
  // transaction, deleting from all of them.
  static constexpr std::size_t kEvictionStretch = 128;
  static constexpr bool kReadManifestsAhead = false;

  // The stretch's contents as a JSON array bound to one parameter: their ids, or [id, keep] pairs.
  static Result<std::int64_t, StoreError> delete_many(Session& s, std::span<const std::string_view> content_ids,
                                                      const std::vector<std::int64_t>* keeps) {
    std::string list;
    list.reserve(content_ids.size() * 24 + 2);
    list.push_back('[');
    for (std::size_t i = 0; i < content_ids.size(); ++i) {
      if (i) list.push_back(',');
      if (keeps) list.push_back('[');
      json::write_string(list, content_ids[i]);
      if (keeps) {
        list.push_back(',');
        list.append(std::to_string((*keeps)[i]));
        list.push_back(']');
      }
    }
    list.push_back(']');
    if (keeps) return s.exec(store::StepNames::same(kOpEvictTier), kSqlEvictTierMany, std::string_view(list));
    return s.exec(store::StepNames::same(kOpHardDelete), kSqlHardDeleteMany, std::string_view(list));
  }

  static Result<RawManifestRow, SqliteError> decode_manifest(SqliteRow& row) {
    RawManifestRow r;
    std::string* texts[] = {&r.content_id, &r.corpus_kind};
    for (int i = 0; i < 2; ++i) {
      auto t = row.text(i);
      if (!t) return fail(std::move(t.error()));
      *texts[i] = std::move(*t);
    }
    std::int64_t* ints[] = {&r.manifest_version,         &r.n_source, &r.k_repair, &r.symbol_size,
                            &r.original_content_length, &r.min_viable_symbols};
    for (int i = 0; i < 6; ++i) {
      auto v = row.i64(2 + i);
      if (!v) return fail(std::move(v.error()));
      *ints[i] = *v;
    }
    std::string* tail[] = {&r.symbol_hashes, &r.envelope, &r.signature, &r.signature_ml_dsa_65, &r.pqc_key_id};
    for (int i = 0; i < 5; ++i) {
      auto t = row.text(8 + i);
      if (!t) return fail(std::move(t.error()));
      *tail[i] = std::move(*t);
    }
    return r;
  }

  static Result<RawSymbolRow, SqliteError> decode_symbol(SqliteRow& row) {
    RawSymbolRow r;
    auto cid = row.text(0);
    if (!cid) return fail(std::move(cid.error()));
    auto id = row.i64(1);
    if (!id) return fail(std::move(id.error()));
    auto priority = row.i64(2);
    if (!priority) return fail(std::move(priority.error()));
    auto bytes = row.blob(3);
    if (!bytes) return fail(std::move(bytes.error()));
    return RawSymbolRow{std::move(*cid), *id, *priority, std::move(*bytes)};
  }

  static Result<RawHeldRow, SqliteError> decode_held(SqliteRow& row) {
    RawHeldRow r;
    std::string* texts[] = {&r.content_id, &r.corpus_kind, &r.pqc_key_id};
    for (int i = 0; i < 3; ++i) {
      auto t = row.text(i);
      if (!t) return fail(std::move(t.error()));
      *texts[i] = std::move(*t);
    }
    std::int64_t* ints[] = {&r.original_content_length, &r.n_source, &r.k_repair, &r.min_viable_symbols,
                            &r.symbol_size};
    for (int i = 0; i < 5; ++i) {
      auto v = row.i64(3 + i);
      if (!v) return fail(std::move(v.error()));
      *ints[i] = *v;
    }
    auto at = row.text(8);
    if (!at) return fail(std::move(at.error()));
    r.admitted_at = std::move(*at);
    auto held = row.i64(9);
    if (!held) return fail(std::move(held.error()));
    r.held = *held;
    return r;
  }

  static Result<RawAggregationRow, SqliteError> decode_aggregation(SqliteRow& row) {
    RawAggregationRow r;
    auto id = row.text(0);
    if (!id) return fail(std::move(id.error()));
    auto kind = row.text(1);
    if (!kind) return fail(std::move(kind.error()));
    auto level = row.i64(2);
    if (!level) return fail(std::move(level.error()));
    auto fan_in = row.i64(3);
    if (!fan_in) return fail(std::move(fan_in.error()));
    auto commitment = row.text(4);
    if (!commitment) return fail(std::move(commitment.error()));
    auto meta = row.blob(5);
    if (!meta) return fail(std::move(meta.error()));
    auto at = row.i64(6);
    if (!at) return fail(std::move(at.error()));
    return RawAggregationRow{std::move(*id), std::move(*kind), *level,  *fan_in, std::move(*commitment),
                             std::move(*meta), *at};
  }

  static Result<std::string, SqliteError> decode_hashes(SqliteRow& row) { return row.text(0); }

  static std::int64_t priority(std::uint8_t p) { return p; }

  template <class F>
  static Result<void, StoreError> write_scope(Session& s, std::string_view begin, std::string_view commit, F&& fn) {
    return s.transaction(begin, commit, std::forward<F>(fn), store::SqliteTxMode::Immediate);
  }
  // BEGIN IMMEDIATE already holds the database's write lock.
  static Result<void, StoreError> lock_content(Session&, std::string_view, std::string_view) { return {}; }

  // Statements on the file cost no round trip: one after the other.
  static Result<void, StoreError> write_rows(Session& s, const bodies::WriteOps& ops, const bodies::ContentWrite& w) {
    return bodies::write_rows_each<FountainSql>(s, ops, w);
  }

  static Result<std::int64_t, StoreError> insert_manifest(Session& s, std::string_view op, const bodies::ContentWrite& w) {
    const FountainManifestV1& m = w.manifest;
    return s.exec(store::StepNames::same(op), kSqlInsertManifest, std::string_view(m.content_id),
                  std::string_view(m.corpus_kind), static_cast<std::int64_t>(m.manifest_version),
                  static_cast<std::int64_t>(m.n_source), static_cast<std::int64_t>(m.k_repair),
                  static_cast<std::int64_t>(m.symbol_size), static_cast<std::int64_t>(m.original_content_length),
                  static_cast<std::int64_t>(m.min_viable_symbols), std::string_view(w.symbol_hashes),
                  std::string_view(w.envelope), std::string_view(m.signature), std::string_view(m.signature_ml_dsa_65),
                  std::string_view(m.pqc_key_id), std::string_view(w.admitted_at));
  }

  // Every step of a SQLite admission reports under the operation's own name.
  static constexpr bodies::WriteOps kPutOps{"put_fountain_content", "put_fountain_content", "put_fountain_content",
                                            "put_fountain_content", "put_fountain_content", "put_fountain_content"};
  static constexpr bodies::WriteOps kAggregatedOps{"put_aggregated_tier", "put_aggregated_tier", "put_aggregated_tier",
                                                   "put_aggregated_tier", "put_aggregated_tier", "put_aggregated_tier"};
};

#undef MANIFEST_COLUMNS
#undef AGGREGATION_COLUMNS

template class Store<engine::SqliteDialect>;

}  // namespace quarn::fountain
