// The fountain store on PostgreSQL: statements, binders and row decoders. Each operation takes one
// client of the retrying checkout for all its statements (a read's manifest and symbols, an
// eviction's manifest read and delete; a descent one per stretch of sources) and never waits for a
// second client while it holds one. The JSON columns are `json`, which keeps the stored text
// exactly, so a manifest reads back with the producer's bytes.
#include "fountain/bodies.hpp"
#include "store/postgres/session.hpp"
#include "fountain/columns.hpp"

namespace quarn::fountain {
namespace {

namespace pg = store::pg;

StoreError decode_error(const pg::PgError& e) { return StoreError::backend(e.display); }

template <class T>
bool take(const Result<T, pg::PgError>& r, T& out, std::optional<StoreError>& err) {
  if (!r) {
    err = decode_error(r.error());
    return false;
  }
  out = *r;
  return true;
}

}  // namespace

template <>
struct FountainSql<engine::PostgresDialect> {
  using Backend = pg::PostgresBackend;
  using Session = pg::PgSession<StoreError>;

  static constexpr std::string_view kSqlReadManifest =
      "SELECT " MANIFEST_COLUMNS " FROM quarnvorn.content_manifest WHERE content_id = $1 AND corpus_kind = $2";
  static constexpr std::string_view kSqlReadManifests =
      "SELECT t.position, m.content_id, m.corpus_kind, m.manifest_version, m.n_source, m.k_repair, m.symbol_size, "
      "m.original_content_length, m.min_viable_symbols, m.symbol_hashes, m.envelope, m.signature, "
      "m.signature_ml_dsa_65, m.pqc_key_id FROM unnest($1::TEXT[], $2::TEXT[]) WITH ORDINALITY AS t(content_id, "
      "corpus_kind, position) JOIN quarnvorn.content_manifest m ON m.content_id = t.content_id AND m.corpus_kind = "
      "t.corpus_kind ORDER BY t.position";
  static constexpr std::string_view kSqlReadSymbols =
      "SELECT content_id, symbol_id, retention_priority, symbol_bytes FROM quarnvorn.content_symbols WHERE "
      "content_id = $1 ORDER BY symbol_id ASC";
  static constexpr std::string_view kSqlListHeld =
      "SELECT m.content_id, m.corpus_kind, m.pqc_key_id, m.original_content_length, m.n_source, m.k_repair, "
      "m.min_viable_symbols, m.symbol_size, m.admitted_at, (SELECT COUNT(*) FROM quarnvorn.content_symbols s WHERE "
      "s.content_id = m.content_id) AS held FROM quarnvorn.content_manifest m WHERE m.pqc_key_id = $1 ORDER BY "
      "m.admitted_at DESC, m.content_id COLLATE \"C\" ASC, m.corpus_kind COLLATE \"C\" ASC";
  static constexpr std::string_view kSqlEvictTier =
      "DELETE FROM quarnvorn.content_symbols WHERE content_id = $1 AND symbol_id IN ( SELECT symbol_id FROM ( "
      "SELECT symbol_id, ROW_NUMBER() OVER ( ORDER BY retention_priority ASC, symbol_id ASC) AS rn FROM "
      "quarnvorn.content_symbols WHERE content_id = $1 ) ranked WHERE ranked.rn > $2 )";
  static constexpr std::string_view kSqlHardDelete = "DELETE FROM quarnvorn.content_symbols WHERE content_id = $1";
  static constexpr std::string_view kSqlHardDeleteMany =
      "DELETE FROM quarnvorn.content_symbols WHERE content_id = ANY($1::TEXT[])";
  // $1 the content ids, $2 their keep counts (as texts); a repeated id keeps its smallest count, as
  // evicting it once per pair would.
  static constexpr std::string_view kSqlEvictTierMany =
      "DELETE FROM quarnvorn.content_symbols s USING ( SELECT ranked.content_id, ranked.symbol_id FROM ( SELECT "
      "c.content_id, c.symbol_id, ROW_NUMBER() OVER ( PARTITION BY c.content_id ORDER BY c.retention_priority ASC, "
      "c.symbol_id ASC) AS rn, t.keep FROM quarnvorn.content_symbols c JOIN ( SELECT u.content_id, MIN(u.keep) AS "
      "keep FROM unnest($1::TEXT[], $2::TEXT[]::BIGINT[]) AS u(content_id, keep) GROUP BY u.content_id ) t ON "
      "c.content_id = t.content_id ) ranked WHERE ranked.rn > ranked.keep ) doomed WHERE s.content_id = "
      "doomed.content_id AND s.symbol_id = doomed.symbol_id";
  static constexpr std::string_view kSqlReadAggregation =
      "SELECT " AGGREGATION_COLUMNS " FROM quarnvorn.content_aggregation WHERE aggregate_content_id = $1";
  static constexpr std::string_view kSqlListAggregations =
      "SELECT " AGGREGATION_COLUMNS " FROM quarnvorn.content_aggregation WHERE aggregation_level = $1 ORDER BY "
      "aggregated_at_unix_ms ASC, aggregate_content_id COLLATE \"C\" ASC LIMIT $2";
  static constexpr std::string_view kSqlHeldHashes =
      "SELECT symbol_hashes FROM quarnvorn.content_manifest WHERE content_id = $1";
  // Admissions of one content id run one after the other: each checks the manifests held before it.
  static constexpr std::string_view kSqlLockContent = "SELECT pg_advisory_xact_lock(hashtextextended($1, 84))";
  static constexpr std::string_view kSqlInsertManifest =
      "INSERT INTO quarnvorn.content_manifest (" MANIFEST_COLUMNS
      ") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) ON CONFLICT (content_id, corpus_kind) DO NOTHING";
  // The priority is sent as an integer and stored in the SMALLINT column (0..255 always fits).
  static constexpr std::string_view kSqlInsertSymbol =
      "INSERT INTO quarnvorn.content_symbols (content_id, symbol_id, retention_priority, symbol_bytes) VALUES "
      "($1,$2,$3::INTEGER,$4) ON CONFLICT (content_id, symbol_id) DO UPDATE SET retention_priority = "
      "EXCLUDED.retention_priority, symbol_bytes = EXCLUDED.symbol_bytes";
  static constexpr std::string_view kSqlInsertAggregation =
      "INSERT INTO quarnvorn.content_aggregation (" AGGREGATION_COLUMNS
      ") VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (aggregate_content_id) DO NOTHING";

