// The Merkle store on SQLite, through the engine's one connection: statements, binders and row
// decoders. Every operation holds one session on the connection from its first statement to its
// last; the append and the node catch-up run in one BEGIN IMMEDIATE transaction, so no other
// writer comes between reading the size and inserting. Each write is its own statement.
#include <cstring>

#include "audit/merkle_store/bodies.hpp"
#include "audit/time.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::merkle {

// Supplies the SQL and row handling that the shared bodies in the bodies namespace use when a
// tenant's Merkle log lives in SQLite. An append reads the state and, when asked, the log's reach
// in open_append, then hands its rows to write_appended, either inside append_scope's transaction
// or on a session whose transaction the caller owns. The catch-up re-reads the state under the
// write lock and reads leaves in checked ranges. All members are static, so nothing is kept here
// between calls: the LogOp passed along carries the tenant bound as ?1 and the count of rows read.
template <>
struct MerkleSql<engine::SqliteDialect> {
  using Backend = store::SqliteBackend;
  using Session = store::SqliteSession<MerkleStoreError>;
  using LogOp = bodies::LogOp;

  static constexpr std::string_view kSqlMaxIndex = "SELECT MAX(leaf_index) FROM merkle_leaves WHERE tenant_id = ?1";
  // Scalar subqueries give NULL where a table has no row for the tenant, so this always answers
  // exactly one row, even for a tenant that has never been written.
  static constexpr std::string_view kSqlState =
      "SELECT (SELECT MAX(leaf_index) FROM merkle_leaves WHERE tenant_id = ?1), "
      "(SELECT covered_size FROM merkle_tree_state WHERE tenant_id = ?1), "
      "(SELECT frontier FROM merkle_tree_state WHERE tenant_id = ?1)";
  static constexpr std::string_view kSqlNode =
      "SELECT hash FROM merkle_nodes WHERE tenant_id = ?1 AND level = ?2 AND node_index = ?3";
  static constexpr std::string_view kSqlLeafHash =
      "SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index = ?2";
  // The order is part of the contract: read_leaf_chunk finds a hole by comparing each row's index
  // with the next one it expects, which works only on ascending rows.
  static constexpr std::string_view kSqlLeafRange =
      "SELECT leaf_index, leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index >= ?2 AND leaf_index < ?3 "
      "ORDER BY leaf_index ASC";
  static constexpr std::string_view kSqlLeafIndices =
      "SELECT leaf_index FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index >= ?2 AND leaf_index < ?3 "
      "ORDER BY leaf_index ASC";
  // There is no conflict clause, unlike the node and head inserts: an index already taken has to
  // fail the append, not pass as written.
  static constexpr std::string_view kSqlInsertLeaf =
      "INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, leaf_serialized) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
  // A node's hash is fixed by the leaves below it, so meeting an existing row is harmless. This
  // happens when a catch-up passes again over nodes that stayed after a leaf was removed.
  static constexpr std::string_view kSqlInsertNode =
      "INSERT INTO merkle_nodes (tenant_id, level, node_index, hash) VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING";
  // The covered size and its frontier are replaced in one statement, because the frontier is only
  // meaningful for the size it was computed at.
  static constexpr std::string_view kSqlSetState =
      "INSERT INTO merkle_tree_state (tenant_id, covered_size, frontier) VALUES (?1, ?2, ?3) "
      "ON CONFLICT (tenant_id) DO UPDATE SET covered_size = excluded.covered_size, frontier = excluded.frontier";
  static constexpr std::string_view kSqlGetLeaf =
      "SELECT leaf_serialized FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index = ?2";
  // The latest head is the one over the largest tree, whatever its signed_at says.
  static constexpr std::string_view kSqlLatestSth =
      "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM merkle_sth_log "
      "WHERE tenant_id = ?1 ORDER BY tree_size DESC LIMIT 1";
  static constexpr std::string_view kSqlInsertSth =
      "INSERT INTO merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, signer_key_id, signature_blob, "
      "witness_signatures) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (tenant_id, tree_size) DO NOTHING";
  static constexpr std::string_view kSqlAllLeafHashes =
      "SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 ORDER BY leaf_index ASC";
  // Two subqueries, so that each is answered from its own key's last entry (a single SELECT with
  // both aggregates would scan the tenant's leaves).
  static constexpr std::string_view kSqlReach =
      "SELECT (SELECT MAX(leaf_index) FROM merkle_leaves WHERE tenant_id = ?1), "
      "(SELECT MAX(chain_event_id) FROM merkle_leaves WHERE tenant_id = ?1)";


