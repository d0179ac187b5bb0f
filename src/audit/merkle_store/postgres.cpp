// The Merkle store on PostgreSQL: statements, binders and row decoders. Each operation checks out
// one pooled client, once, and gives it back on every path. The append and the node catch-up run in
// one transaction that first locks the tenant's state row (or, before the tenant has one, takes
// its transaction-scoped advisory lock), so appends of one tenant queue instead of racing for the
// same leaf index. An append is two round trips: its reads, then its writes in one flight.
#include <cstring>

#include "audit/merkle_store/bodies.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::merkle {

// All members are static and hold no state: what one operation's steps share is the Session and
// the LogOp passed to them. The context string given to each session call, or to storage, names
// the step in the error text, so those strings are part of what an operator sees.
template <>
struct MerkleSql<engine::PostgresDialect> {
  using Backend = store::pg::PostgresBackend;
  using Session = store::pg::PgSession<MerkleStoreError>;
  using LogOp = bodies::LogOp;
  using PgError = store::pg::PgError;
  using PgRow = store::pg::PgRow;

  // The tenant's text is hashed to the 64-bit lock key, so two tenants whose hashes collide merely
  // wait for each other. The second argument is the hash seed: a writer using another seed would
  // take another lock and no longer exclude this one.
  static constexpr std::string_view kSqlTenantLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 7102))";
  // An aggregate without GROUP BY returns one row even for a tenant with no leaves, with m NULL,
  // so callers require a row and read m as optional.
  static constexpr std::string_view kSqlMaxIndex =
      "SELECT MAX(leaf_index) AS m FROM quarnvorn.merkle_leaves WHERE tenant_id = $1";
  // The one-row subselect on the left of the join keeps a row in the result when the tenant has no
  // state row; covered_size and frontier are then NULL.
  static constexpr std::string_view kSqlState =
      "SELECT (SELECT MAX(leaf_index) FROM quarnvorn.merkle_leaves WHERE tenant_id = $1) AS m, "
      "s.covered_size, s.frontier FROM (SELECT 1) AS one "
      "LEFT JOIN quarnvorn.merkle_tree_state AS s ON s.tenant_id = $1";
  // Holds levels 1 and up only as read_node uses it; a level 0 hash is read from the leaf's own
  // row instead.
  static constexpr std::string_view kSqlNode =
      "SELECT hash FROM quarnvorn.merkle_nodes WHERE tenant_id = $1 AND level = $2 AND node_index = $3";
  static constexpr std::string_view kSqlLeafHash =
      "SELECT leaf_hash FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND leaf_index = $2";
  // The range is half open: $2 is included, $3 is not. The order matters, because read_leaf_chunk
  // finds a gap by comparing each row with the next index it expects.
  static constexpr std::string_view kSqlLeafRange =
      "SELECT leaf_index, leaf_hash FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND leaf_index >= $2 "
      "AND leaf_index < $3 ORDER BY leaf_index ASC";
  static constexpr std::string_view kSqlLeafIndices =
      "SELECT leaf_index FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND leaf_index >= $2 AND leaf_index < $3 "
      "ORDER BY leaf_index ASC";
  // Without an ON CONFLICT clause, a clash with a unique key fails the statement rather than
  // silently keeping the older leaf.
  static constexpr std::string_view kSqlInsertLeaf =
      "INSERT INTO quarnvorn.merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, "
      "leaf_serialized) VALUES ($1, $2, $3, $4, $5, $6)";
  // Writing a node that is already stored changes nothing and succeeds, so a node can be written
  // again without checking first. The stored hash is the one that stays.
  static constexpr std::string_view kSqlInsertNode =
      "INSERT INTO quarnvorn.merkle_nodes (tenant_id, level, node_index, hash) VALUES ($1, $2, $3, $4) "
      "ON CONFLICT DO NOTHING";
  // One statement replaces covered_size and frontier together, so a reader can't see the new count
  // beside the old frontier.
  static constexpr std::string_view kSqlSetState =
      "INSERT INTO quarnvorn.merkle_tree_state (tenant_id, covered_size, frontier) VALUES ($1, $2, $3) "
      "ON CONFLICT (tenant_id) DO UPDATE SET covered_size = excluded.covered_size, frontier = excluded.frontier";
  // The state row locked for a write. Waiting for the lock re-reads the row's newest version; the
  // highest leaf index comes from the statement's snapshot and can only be older (lower) than that.
  static constexpr std::string_view kSqlLockedState =
      "SELECT covered_size, frontier, (SELECT MAX(leaf_index) FROM quarnvorn.merkle_leaves WHERE tenant_id = $1) AS m "
      "FROM quarnvorn.merkle_tree_state WHERE tenant_id = $1 FOR UPDATE";
  // The append's writes in one round trip: the leaf n, the nodes it completes (level g at index n >> g,
  // hashes concatenated in $7, $8 of them) and the new state.
  static constexpr std::string_view kSqlAppendWrites =
      "WITH leaf AS (INSERT INTO quarnvorn.merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, "
      "canonical_bytes, leaf_serialized) VALUES ($1, $2, $3, $4, $5, $6)), "
      "nodes AS (INSERT INTO quarnvorn.merkle_nodes (tenant_id, level, node_index, hash) "
      "SELECT $1, g, $2 >> g, substring($7::bytea FROM (g - 1) * 32 + 1 FOR 32) FROM generate_series(1, $8) AS g "
      "ON CONFLICT DO NOTHING) "
      "INSERT INTO quarnvorn.merkle_tree_state (tenant_id, covered_size, frontier) VALUES ($1, $2 + 1, $9) "
      "ON CONFLICT (tenant_id) DO UPDATE SET covered_size = excluded.covered_size, frontier = excluded.frontier";
  static constexpr std::string_view kSqlBegin = "BEGIN";
  static constexpr std::string_view kSqlCommit = "COMMIT";
  static constexpr std::string_view kSqlGetLeaf =
      "SELECT leaf_serialized FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND leaf_index = $2";
  // The latest head is the one with the largest tree_size; signed_at plays no part in the choice.
  static constexpr std::string_view kSqlLatestSth =
      "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM quarnvorn.merkle_sth_log "
      "WHERE tenant_id = $1 ORDER BY tree_size DESC LIMIT 1";
  // A second head for a size that already has one is dropped without an error: the first row
  // stays, and the caller sees success.
  static constexpr std::string_view kSqlInsertSth =
      "INSERT INTO quarnvorn.merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, signer_key_id, "
      "signature_blob, witness_signatures) VALUES ($1, $2, $3, $4, $5, $6, $7) "
      "ON CONFLICT (tenant_id, tree_size) DO NOTHING";
  static constexpr std::string_view kSqlAllLeafHashes =
      "SELECT leaf_hash FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 ORDER BY leaf_index ASC";
  // Like kSqlMaxIndex this yields one row for an empty log, with both columns NULL; reach_of turns
  // them into zeros.
  static constexpr std::string_view kSqlReach =
      "SELECT (SELECT MAX(leaf_index) FROM quarnvorn.merkle_leaves WHERE tenant_id = $1) AS m, "
      "(SELECT MAX(chain_event_id) FROM quarnvorn.merkle_leaves WHERE tenant_id = $1) AS e";


  static MerkleStoreError storage(std::string_view context, std::string_view cause) {
    return MerkleStoreError::storage(fmt::fill("pg merkle store {}: {}", context, cause));
  }
  static MerkleStoreError storage(std::string_view context, const PgError& e) { return storage(context, e.display); }
  // The session calls hand their failures to this function, where f.op is the step's context
  // string. An "insert leaf" failure therefore reads "pg merkle store insert leaf: " followed by
  // the cause.
  static MerkleStoreError map_failure(const store::pg::PgFailure& f) { return storage(f.op, f.cause); }
  static MerkleStoreError witness_failure(std::string_view text) { return storage("decode witness vec", text); }

  // One pooled client for the operation; a failed checkout reads "pg merkle store pool get: {}".
  static MResult<Session> open(Backend& b, std::string_view = {}) {
    return Session::checkout(b.pool(), &map_failure, "pool get");
  }

  // The size (highest index + 1), the leaves the nodes cover and their frontier, in one statement.
  static MResult<bodies::TreeState> read_state(Session& s, LogOp& op, std::string_view context) {
    // Each field is optional for its own reason: max is NULL with no leaves, the other two with no
    // state row. The tenant may have leaves and still no state row.
    struct Raw {
      std::optional<std::int64_t> max, covered;
      std::optional<store::pg::Bytes> frontier;
    };
    // The decoder returns a bare PgError, without a context of its own, unlike the decoders below
    // that build the finished store error themselves.
    auto raw = s.required(
        context, kSqlState,
        [](const PgRow& row) -> Result<Raw, PgError> {
          auto max = row.opt_i64("m");
          if (!max) return fail(std::move(max.error()));
          auto covered = row.opt_i64("covered_size");
          if (!covered) return fail(std::move(covered.error()));
          auto frontier = row.get<std::optional<store::pg::Bytes>>("frontier");
          if (!frontier) return fail(std::move(frontier.error()));
          return Raw{*max, *covered, std::move(*frontier)};
        },
        op.tenant);
    if (!raw) return fail(std::move(raw.error()));
    // The counts are rows the answer stands for: the leaf maximum, plus the state row when there
    // is one.
    op.count(raw->covered ? 2 : 1);
    bodies::TreeState st;
    // Indices start at 0, so the size is one more than the highest: a maximum of 6 gives 7, and no
    // leaves give 0.
    st.size = raw->max ? stored_size(*raw->max) + 1 : 0;
    // Here the leaves win over the state row. With a maximum index of 4 and a stored covered_size
    // of 9, size and covered are both 5. The locked read below does the opposite and lets the
    // covered count raise the size.
    st.covered = std::min(raw->covered ? stored_size(*raw->covered) : 0, st.size);
    if (raw->frontier) st.frontier = std::move(*raw->frontier);
    return st;
  }

  // A row of kSqlLockedState.
  static MResult<bodies::TreeState> decode_locked_state(const PgRow& row, LogOp& op, std::string_view decode_context) {
    op.count(2);
    auto covered = row.i64("covered_size");
    if (!covered) return fail(storage(decode_context, covered.error()));
    auto frontier = row.bytes("frontier");
    if (!frontier) return fail(storage(decode_context, frontier.error()));
    auto max = row.opt_i64("m");
    if (!max) return fail(storage(decode_context, max.error()));
    bodies::TreeState st;
    st.covered = stored_size(*covered);
    // The maximum may come from a snapshot taken before the wait for the row lock. If it says 6
    // while the locked row covers 9, the size is 9, not 7; taking 7 would send the next append to
    // an index already written.
    st.size = std::max(*max ? stored_size(**max) + 1 : 0, st.covered);
    st.frontier = std::move(*frontier);
    return st;
  }

  // Blocks until the tenant's lock is free. It must run inside an open transaction, since the lock
  // ends with the transaction; as a lone statement it would be released at once.
  static MResult<void> lock_tenant(Session& s, LogOp& op, std::string_view context) {
    auto r = s.exec(context, kSqlTenantLock, op.tenant);
    op.count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  // The state for a write transaction, locked: the state row's lock once the tenant has one (every
  // append since), else the tenant's advisory lock, under which its first row is written.
  static MResult<bodies::TreeState> locked_state(Session& s, LogOp& op, std::string_view context,
                                                 std::string_view decode_context, bool advisory_held = false) {
    // An empty result means the tenant has no state row, which also means FOR UPDATE had nothing
    // to lock. That case falls through to the advisory lock.
    auto locked = s.one(
        context, kSqlLockedState, [&](const PgRow& row) { return decode_locked_state(row, op, decode_context); },
        op.tenant);
    if (!locked) return fail(std::move(locked.error()));
    if (*locked) return std::move(**locked);
    op.count(0);
    // While this call waited for the advisory lock, the previous holder may have written the
    // tenant's first state row, so the row is looked for again. Passing true ends the recursion
    // after one more round.
    if (!advisory_held) {
      if (auto r = lock_tenant(s, op, context); !r) return fail(std::move(r.error()));
      return locked_state(s, op, context, decode_context, true);
    }
    // Reached only with the advisory lock held and still no state row. The size then comes from
    // the leaves alone, while covered and the frontier keep their defaults.
    auto max = s.required(
        context, kSqlMaxIndex,
        [&](const PgRow& row) -> MResult<std::optional<std::int64_t>> {
          auto m = row.opt_i64("m");
          if (!m) return fail(storage(decode_context, m.error()));
          return *m;
        },
        op.tenant);
    op.count(1);
    if (!max) return fail(std::move(max.error()));
    bodies::TreeState st;
    st.size = *max ? stored_size(**max) + 1 : 0;
    return st;
  }

  // Level 0 is the leaf level and is served from the leaves table; higher levels come from the
  // nodes table. Both queries return the hash as their only column, so one decoder reads either by
  // position.
  static MResult<Hash32> read_node(Session& s, LogOp& op, unsigned level, std::uint64_t index) {
    constexpr std::string_view step = "read node";
    const auto read = [level](const PgRow& row) -> MResult<Hash32> {
      auto bytes = row.bytes(0);
      if (!bytes) return fail(storage(level == 0 ? "decode leaf_hash" : "decode node hash", bytes.error()));
      return hash32(*bytes, level == 0 ? "leaf_hash" : "node hash");
    };
    auto hash = level == 0 ? s.one(step, kSqlLeafHash, read, op.tenant, static_cast<std::int64_t>(index))
                           : s.one(step, kSqlNode, read, op.tenant, static_cast<std::int32_t>(level),
                                   static_cast<std::int64_t>(index));
    if (!hash) return fail(std::move(hash.error()));
    op.count(*hash ? 1 : 0);
    // A node that isn't there is an error, not an empty result: a missing level 3 node at index 2
    // reads "missing node level=3 index=2".
    if (!*hash) return fail(storage(step, fmt::fill("missing node level={} index={}", level, index)));
    return **hash;
  }

  // Appends the hashes of leaves from up to but not including to, and insists that every one is
  // present. On failure out may already hold the hashes before the gap, so it must not be used.
  static MResult<void> read_leaf_chunk(Session& s, LogOp& op, std::uint64_t from, std::uint64_t to,
                                       std::vector<Hash32>& out) {
    auto rows = s.rows("catch up", kSqlLeafRange, op.tenant, static_cast<std::int64_t>(from),
                       static_cast<std::int64_t>(to));
    if (!rows) return fail(std::move(rows.error()));
    op.count(rows->size());
    // Tracks the index the next row must have. For the range 8 to 12 with rows 8, 9 and 11, the
    // third row meets expected 10 and the call fails with "missing leaf 10".
    std::uint64_t expected = from;
    for (const PgRow& row : *rows) {
      auto idx = row.i64(0);
      if (!idx) return fail(storage("catch up", idx.error()));
      if (static_cast<std::uint64_t>(*idx) != expected)
        return fail(storage("catch up", fmt::fill("missing leaf {}", expected)));
      auto bytes = row.bytes(1);
      if (!bytes) return fail(storage("decode leaf_hash", bytes.error()));
      auto h = hash32(*bytes, "leaf_hash");
      if (!h) return fail(std::move(h.error()));
      out.push_back(*h);
      ++expected;
    }
    // Catches leaves missing at the end of the range, which the loop can't see: rows 8 and 9 alone
    // for 8 to 12 leave expected at 10. An empty result for a non-empty range ends here too.
    if (expected != to) return fail(storage("catch up", fmt::fill("missing leaf {}", expected)));
    return {};
  }

  // Gaps are no error here, unlike in read_leaf_chunk: out receives just the indices that exist,
  // in ascending order, and an index absent from it has no row.
  static MResult<void> read_leaf_indices(Session& s, LogOp& op, std::uint64_t from, std::uint64_t to,
                                         std::vector<std::uint64_t>& out) {
    auto rows = s.rows("find removed leaves", kSqlLeafIndices, op.tenant, static_cast<std::int64_t>(from),
                       static_cast<std::int64_t>(to));
    if (!rows) return fail(std::move(rows.error()));
    op.count(rows->size());
    for (const PgRow& row : *rows) {
      auto idx = row.i64(0);
      if (!idx) return fail(storage("find removed leaves", idx.error()));
      out.push_back(stored_size(*idx));
    }
    return {};
  }

  // A leaf put back at an index below the size, before the append's own writes.
  static MResult<void> write_leaf(Session& s, LogOp& op, const bodies::LeafRow& row, std::uint64_t index) {
    // Only the leaf's row is written; its nodes and the tenant's state are left as they are.
    auto r = s.exec("insert leaf", kSqlInsertLeaf, op.tenant, static_cast<std::int64_t>(index), row.chain_event_id,
                    store::pg::bytea(row.hash), store::pg::bytea(crypto::as_bytes(row.canonical)),
                    store::pg::bytea(row.serialized));
    op.count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  // The entry carries its own level and index, and a repeat of a stored node passes as a success
  // through the statement's conflict clause.
  static MResult<void> write_node(Session& s, LogOp& op, const FrontierStack::Entry& e) {
    auto r = s.exec("insert node", kSqlInsertNode, op.tenant, static_cast<std::int32_t>(e.level),
                    static_cast<std::int64_t>(e.index), store::pg::bytea(e.hash));
    op.count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  // covered must be the number of leaves that stack stands for, as both go into the same row and
  // later reads take them as a pair.
  static MResult<void> set_state(Session& s, LogOp& op, std::uint64_t covered, const FrontierStack& stack) {
    auto r = s.exec("update covered size", kSqlSetState, op.tenant, static_cast<std::int64_t>(covered),
                    store::pg::bytea(bodies::stack_blob(stack)));
    op.count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  // ---- the append ----

  // The append's first flight: BEGIN (for the store's own transaction), the locked state and, when
  // asked for, the log's reach. A return before the last flight's COMMIT leaves the store's own
  // transaction open: the pool rolls it back when the session gives the client back.
  struct Opened {
    // One result set per statement of the flight, in the order sent. state_step is where the
    // locked state sits: 1 after a BEGIN, 0 inside the caller's transaction.
    std::vector<store::pg::PgRows> rows;
    std::size_t state_step = 0;
  };

  static MResult<Opened> open_append(Session& s, LogOp& op, bool own_tx, bool with_reach) {
    const store::pg::PgParam tenant[] = {store::pg::text(op.tenant)};
    std::vector<store::pg::PgPipelineStatement> opening;
    if (own_tx) opening.push_back({kSqlBegin, {}});
    // Taken after the optional BEGIN and before the state query, so it is that query's position.
    // The reach, when asked for, is the one right after it.
    const std::size_t state_step = opening.size();
    opening.push_back({kSqlLockedState, tenant});
    if (with_reach) opening.push_back({kSqlReach, tenant});
    // Turns the position of the failed statement into its step name. With BEGIN and reach both
    // sent, 0 is "begin tx", 1 is "count leaves" and 2 is "log reach".
    auto opened = s.pipeline(opening, [&](std::size_t failed, const PgError&) -> std::string_view {
      if (failed < state_step) return "begin tx";
      return failed == state_step ? "count leaves" : "log reach";
    });
    // The flight itself counts no rows; they are counted where they are decoded, in
    // decode_locked_state and reach_of.
    op.count(0);
    if (!opened) return fail(std::move(opened.error()));
    return Opened{std::move(*opened), state_step};
  }

  // A row of kSqlReach: the log's reach, as two probes of the tenant's keys read it.
  static MResult<LogReach> reach_of(Opened& opened, LogOp& op) {
    // Valid only if open_append was called with with_reach set; otherwise this index lies past the
    // end of the results.
    const store::pg::PgRows& reach_rows = opened.rows[opened.state_step + 1];
    if (reach_rows.size() != 1) return fail(storage("log reach", PgError::row_count()));
    op.count(1);
    const PgRow& row = reach_rows[0];
    auto m = row.opt_i64("m");
    if (!m) return fail(storage("decode log reach", m.error()));
    auto e = row.opt_i64("e");
    if (!e) return fail(storage("decode log reach", e.error()));
    // For a log without leaves both parts are 0. Otherwise the first is the size, highest index
    // plus one, and the second the highest chain_event_id.
    return LogReach{*m ? stored_size(**m) + 1 : 0, e->value_or(0)};
  }

  // No state row yet (the tenant's first append): its advisory lock, then the row or the leaf count.
  static MResult<bodies::TreeState> state_of(Session& s, LogOp& op, Opened& opened) {
    // One row means the first flight already holds the row lock, so it is simply decoded. With no
    // row, locked_state looks once more and then takes the advisory lock, at the cost of further
    // round trips.
    const store::pg::PgRows& state_rows = opened.rows[opened.state_step];
    return state_rows.size() == 1 ? decode_locked_state(state_rows[0], op, "decode count")
                                  : locked_state(s, op, "count leaves", "decode count");
  }

  // The second flight: each leaf with the nodes it completes and the state after it (one statement
  // a leaf), the head's row, and COMMIT for the store's own transaction.
  static Result<void, bodies::AppendFailure> write_appended(Session& s, LogOp& op,
                                                            const std::vector<bodies::LeafWrite>& writes,
                                                            const SignedTreeHead* head, bool own_tx) {
    namespace pg = store::pg;
    using bodies::AppendFailure;
    // Keeps each leaf's concatenated node hashes next to the parameters built from them, so both
    // last until the flight is over.
    struct Bound {
      std::vector<std::uint8_t> nodes;
      std::vector<pg::PgParam> params;
    };
    // Sized once up front, so no element moves after its parameters have been built from its own
    // bytes.
    std::vector<Bound> bound(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const bodies::LeafWrite& w = writes[i];
      const bodies::LeafRow& row = *w.row;
      Bound& b = bound[i];
      // The statement cuts hash g out of these bytes by position, so the nodes must come in level
      // order from 1 without gaps. Leaf 7 completes three: levels 1, 2 and 3 at indices 3, 1 and
      // 0, in 96 bytes, with level 2 starting at byte 33. A leaf that completes none sends no
      // bytes and a count of 0.
      for (const FrontierStack::Entry& e : w.nodes) b.nodes.insert(b.nodes.end(), e.hash.begin(), e.hash.end());
      // The order is that of $1 to $9 in kSqlAppendWrites. The eighth is the number of nodes, not
      // of bytes, and the statement itself derives covered_size as the leaf's index plus one.
      b.params = {pg::text(op.tenant),
                  pg::int8(static_cast<std::int64_t>(w.index)),
                  pg::int8(row.chain_event_id),
                  pg::bytea(row.hash),
                  pg::bytea(crypto::as_bytes(row.canonical)),
                  pg::bytea(row.serialized),
                  pg::bytea(b.nodes),
                  pg::int4(static_cast<std::int32_t>(w.nodes.size())),
                  pg::bytea(w.frontier)};
    }
    std::vector<pg::PgPipelineStatement> closing;
    // Room for the two optional statements after the leaves: the head's row and COMMIT.
    closing.reserve(writes.size() + 2);
    for (const Bound& b : bound) closing.push_back({kSqlAppendWrites, b.params});
    // Declared outside the branch so that the serialized texts and the head's parameters are still
    // alive when the flight is sent.
    std::string signature, witnesses, signer;
    std::vector<pg::PgParam> head_row;
    if (head) {
      signature = verify::hybrid_signature_serialize(head->signature);
      witnesses = verify::serialize_witness_signatures(head->witness_signatures);
      signer = signer_key_id(*head);
      const pg::Timestamp signed_at{std::chrono::microseconds(head->timestamp.micros())};
      head_row = {pg::text(op.tenant),
                  pg::int8(static_cast<std::int64_t>(head->tree_size)),
                  pg::bytea(head->root_hash),
                  pg::timestamptz(signed_at),
                  pg::text(signer),
                  pg::bytea(crypto::as_bytes(signature)),
                  pg::jsonb(witnesses)};
      closing.push_back({kSqlInsertSth, head_row});
    }
    // COMMIT goes last, so leaves, nodes, state and head become visible together. In a caller's
    // transaction nothing is committed here, and the writes stand or fall with it.
    if (own_tx) closing.push_back({kSqlCommit, {}});
    const std::size_t leaf_steps = writes.size();
    const bool with_head = head != nullptr;
    // Set by the callback below, because the mapped error no longer tells which statement failed.
    std::size_t failed_step = 0;
    auto flight = s.pipeline(closing, [&](std::size_t failed, const PgError&) -> std::string_view {
      failed_step = failed;
      // With two leaves, a head and the store's own transaction, positions 0 and 1 are "insert
      // leaf", 2 is "insert sth" and 3 is "commit". Without a head, position 2 is "commit".
      if (failed < leaf_steps) return "insert leaf";
      return with_head && failed == leaf_steps ? "insert sth" : "commit";
    });
    op.count(0);
    if (flight) return {};
    // Only a failure of the head's own insert is reported as the StoreHead step. A failed leaf or
    // a failed COMMIT goes the other way, even when a head was part of the flight.
    if (with_head && failed_step == leaf_steps)
      return fail(AppendFailure{LeafAndHeadError::Step::StoreHead, std::move(flight.error()), {}});
    return fail(AppendFailure::of_leaf(std::move(flight.error())));
  }

  // The store's own append: one client, on which the append opens and commits its transaction.
  template <class F>
  static MResult<AppendOutcome> append_scope(Backend& b, LogOp&, F&& fn) {
    auto session = open(b);
    if (!session) return fail(std::move(session.error()));
    // The true tells the append that it owns the transaction, so BEGIN and COMMIT travel in its
    // own flights and no transaction call is needed here.
    return fn(*session, true);
  }

  // The catch-up in a transaction that takes the tenant's lock first; the state is read again
  // under it.
  template <class F>
  static MResult<std::uint64_t> catch_up_scope(Session& session, F&& fn) {
    return session.transaction("catch up", std::forward<F>(fn));
  }
  static MResult<bodies::TreeState> catch_up_state(Session& s, LogOp& op) {
    // An append with a state row holds only the row's lock, and a tenant's first append the
    // advisory one. Taking the advisory lock first and then the row, if there is one, makes the
    // catch-up wait for both kinds, in the same order as locked_state.
    if (auto r = lock_tenant(s, op, "catch up"); !r) return fail(std::move(r.error()));
    return locked_state(s, op, "catch up", "catch up", true);
  }

  // ---- the head's row and the reads ----

  static MResult<void> insert_head(Backend& b, LogOp& op, const SignedTreeHead& head) {
    namespace pg = store::pg;
    // Serialization happens before the checkout, so no pooled client is held while it runs.
    const std::string signature = verify::hybrid_signature_serialize(head.signature);
    const std::string witnesses = verify::serialize_witness_signatures(head.witness_signatures);
    const std::string signer = signer_key_id(head);
    const pg::Timestamp signed_at{std::chrono::microseconds(head.timestamp.micros())};
    auto session = open(b);
    if (!session) return fail(std::move(session.error()));
    // A single statement with no transaction around it. Success means a head for this size is
    // stored, not that this one was: an existing row for the size is kept.
    auto r = session->exec("insert sth", kSqlInsertSth, op.tenant, static_cast<std::int64_t>(head.tree_size),
                           pg::bytea(head.root_hash), pg::timestamptz(signed_at), signer,
                           pg::bytea(crypto::as_bytes(signature)), pg::jsonb(witnesses));
    op.count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  static MResult<std::optional<std::vector<std::uint8_t>>> leaf_column(Backend& b, LogOp& op,
                                                                       bodies::LeafColumn column,
                                                                       std::uint64_t leaf_index) {
    // The one flag picks the query, the column name and the error contexts together, so the name
    // always matches a column the chosen query returns.
    const bool serialized = column == bodies::LeafColumn::Serialized;
    const char* name = serialized ? "leaf_serialized" : "leaf_hash";
    auto session = open(b);
    if (!session) return fail(std::move(session.error()));
    auto bytes = session->one(
        serialized ? "select leaf" : "select leaf_hash", serialized ? kSqlGetLeaf : kSqlLeafHash,
        [name](const PgRow& row) -> MResult<std::vector<std::uint8_t>> {
          auto v = row.bytes(name);
          if (!v) return fail(storage(fmt::fill("decode {}", name), v.error()));
          return std::move(*v);
        },
        op.tenant, static_cast<std::int64_t>(leaf_index));
    if (!bytes) return fail(std::move(bytes.error()));
    op.count(*bytes ? 1 : 0);
    // A leaf that doesn't exist comes back as an empty optional, not as an error.
    return bytes;
  }

  // Returns the highest index itself, not the size, and an empty optional for a tenant without
  // leaves; the caller has to add the one.
  static MResult<std::optional<std::int64_t>> max_index(Backend& b, LogOp& op) {
    auto session = open(b);
    if (!session) return fail(std::move(session.error()));
    auto max = session->required(
        "tree_size", kSqlMaxIndex,
        [](const PgRow& row) -> MResult<std::optional<std::int64_t>> {
          auto m = row.opt_i64("m");
          if (!m) return fail(storage("decode tree_size", m.error()));
          return *m;
        },
        op.tenant);
    op.count(1);
    return max;
  }

  // No head yet gives an empty optional. A row in which one column fails to decode fails the whole
  // read, with that column named in the error.
  static MResult<std::optional<bodies::HeadRow>> head_row(Backend& b, LogOp& op) {
    auto session = open(b);
    if (!session) return fail(std::move(session.error()));
    auto row = session->one(
        "latest_sth select", kSqlLatestSth,
        [](const PgRow& r) -> MResult<bodies::HeadRow> {
          auto size = r.i64("tree_size");
          if (!size) return fail(storage("decode tree_size", size.error()));
          auto root = r.bytes("root_hash");
          if (!root) return fail(storage("decode root_hash", root.error()));
          auto signed_at = r.timestamp("signed_at");
          if (!signed_at) return fail(storage("decode signed_at", signed_at.error()));
          auto signature = r.bytes("signature_blob");
          if (!signature) return fail(storage("decode signature_blob", signature.error()));
          auto witnesses = r.json("witness_signatures");
          if (!witnesses) return fail(storage("decode witness_signatures", witnesses.error()));
          // The row is handed on half decoded: the size is still signed, the signature still raw
          // bytes and the witnesses still JSON text.
          return bodies::HeadRow{*size, std::move(*root), json::Timestamp::from_sys_micros(*signed_at),
                                 std::move(*signature), std::move(witnesses->text)};
        },
        op.tenant);
    if (!row) return fail(std::move(row.error()));
    op.count(*row ? 1 : 0);
    return row;
  }

  // Loads every leaf hash of the tenant into memory, 32 bytes a leaf, in index order. Gaps aren't
  // checked here, so a position in the result equals the leaf index only while no leaf is missing.
  static MResult<std::vector<Hash32>> all_leaf_hashes(Backend& b, LogOp& op) {
    auto session = open(b);
    if (!session) return fail(std::move(session.error()));
    auto out = session->all(
        "all_leaf_hashes", kSqlAllLeafHashes,
        [](const PgRow& row) -> MResult<Hash32> {
          auto bytes = row.bytes("leaf_hash");
          if (!bytes) return fail(storage("decode leaf_hash", bytes.error()));
          return hash32(*bytes, "leaf_hash");
        },
        op.tenant);
    if (!out) return fail(std::move(out.error()));
    op.count(out->size());
    return out;
  }
};

// Emits the store's member code for PostgreSQL in this translation unit. It must come after the
// specialization above, which those members are built on.
template class Store<engine::PostgresDialect>;

// Gives code that can't see the specialization the same error mapping, so its failures read like
// the store's own.
MerkleStoreError pg_log_failure(const store::pg::PgFailure& f) {
  return MerkleSql<engine::PostgresDialect>::map_failure(f);
}

// Works on the session the caller passes in instead of checking out a client. The error type tells
// whether the leaves or the head failed, which write_appended decides from the failed position.
Result<SignedTreeHead, LeafAndHeadError> append_leaves_and_head(PgLogSession& session, std::string tenant_id,
                                                                const LeadingLeaves& leading, AuditLeaf own,
                                                                const HeadSigner& sign) {
  return bodies::append_leaves_and_head<MerkleSql<engine::PostgresDialect>>(session, std::move(tenant_id), leading,
                                                                            std::move(own), sign);
}

}  // namespace quarn::audit::merkle