  static constexpr std::string_view kOpReadManifest = "read content_manifest";
  static constexpr std::string_view kOpReadSymbols = "read content_symbols";
  static constexpr std::string_view kOpListHeld = "list_held_fountain_content";
  static constexpr std::string_view kOpEvictTier = "evict content_symbols";
  static constexpr std::string_view kOpHardDelete = "hard_delete content_symbols";
  static constexpr std::string_view kOpReadAggregation = "read content_aggregation";
  static constexpr std::string_view kOpListAggregations = "list content_aggregation";

  static Result<Session, StoreError> open(Backend& b, std::string_view) { return Session::checkout_with_retry(b); }
  // A run of evictions takes a client per content (the manifest read and the delete share it).
  static constexpr bool kSessionPerEviction = true;
  // A run of evictions goes in stretches of this many contents, each on one client: one statement
  // reading their manifests and one deleting from all of them, two round trips a stretch instead of
  // a checkout and two round trips a content.
  static constexpr std::size_t kEvictionStretch = 128;
  static constexpr bool kReadManifestsAhead = true;

  static Result<std::uint64_t, StoreError> delete_many(Session& s, std::span<const std::string_view> content_ids,
                                                       const std::vector<std::int64_t>* keeps) {
    std::vector<std::string> ids(content_ids.begin(), content_ids.end());
    if (!keeps) return s.exec(kOpHardDelete, kSqlHardDeleteMany, pg::text_array(ids));
    std::vector<std::string> counts;
    counts.reserve(keeps->size());
    for (std::int64_t k : *keeps) counts.push_back(std::to_string(k));
    return s.exec(kOpEvictTier, kSqlEvictTierMany, pg::text_array(ids), pg::text_array(counts));
  }