  // Puts every storage error in the form "sqlite merkle store {context}: {cause}", where the
  // context is the name of the step that failed.
  static MerkleStoreError storage(std::string_view context, std::string_view cause) {
    return MerkleStoreError::storage(fmt::fill("sqlite merkle store {}: {}", context, cause));
  }
  static MerkleStoreError storage(std::string_view context, const store::SqliteError& e) {
    return storage(context, e.display());
  }
  // Given to each session as its failure mapper, so a failed lock, begin, statement or commit
  // comes back worded like the errors built here by hand.
  static MerkleStoreError map_failure(const store::SqliteFailure& f) { return storage(f.op, f.cause); }
  static MerkleStoreError witness_failure(std::string_view text) {
    return MerkleStoreError::storage(fmt::fill("witness sigs deserialize: {}", text));
  }

  static MResult<Session> open(Backend& b, std::string_view op) {
    return Session::lock(*b.connection(), op, &map_failure);
  }

  // For a read, the size is the highest leaf index + 1 and the nodes count as far as they cover it.
  // For an append (`writing`), nodes that cover more leaves than are left (the last leaves removed
  // behind the store's back) keep the size where they end, as on PostgreSQL: the places below it
  // are the removed leaves', and the next leaf goes after them.
  static MResult<bodies::TreeState> read_state(Session& s, LogOp& op, std::string_view context,
                                               bool writing = false) {
    struct Raw {
      std::optional<std::int64_t> max, covered;
      std::optional<std::vector<std::uint8_t>> frontier;
    };
    // The row is required because the query yields one even for an empty log; the optionals in Raw
    // carry the NULLs that mean "no leaves" or "no state row".
    auto raw = s.required(
        store::StepNames::same(context), kSqlState,
        [](store::SqliteRow& r) -> Result<Raw, store::SqliteError> {
          auto a = r.opt_i64(0);
          if (!a) return fail(std::move(a.error()));
          auto b = r.opt_i64(1);
          if (!b) return fail(std::move(b.error()));
          auto c = r.opt_blob(2);
          if (!c) return fail(std::move(c.error()));
          return Raw{*a, *b, std::move(*c)};
        },
        op.tenant);
    if (!raw) return fail(std::move(raw.error()));
    // Counts the table rows behind the answer, not the single result row: the highest leaf, plus
    // the state row if there is one.
    op.count(raw->covered ? 2 : 1);
    bodies::TreeState st;
    // Indices start at 0, so a highest index of 7 means a size of 8. NULL has to be told apart
    // from index 0, which is a log of one leaf.
    st.size = raw->max ? stored_size(*raw->max) + 1 : 0;
    const std::uint64_t covered = raw->covered ? stored_size(*raw->covered) : 0;
    // Example with a highest index of 7 and a stored covered size of 10: a read gets size 8 and
    // covered 8, while an append gets size 10 and covered 10 and so writes its leaf at index 10.
    // In both cases covered never exceeds size.
    if (writing) st.size = std::max(st.size, covered);
    st.covered = std::min(covered, st.size);
    if (raw->frontier) st.frontier = std::move(*raw->frontier);
    return st;
  }

  // Level 0 comes from merkle_leaves, since the node table starts at level 1. Level 2, index 3,
  // for example, is the subtree over leaves 12 to 15. An absent row is an error here, not an empty
  // answer, because a root or proof cannot be put together without it.
  static MResult<Hash32> read_node(Session& s, LogOp& op, unsigned level, std::uint64_t index) {
    constexpr std::string_view step = "read node";
    const auto read = [](store::SqliteRow& r) { return r.blob(0); };
    auto blob = level == 0 ? s.one(store::StepNames::same(step), kSqlLeafHash, read, op.tenant,
                                   static_cast<std::int64_t>(index))
                           : s.one(store::StepNames::same(step), kSqlNode, read, op.tenant,
                                   static_cast<std::int64_t>(level), static_cast<std::int64_t>(index));
    // Counted before the error check, so a statement that failed is still in the figures, with no
    // rows. The first test keeps a failed result from being dereferenced.
    op.count(blob && *blob ? 1 : 0);
    if (!blob) return fail(std::move(blob.error()));
    if (!*blob) return fail(storage(step, fmt::fill("missing node level={} index={}", level, index)));
    return hash32(**blob, level == 0 ? "leaf_hash" : "node hash");
  }

  // Appends the hashes of leaves [from, to) to `out` and fails at the first index that has no
  // leaf. `out` should come in empty, as its whole size is counted as rows read. On failure it may
  // already hold the leaves before the hole.
  static MResult<void> read_leaf_chunk(Session& s, LogOp& op, std::uint64_t from, std::uint64_t to,
                                       std::vector<Hash32>& out) {
    std::uint64_t expected = from;
    // The row callback can only return a SqliteError, so an error of the log itself is parked
    // here. The callback then skips the remaining rows, and the error is returned once the
    // statement is done.
    std::optional<MerkleStoreError> bad;
    auto r = s.each(
        store::StepNames::same("catch up"), kSqlLeafRange,
        [&](store::SqliteRow& row) -> Result<void, store::SqliteError> {
          if (bad) return {};
          auto idx = row.i64(0);
          if (!idx) return fail(std::move(idx.error()));
          auto blob = row.blob_view(1);
          if (!blob) return fail(std::move(blob.error()));
          // With from = 4, to = 8 and rows 4, 5 and 7, the third row arrives while 6 is expected,
          // giving "missing leaf 6". Without this check the hash of leaf 7 would be taken for that
          // of leaf 6.
          if (static_cast<std::uint64_t>(*idx) != expected) {
            bad = storage("catch up", fmt::fill("missing leaf {}", expected));
            return {};
          }
          // The view is turned into a Hash32 within the callback, while the row is still current;
          // SQLite's column memory does not outlive the step.
          auto h = hash32(*blob, "leaf_hash");
          if (!h) {
            bad = std::move(h.error());
            return {};
          }
          out.push_back(*h);
          ++expected;
          return {};
        },
        op.tenant, static_cast<std::int64_t>(from), static_cast<std::int64_t>(to));
    op.count(out.size());
    if (!r) return fail(std::move(r.error()));
    if (bad) return fail(std::move(*bad));
    // Catches leaves missing at the end of the range, which no later row reveals: rows 4 and 5
    // alone for [4, 8) leave expected at 6.
    if (expected != to) return fail(storage("catch up", fmt::fill("missing leaf {}", expected)));
    return {};
  }