  // The targets' manifests in target order, each with the target's 0-based position (a target
  // without a manifest has no row; a repeated target has one row each time).
  static Result<std::vector<bodies::ReadAheadRow>, StoreError> read_manifests(
      Session& s, std::span<const bodies::EvictionTarget> targets) {
    std::vector<std::string> ids, kinds;
    ids.reserve(targets.size());
    kinds.reserve(targets.size());
    for (const auto& t : targets) {
      ids.emplace_back(t.content_id);
      kinds.emplace_back(t.corpus_kind);
    }
    return s.all(kOpReadManifest, kSqlReadManifests, decode_read_ahead, pg::text_array(ids), pg::text_array(kinds));
  }

  static Result<RawManifestRow, StoreError> decode_manifest(const pg::PgRow& row) {
    RawManifestRow r;
    std::optional<StoreError> err;
    std::int32_t version = 0;
    if (!take(row.i32("manifest_version"), version, err)) return fail(std::move(*err));
    r.manifest_version = version;
    const char* ints[] = {"n_source", "k_repair", "symbol_size", "original_content_length", "min_viable_symbols"};
    std::int64_t* outs[] = {&r.n_source, &r.k_repair, &r.symbol_size, &r.original_content_length,
                            &r.min_viable_symbols};
    for (int i = 0; i < 5; ++i) {
      if (!take(row.i64(ints[i]), *outs[i], err)) return fail(std::move(*err));
    }
    auto hashes = row.json("symbol_hashes");
    if (!hashes) return fail(decode_error(hashes.error()));
    r.symbol_hashes = std::move(hashes->text);
    const char* texts[] = {"content_id", "corpus_kind"};
    std::string* touts[] = {&r.content_id, &r.corpus_kind};
    for (int i = 0; i < 2; ++i) {
      if (!take(row.text(texts[i]), *touts[i], err)) return fail(std::move(*err));
    }
    auto envelope = row.json("envelope");
    if (!envelope) return fail(decode_error(envelope.error()));
    r.envelope = std::move(envelope->text);
    const char* tail[] = {"signature", "signature_ml_dsa_65", "pqc_key_id"};
    std::string* tails[] = {&r.signature, &r.signature_ml_dsa_65, &r.pqc_key_id};
    for (int i = 0; i < 3; ++i) {
      if (!take(row.text(tail[i]), *tails[i], err)) return fail(std::move(*err));
    }
    return r;
  }

  // A row of kSqlReadManifests: only its position failing fails the read; the manifest's own
  // decoding failure waits for its target's turn.
  static Result<bodies::ReadAheadRow, StoreError> decode_read_ahead(const pg::PgRow& row) {
    auto position = row.i64("position");
    if (!position) return fail(decode_error(position.error()));
    if (*position < 1) return fail(StoreError::backend("read-ahead position out of range"));
    return bodies::ReadAheadRow{static_cast<std::size_t>(*position - 1), decode_manifest(row)};
  }

  static Result<RawSymbolRow, StoreError> decode_symbol(const pg::PgRow& row) {
    RawSymbolRow r;
    std::optional<StoreError> err;
    if (!take(row.i64("symbol_id"), r.symbol_id, err)) return fail(std::move(*err));
    std::int16_t priority = 0;
    if (!take(row.get<std::int16_t>("retention_priority"), priority, err)) return fail(std::move(*err));
    r.retention_priority = priority;
    auto bytes = row.bytes("symbol_bytes");
    if (!bytes) return fail(decode_error(bytes.error()));
    r.symbol_bytes.assign(bytes->begin(), bytes->end());
    if (!take(row.text("content_id"), r.content_id, err)) return fail(std::move(*err));
    return r;
  }

  static Result<RawHeldRow, StoreError> decode_held(const pg::PgRow& row) {
    RawHeldRow r;
    std::optional<StoreError> err;
    if (!take(row.i64("min_viable_symbols"), r.min_viable_symbols, err)) return fail(std::move(*err));
    if (!take(row.i64("held"), r.held, err)) return fail(std::move(*err));
    auto at = row.timestamp("admitted_at");
    if (!at) return fail(decode_error(at.error()));
    r.admitted_at = stored_time_text(json::Timestamp::from_sys_micros(*at));
    const char* texts[] = {"content_id", "corpus_kind", "pqc_key_id"};
    std::string* touts[] = {&r.content_id, &r.corpus_kind, &r.pqc_key_id};
    for (int i = 0; i < 3; ++i) {
      if (!take(row.text(texts[i]), *touts[i], err)) return fail(std::move(*err));
    }
    const char* ints[] = {"original_content_length", "n_source", "k_repair", "symbol_size"};
    std::int64_t* outs[] = {&r.original_content_length, &r.n_source, &r.k_repair, &r.symbol_size};
    for (int i = 0; i < 4; ++i) {
      if (!take(row.i64(ints[i]), *outs[i], err)) return fail(std::move(*err));
    }
    return r;
  }

  static Result<RawAggregationRow, StoreError> decode_aggregation(const pg::PgRow& row) {
    RawAggregationRow r;
    std::optional<StoreError> err;
    if (!take(row.i64("aggregation_level"), r.aggregation_level, err)) return fail(std::move(*err));
    if (!take(row.i64("fan_in"), r.fan_in, err)) return fail(std::move(*err));
    if (!take(row.text("aggregate_content_id"), r.aggregate_content_id, err)) return fail(std::move(*err));
    if (!take(row.text("source_corpus_kind"), r.source_corpus_kind, err)) return fail(std::move(*err));
    // The sign tests come before the remaining columns are read.
    if (r.aggregation_level < 0) return fail(StoreError::backend("aggregation_level out of u64 range"));
    if (r.fan_in < 0) return fail(StoreError::backend("fan_in out of u64 range"));
    if (!take(row.text("member_commitment"), r.member_commitment, err)) return fail(std::move(*err));
    auto meta = row.bytes("aggregation_meta");
    if (!meta) return fail(decode_error(meta.error()));
    r.aggregation_meta.assign(meta->begin(), meta->end());
    if (!take(row.i64("aggregated_at_unix_ms"), r.aggregated_at_unix_ms, err)) return fail(std::move(*err));
    return r;
  }

  static Result<std::string, StoreError> decode_hashes(const pg::PgRow& row) {
    auto j = row.json("symbol_hashes");
    if (!j) return fail(decode_error(j.error()));
    return std::move(j->text);
  }

  static std::int32_t priority(std::uint8_t p) { return p; }