  // Lists the indices in [from, to) that do hold a leaf, in ascending order. Holes are not errors
  // here: rows 0, 1, 3 and 5 for [0, 6) come back as they are, and the absent 2 and 4 are for the
  // caller to work out.
  static MResult<void> read_leaf_indices(Session& s, LogOp& op, std::uint64_t from, std::uint64_t to,
                                         std::vector<std::uint64_t>& out) {
    // The caller's vector may already hold indices, so only those added by this call are counted.
    const std::size_t before = out.size();
    auto r = s.each(
        store::StepNames::same("find removed leaves"), kSqlLeafIndices,
        [&](store::SqliteRow& row) -> Result<void, store::SqliteError> {
          auto idx = row.i64(0);
          if (!idx) return fail(std::move(idx.error()));
          out.push_back(stored_size(*idx));
          return {};
        },
        op.tenant, static_cast<std::int64_t>(from), static_cast<std::int64_t>(to));
    op.count(out.size() - before);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  // A leaf put back at an index below the size, before the append's own writes.
  static MResult<void> write_leaf(Session& s, LogOp& op, const bodies::LeafRow& row, std::uint64_t index) {
    // The arguments bind in the order of ?1 to ?6. The hash and canonical bytes go in as blobs, so
    // SQLite stores them byte for byte.
    auto ins = s.exec(store::StepNames::same("insert leaf"), kSqlInsertLeaf, op.tenant,
                      static_cast<std::int64_t>(index), row.chain_event_id, std::span<const std::uint8_t>(row.hash),
                      crypto::as_bytes(row.canonical), row.serialized);
    op.count(0);
    if (!ins) return fail(std::move(ins.error()));
    return {};
  }

  static MResult<void> write_node(Session& s, LogOp& op, const FrontierStack::Entry& e) {
    auto r =
        s.exec(store::StepNames::same("insert node"), kSqlInsertNode, op.tenant, static_cast<std::int64_t>(e.level),
               static_cast<std::int64_t>(e.index), std::span<const std::uint8_t>(e.hash));
    op.count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  // `covered` and `blob` must belong together: the next append reads both back and continues from
  // them.
  static MResult<void> set_state(Session& s, LogOp& op, std::uint64_t covered, std::span<const std::uint8_t> blob) {
    auto r = s.exec(store::StepNames::same("update covered size"), kSqlSetState, op.tenant,
                    static_cast<std::int64_t>(covered), blob);
    op.count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }
  static MResult<void> set_state(Session& s, LogOp& op, std::uint64_t covered, const FrontierStack& stack) {
    // Kept in a named local because the span passed on points into it and must stay valid until
    // the statement has run.
    const std::vector<std::uint8_t> blob = bodies::stack_blob(stack);
    return set_state(s, op, covered, std::span<const std::uint8_t>(blob));
  }

  // ---- the append ----

  // The append's first reads, inside a transaction already open (BEGIN IMMEDIATE holds the write
  // lock): the state, then the log's reach when asked for.
  struct Opened {
    bodies::TreeState state;
    // Filled only when open_append was called with `with_reach`.
    std::optional<LogReach> reach;
  };

  // The unnamed flag has no effect on SQLite. The state is read with `writing` set, so the size
  // does not drop below what the nodes cover.
  static MResult<Opened> open_append(Session& s, LogOp& op, bool, bool with_reach) {
    auto st = read_state(s, op, "count leaves", true);
    if (!st) return fail(std::move(st.error()));
    Opened opened{std::move(*st), std::nullopt};
    if (!with_reach) return opened;
    struct Raw {
      std::optional<std::int64_t> max_index, max_event;
    };
    auto raw = s.required(
        store::StepNames::same("log reach"), kSqlReach,
        [](store::SqliteRow& r) -> Result<Raw, store::SqliteError> {
          auto a = r.opt_i64(0);
          if (!a) return fail(std::move(a.error()));
          auto b = r.opt_i64(1);
          if (!b) return fail(std::move(b.error()));
          return Raw{*a, *b};
        },
        op.tenant);
    if (!raw) return fail(std::move(raw.error()));
    // Built from the highest index itself and not from the state's size: with a highest index of 7
    // and 10 leaves covered, the reach is 8 while the append's size is 10. The covered field stays
    // 0 here; that figure is in the state.
    opened.reach = LogReach{raw->max_index ? stored_size(*raw->max_index) + 1 : 0, raw->max_event.value_or(0)};
    return opened;
  }

  // Valid only if open_append was asked for the reach, since an empty optional is dereferenced
  // otherwise.
  static MResult<LogReach> reach_of(Opened& opened, LogOp&) { return *opened.reach; }
  // Moves the state out, so it can be taken once; the reach stays readable afterwards.
  static MResult<bodies::TreeState> state_of(Session&, LogOp&, Opened& opened) { return std::move(opened.state); }

  // Each leaf, then the nodes it completes, then the state after the last, then the head.
  static Result<void, bodies::AppendFailure> write_appended(Session& s, LogOp& op,
                                                            const std::vector<bodies::LeafWrite>& writes,
                                                            const SignedTreeHead* head, bool) {
    using bodies::AppendFailure;
    for (const bodies::LeafWrite& w : writes) {
      const bodies::LeafRow& row = *w.row;
      auto ins = s.exec(store::StepNames::same("insert leaf"), kSqlInsertLeaf, op.tenant,
                        static_cast<std::int64_t>(w.index), row.chain_event_id, std::span<const std::uint8_t>(row.hash),
                        crypto::as_bytes(row.canonical), row.serialized);
      op.count(0);
      if (!ins) return fail(AppendFailure::of_leaf(std::move(ins.error())));
      // Nodes are written under the same failure kind as their leaf, so a caller sees either as a
      // failed append step.
      for (const FrontierStack::Entry& e : w.nodes)
        if (auto r = write_node(s, op, e); !r) return fail(AppendFailure::of_leaf(std::move(r.error())));
    }
    // `writes` must not be empty. The state is stored once for the batch: leaves at 8, 9 and 10
    // leave a covered size of 11 with the frontier of the last write.
    const bodies::LeafWrite& last = writes.back();
    if (auto r = set_state(s, op, last.index + 1, std::span<const std::uint8_t>(last.frontier)); !r)
      return fail(AppendFailure::of_leaf(std::move(r.error())));
    if (!head) return {};
    // Reported as its own step, so that a head that could not be stored is told apart from a leaf
    // that could not be written.
    if (auto stored = store_head(s, op, *head); !stored)
      return fail(AppendFailure{LeafAndHeadError::Step::StoreHead, std::move(stored.error()), {}});
    return {};
  }

  // The store's own append: the connection held and its write lock taken for the transaction.
  template <class F>
  static MResult<AppendOutcome> append_scope(Backend& b, LogOp& op, F&& fn) {
    auto session = Session::lock(*b.connection(), "begin tx", &map_failure);
    if (!session) return fail(std::move(session.error()));
    op.count(0);  // BEGIN
    // Immediate takes the write lock at BEGIN. A deferred transaction would take it only at the
    // first insert, after the size was read, and SQLite can refuse that upgrade if another
    // connection has written meanwhile.
    auto appended = session->transaction(
        "begin tx", "commit", [&](Session& s) { return fn(s, false); }, store::SqliteTxMode::Immediate);
    // A failed append is not charged a COMMIT.
    if (appended) op.count(0);  // COMMIT
    return appended;
  }

  // The catch-up under the write lock; the state is read again inside it.
  template <class F>
  static MResult<std::uint64_t> catch_up_scope(Session& session, F&& fn) {
    // Works on the session the caller already holds, unlike append_scope, which locks its own.
    // Both begin and commit failures are reported as "catch up".
    return session.transaction("catch up", "catch up", std::forward<F>(fn), store::SqliteTxMode::Immediate);
  }
  // Reads without `writing`, so the catch-up aims at the leaves that are present and not at a
  // larger size left in the state row.
  static MResult<bodies::TreeState> catch_up_state(Session& s, LogOp& op) { return read_state(s, op, "catch up"); }

  // ---- the head's row ----

  static MResult<void> store_head(Session& s, LogOp& op, const SignedTreeHead& head) {
    // SQLite integers are signed 64-bit; a larger size would turn negative in the cast below and
    // sort below every real head.
    if (head.tree_size > kMaxI64) return fail(MerkleStoreError::storage("tree_size exceeds i64 range"));
    const std::string signed_at = format_sqlite_time(UtcTime(std::chrono::microseconds(head.timestamp.micros())));
    const std::string signature = verify::hybrid_signature_serialize(head.signature);
    const std::string witnesses = verify::serialize_witness_signatures(head.witness_signatures);
    const std::string signer = signer_key_id(head);
    // A head of a size already stored leaves the old row in place and still returns success, so
    // success does not prove that this head's signature is the one kept.
    auto r = s.exec(store::StepNames::same("insert sth"), kSqlInsertSth, op.tenant,
                    static_cast<std::int64_t>(head.tree_size), std::span<const std::uint8_t>(head.root_hash), signed_at,
                    signer, crypto::as_bytes(signature), witnesses);
    op.count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  static MResult<void> insert_head(Backend& b, LogOp& op, const SignedTreeHead& head) {
    auto session = Session::lock(*b.connection(), "insert sth", &map_failure);
    if (!session) return fail(std::move(session.error()));
    // No transaction is opened: store_head runs a single statement, which SQLite commits by
    // itself.
    return store_head(*session, op, head);
  }

  // ---- the reads ----

  static MResult<std::optional<std::vector<std::uint8_t>>> leaf_column(Backend& b, LogOp& op,
                                                                       bodies::LeafColumn column,
                                                                       std::uint64_t leaf_index) {
    // The column picks both the query and the step name used in errors. An index without a leaf
    // gives an empty optional, not a failure.
    const bool serialized = column == bodies::LeafColumn::Serialized;
    const std::string_view step = serialized ? "select leaf" : "select leaf_hash";
    auto session = Session::lock(*b.connection(), step, &map_failure);
    if (!session) return fail(std::move(session.error()));
    auto blob = session->one(
        store::StepNames::same(step), serialized ? kSqlGetLeaf : kSqlLeafHash,
        [](store::SqliteRow& r) { return r.blob(0); }, op.tenant, static_cast<std::int64_t>(leaf_index));
    if (!blob) return fail(std::move(blob.error()));
    op.count(*blob ? 1 : 0);
    return blob;
  }

  static MResult<std::optional<std::int64_t>> max_index(Backend& b, LogOp& op) {
    constexpr std::string_view step = "tree_size";
    auto session = Session::lock(*b.connection(), step, &map_failure);
    if (!session) return fail(std::move(session.error()));
    // MAX over no rows still returns one row holding NULL, so an empty log comes back as an empty
    // optional and never as a missing row.
    auto max = session->required(
        store::StepNames::same(step), kSqlMaxIndex, [](store::SqliteRow& r) { return r.opt_i64(0); }, op.tenant);
    op.count(1);
    return max;
  }

  static MResult<std::optional<bodies::HeadRow>> head_row(Backend& b, LogOp& op) {
    // Owns copies of the column values, since they are used after the session has ended.
    struct Row {
      std::int64_t tree_size;
      std::vector<std::uint8_t> root;
      std::string signed_at;
      std::vector<std::uint8_t> signature;
      std::string witnesses;
    };
    const auto decode = [](store::SqliteRow& r) -> Result<Row, store::SqliteError> {
      auto a = r.i64(0);
      if (!a) return fail(std::move(a.error()));
      auto b = r.blob(1);
      if (!b) return fail(std::move(b.error()));
      auto c = r.text(2);
      if (!c) return fail(std::move(c.error()));
      auto d = r.blob(3);
      if (!d) return fail(std::move(d.error()));
      auto e = r.text(4);
      if (!e) return fail(std::move(e.error()));
      return Row{*a, std::move(*b), std::move(*c), std::move(*d), std::move(*e)};
    };
    // The session lives only inside this lambda, so the connection is released before the time is
    // parsed and the row is converted.
    auto row = [&]() -> MResult<std::optional<Row>> {
      constexpr std::string_view step = "latest_sth select";
      auto session = Session::lock(*b.connection(), step, &map_failure);
      if (!session) return fail(std::move(session.error()));
      return session->one(store::StepNames::same(step), kSqlLatestSth, decode, op.tenant);
    }();
    if (!row) return fail(std::move(row.error()));
    op.count(*row ? 1 : 0);
    if (!*row) return std::optional<bodies::HeadRow>{};
    Row& r = **row;
    auto signed_at = parse_db_time(r.signed_at);
    // The stored text is included in the error, since the parser's message alone would not show
    // which value it refused.
    if (!signed_at) return fail(storage("parse signed_at", fmt::fill("{} (raw={})", signed_at.error(), r.signed_at)));
    // The root, signature and witness signatures are passed on as stored; their length and format
    // are not checked here.
    return std::optional<bodies::HeadRow>(
        bodies::HeadRow{r.tree_size, std::move(r.root), *signed_at, std::move(r.signature), std::move(r.witnesses)});
  }

  static MResult<std::vector<Hash32>> all_leaf_hashes(Backend& b, LogOp& op) {
    static constexpr store::StepNames kSteps{"prepare all_leaf_hashes", "query all_leaf_hashes",
                                             "row all_leaf_hashes", true};
    auto session = Session::lock(*b.connection(), kSteps.prepare, &map_failure);
    if (!session) return fail(std::move(session.error()));
    // Holes are not reported: leaves 0, 1 and 3 give three hashes, so a position in the result
    // equals the leaf index only when the log is complete.
    auto out = session->all(
        kSteps, kSqlAllLeafHashes,
        [](store::SqliteRow& row) -> MResult<Hash32> {
          auto blob = row.blob_view(0);
          // This callback returns the log's own error type, unlike the others here, so a column
          // error has to be wrapped by hand with the row step's name.
          if (!blob) return fail(storage(kSteps.row, blob.error()));
          return hash32(*blob, "leaf_hash");
        },
        op.tenant);
    if (!out) return fail(std::move(out.error()));
    op.count(out->size());
    return out;
  }
};

// Matches the extern template declaration in the header and must come after the specialization
// above, which the store's members use.
template class Store<engine::SqliteDialect>;

MerkleStoreError sqlite_log_failure(const store::SqliteFailure& f) {
  return MerkleSql<engine::SqliteDialect>::map_failure(f);
}

Result<SignedTreeHead, LeafAndHeadError> append_leaves_and_head(SqliteLogSession& session, std::string tenant_id,
                                                                const LeadingLeaves& leading, AuditLeaf own,
                                                                const HeadSigner& sign) {
  // Begins no transaction, so the caller must already hold SQLite's write lock; otherwise another
  // writer could come between reading the size and inserting the leaves.
  return bodies::append_leaves_and_head<MerkleSql<engine::SqliteDialect>>(session, std::move(tenant_id), leading,
                                                                          std::move(own), sign);
}

}  // namespace quarn::audit::merkle