  template <class F>
  static Result<void, StoreError> write_scope(Session& s, std::string_view begin, std::string_view commit, F&& fn) {
    return s.transaction(begin, commit, std::forward<F>(fn));
  }
  static Result<void, StoreError> lock_content(Session& s, std::string_view op, std::string_view content_id) {
    auto r = s.exec(op, kSqlLockContent, content_id);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  // Statements sent behind one another before their results are read, at most this many a flight:
  // their answers are a few dozen bytes each, far below what the connection buffers, so the server
  // never waits for the client to read while the client is still sending.
  static constexpr std::size_t kWriteFlight = 64;

  // The admission's rows in flights of pipelined statements inside the open transaction: the
  // manifest, every symbol, then the aggregation row, in that order, one round trip a flight
  // instead of one a row. The first failing statement is reported under its step's name, as when
  // run alone; the statements after it do not run, and the transaction rolls back.
  static Result<void, StoreError> write_rows(Session& s, const bodies::WriteOps& ops, const bodies::ContentWrite& w) {
    struct Row {
      std::string_view op;
      std::string_view sql;
      std::vector<pg::PgParam> params;
    };
    auto row = [](std::string_view op, std::string_view sql, auto&&... args) {
      return Row{op, sql, std::vector<pg::PgParam>{pg::param(args)...}};
    };
    const std::size_t total = 1 + w.symbols.size() + (w.aggregation != nullptr ? 1 : 0);
    std::vector<Row> flight;
    flight.reserve(std::min(total, kWriteFlight));
    std::vector<pg::PgPipelineStatement> statements;
    statements.reserve(flight.capacity());
    auto send = [&]() -> Result<void, StoreError> {
      statements.clear();
      for (const Row& r : flight) statements.push_back({r.sql, pg::Params(r.params)});
      auto done = s.pipeline(statements, [&](std::size_t failed, const pg::PgError&) { return flight[failed].op; });
      if (!done) return fail(std::move(done.error()));
      flight.clear();
      return {};
    };
    auto add = [&](Row r) -> Result<void, StoreError> {
      flight.push_back(std::move(r));
      if (flight.size() == kWriteFlight) return send();
      return {};
    };
    const FountainManifestV1& m = w.manifest;
    if (auto r = add(row(ops.manifest, kSqlInsertManifest, std::string_view(m.content_id),
                         std::string_view(m.corpus_kind), static_cast<std::int32_t>(m.manifest_version),
                         static_cast<std::int64_t>(m.n_source), static_cast<std::int64_t>(m.k_repair),
                         static_cast<std::int64_t>(m.symbol_size), static_cast<std::int64_t>(m.original_content_length),
                         static_cast<std::int64_t>(m.min_viable_symbols), pg::json(w.symbol_hashes),
                         pg::json(w.envelope), std::string_view(m.signature), std::string_view(m.signature_ml_dsa_65),
                         std::string_view(m.pqc_key_id)));
        !r) {
      return r;
    }
    for (const FountainSymbolV1& sym : w.symbols) {
      if (auto r = add(row(ops.symbols, kSqlInsertSymbol, std::string_view(sym.content_id),
                           static_cast<std::int64_t>(sym.symbol_id), priority(sym.retention_priority),
                           std::span<const std::uint8_t>(sym.symbol_bytes)));
          !r) {
        return r;
      }
    }
    if (w.aggregation != nullptr) {
      const AggregationMetaV1& a = *w.aggregation;
      if (auto r = add(row(ops.aggregation, kSqlInsertAggregation, std::string_view(a.aggregate_content_id),
                           std::string_view(a.source_corpus_kind), static_cast<std::int64_t>(a.aggregation_level),
                           static_cast<std::int64_t>(a.fan_in), std::string_view(a.member_commitment),
                           std::span<const std::uint8_t>(a.aggregation_meta.bytes), w.aggregated_at_unix_ms));
          !r) {
        return r;
      }
    }
    if (!flight.empty()) return send();
    return {};
  }

  static constexpr bodies::WriteOps kPutOps{"begin fountain tx",          "read held content_manifest",
                                            "insert content_manifest",    "insert content_symbols",
                                            "insert content_aggregation", "commit fountain tx"};
  static constexpr bodies::WriteOps kAggregatedOps{"begin aggregation tx",
                                                   "read held content_manifest",
                                                   "insert composite content_manifest",
                                                   "insert composite content_symbols",
                                                   "insert content_aggregation",
                                                   "commit aggregation tx"};
};

#undef MANIFEST_COLUMNS
#undef AGGREGATION_COLUMNS

template class Store<engine::PostgresDialect>;

}  // namespace quarn::fountain
