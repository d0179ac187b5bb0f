// The Merkle store on PostgreSQL. Each operation checks out one pooled client, once, and gives it
// back on every path. The append and the node catch-up run in one transaction that first takes the
// tenant's transaction-scoped advisory lock, so appends of one tenant queue instead of racing for
// the same leaf index. The audit chain's appends run the same append body inside the chain's own
// transaction, on the chain's client.
#include <cstring>

#include "audit/merkle_store/advance.hpp"
#include "audit/merkle_store/store.hpp"
#include "store/postgres/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::merkle {
namespace {

namespace pg = store::pg;
using pg::PgError;

constexpr const char* kTenantLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 7102))";
constexpr const char* kMaxIndex = "SELECT MAX(leaf_index) AS m FROM quarnvorn.merkle_leaves WHERE tenant_id = $1";
constexpr const char* kState =
    "SELECT (SELECT MAX(leaf_index) FROM quarnvorn.merkle_leaves WHERE tenant_id = $1) AS m, "
    "s.covered_size, s.frontier FROM (SELECT 1) AS one "
    "LEFT JOIN quarnvorn.merkle_tree_state AS s ON s.tenant_id = $1";
constexpr const char* kNode =
    "SELECT hash FROM quarnvorn.merkle_nodes WHERE tenant_id = $1 AND level = $2 AND node_index = $3";
constexpr const char* kLeafHash =
    "SELECT leaf_hash FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND leaf_index = $2";
constexpr const char* kLeafRange =
    "SELECT leaf_index, leaf_hash FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND leaf_index >= $2 "
    "AND leaf_index < $3 ORDER BY leaf_index ASC";
constexpr const char* kInsertNode =
    "INSERT INTO quarnvorn.merkle_nodes (tenant_id, level, node_index, hash) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT DO NOTHING";
constexpr const char* kSetState =
    "INSERT INTO quarnvorn.merkle_tree_state (tenant_id, covered_size, frontier) VALUES ($1, $2, $3) "
    "ON CONFLICT (tenant_id) DO UPDATE SET covered_size = excluded.covered_size, frontier = excluded.frontier";
// The state row locked for a write. Waiting for the lock re-reads the row's newest version; the
// highest leaf index comes from the statement's snapshot and can only be older (lower) than that.
constexpr const char* kLockedState =
    "SELECT covered_size, frontier, (SELECT MAX(leaf_index) FROM quarnvorn.merkle_leaves WHERE tenant_id = $1) AS m "
    "FROM quarnvorn.merkle_tree_state WHERE tenant_id = $1 FOR UPDATE";
// The append's writes in one round trip: the leaf n, the nodes it completes (level g at index n >> g,
// hashes concatenated in $7, $8 of them) and the new state.
constexpr const char* kAppendWrites =
    "WITH leaf AS (INSERT INTO quarnvorn.merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, "
    "canonical_bytes, leaf_serialized) VALUES ($1, $2, $3, $4, $5, $6)), "
    "nodes AS (INSERT INTO quarnvorn.merkle_nodes (tenant_id, level, node_index, hash) "
    "SELECT $1, g, $2 >> g, substring($7::bytea FROM (g - 1) * 32 + 1 FOR 32) FROM generate_series(1, $8) AS g "
    "ON CONFLICT DO NOTHING) "
    "INSERT INTO quarnvorn.merkle_tree_state (tenant_id, covered_size, frontier) VALUES ($1, $2 + 1, $9) "
    "ON CONFLICT (tenant_id) DO UPDATE SET covered_size = excluded.covered_size, frontier = excluded.frontier";
constexpr const char* kBegin = "BEGIN";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kGetLeaf =
    "SELECT leaf_serialized FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 AND leaf_index = $2";
constexpr const char* kLatestSth =
    "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM quarnvorn.merkle_sth_log "
    "WHERE tenant_id = $1 ORDER BY tree_size DESC LIMIT 1";
constexpr const char* kInsertSth =
    "INSERT INTO quarnvorn.merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, signer_key_id, "
    "signature_blob, witness_signatures) VALUES ($1, $2, $3, $4, $5, $6, $7) "
    "ON CONFLICT (tenant_id, tree_size) DO NOTHING";
constexpr const char* kAllLeafHashes =
    "SELECT leaf_hash FROM quarnvorn.merkle_leaves WHERE tenant_id = $1 ORDER BY leaf_index ASC";
constexpr const char* kReach =
    "SELECT (SELECT MAX(leaf_index) FROM quarnvorn.merkle_leaves WHERE tenant_id = $1) AS m, "
    "(SELECT MAX(chain_event_id) FROM quarnvorn.merkle_leaves WHERE tenant_id = $1) AS e";

MerkleStoreError storage(std::string_view context, std::string_view cause) {
  return MerkleStoreError::storage(fmt::fill("pg merkle store {}: {}", context, cause));
}
MerkleStoreError storage(std::string_view context, const PgError& e) { return storage(context, e.display); }
MerkleStoreError merkle_failure(const pg::PgFailure& f) { return storage(f.op, f.cause); }

using Session = pg::PgSession<MerkleStoreError>;

class PostgresMerkleStore;

using PgNodeIo = NodeIo<PostgresMerkleStore, Session>;
using PgView = SessionView<PostgresMerkleStore, Session>;

class PostgresMerkleStore final : public MerkleStore {
 public:
  PostgresMerkleStore(std::shared_ptr<pg::PgPool> pool, std::string tenant_id)
      : MerkleStore(std::move(tenant_id)), pool_(std::move(pool)) {}

  using MerkleStore::count;

  // One pooled client for the operation; a failed checkout reads "pg merkle store pool get: {}".
  MResult<Session> checkout() { return Session::checkout(*pool_, &merkle_failure, "pool get"); }

  // The size (highest index + 1), the leaves the nodes cover and their frontier, in one statement.
  MResult<TreeState> read_state(Session& s, std::string_view context) {
    struct Raw {
      std::optional<std::int64_t> max, covered;
      std::optional<pg::Bytes> frontier;
    };
    auto raw = s.required(
        context, kState,
        [](const pg::PgRow& row) -> Result<Raw, PgError> {
          auto max = row.opt_i64("m");
          if (!max) return fail(std::move(max.error()));
          auto covered = row.opt_i64("covered_size");
          if (!covered) return fail(std::move(covered.error()));
          auto frontier = row.get<std::optional<pg::Bytes>>("frontier");
          if (!frontier) return fail(std::move(frontier.error()));
          return Raw{*max, *covered, std::move(*frontier)};
        },
        tenant_id_);
    if (!raw) return fail(std::move(raw.error()));
    count(raw->covered ? 2 : 1);
    TreeState st;
    st.size = raw->max ? stored_size(*raw->max) + 1 : 0;
    st.covered = std::min(raw->covered ? stored_size(*raw->covered) : 0, st.size);
    if (raw->frontier) st.frontier = std::move(*raw->frontier);
    return st;
  }

  // The state for a write transaction, locked: the state row's lock once the tenant has one (every
  // append since), else the tenant's advisory lock, under which its first row is written.
  MResult<TreeState> locked_state(Session& s, std::string_view context, std::string_view decode_context,
                                  bool advisory_held = false) {
    auto locked = s.one(
        context, kLockedState, [&](const pg::PgRow& row) { return decode_locked_state(row, decode_context); },
        tenant_id_);
    if (!locked) return fail(std::move(locked.error()));
    if (*locked) return std::move(**locked);
    count(0);
    if (!advisory_held) {
      if (auto r = lock_tenant(s, context); !r) return fail(std::move(r.error()));
      return locked_state(s, context, decode_context, true);
    }
    auto max = s.required(
        context, kMaxIndex,
        [&](const pg::PgRow& row) -> MResult<std::optional<std::int64_t>> {
          auto m = row.opt_i64("m");
          if (!m) return fail(storage(decode_context, m.error()));
          return *m;
        },
        tenant_id_);
    count(1);
    if (!max) return fail(std::move(max.error()));
    TreeState st;
    st.size = *max ? stored_size(**max) + 1 : 0;
    return st;
  }

  // A row of kLockedState.
  MResult<TreeState> decode_locked_state(const pg::PgRow& row, std::string_view decode_context) {
    count(2);
    auto covered = row.i64("covered_size");
    if (!covered) return fail(storage(decode_context, covered.error()));
    auto frontier = row.bytes("frontier");
    if (!frontier) return fail(storage(decode_context, frontier.error()));
    auto max = row.opt_i64("m");
    if (!max) return fail(storage(decode_context, max.error()));
    TreeState st;
    st.covered = stored_size(*covered);
    st.size = std::max(*max ? stored_size(**max) + 1 : 0, st.covered);
    st.frontier = std::move(*frontier);
    return st;
  }

  // The column `column` of the tenant's leaf `leaf_index` as `sql` reads it, or none when there is
  // no such leaf.
  MResult<std::optional<pg::Bytes>> leaf_bytes(std::string_view op, std::string_view sql, const char* column,
                                               std::uint64_t leaf_index) {
    reset_stats();
    if (leaf_index > kMaxI64) return fail(MerkleStoreError::storage("index exceeds i64 range"));
    auto session = checkout();
    if (!session) return fail(std::move(session.error()));
    auto bytes = session->one(
        op, sql,
        [column](const pg::PgRow& row) -> MResult<pg::Bytes> {
          auto b = row.bytes(column);
          if (!b) return fail(storage(fmt::fill("decode {}", column), b.error()));
          return std::move(*b);
        },
        tenant_id_, static_cast<std::int64_t>(leaf_index));
    if (!bytes) return fail(std::move(bytes.error()));
    count(*bytes ? 1 : 0);
    return bytes;
  }

  MResult<void> set_state(Session& s, std::uint64_t covered, const FrontierStack& stack) {
    auto r = s.exec("update covered size", kSetState, tenant_id_, static_cast<std::int64_t>(covered),
                    pg::bytea(stack_blob(stack)));
    count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  MResult<void> lock_tenant(Session& s, std::string_view context) {
    auto r = s.exec(context, kTenantLock, tenant_id_);
    count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  MResult<AppendOutcome> append_leaf(AuditLeaf leaf) override {
    reset_stats();
    std::vector<AuditLeaf> leaves;
    leaves.push_back(std::move(leaf));
    auto rows = leaf_rows(leaves);
    if (!rows) return fail(std::move(rows.error()));
    auto session = checkout();
    if (!session) return fail(std::move(session.error()));
    auto done = append_on(*session, std::move(*rows), nullptr, true, nullptr);
    if (!done) return fail(std::move(*done.error().error));
    return done->outcome;
  }

  // The append in two round trips: the locked state, then the leaves' writes (with the head `sign`
  // makes, when given one). With `own_tx` the first flight opens the store's own transaction and
  // the second commits it; without, both run inside the caller's transaction, which a failure
  // leaves for the caller to roll back. The head is signed between the two flights, while the
  // tenant's state row is locked.
  Result<Appended, AppendFailure> append_on(Session& s, std::vector<LeafRow> rows, const HeadSigner* sign,
                                            bool own_tx, const LeadingLeaves* leading) {
    using Step = LeafAndHeadError::Step;
    auto leaf_failed = [](MerkleStoreError e) { return fail(AppendFailure::of_leaf(std::move(e))); };
    const pg::PgParam tenant[] = {pg::text(tenant_id_)};
    std::vector<pg::PgPipelineStatement> opening;
    if (own_tx) opening.push_back({kBegin, {}});
    const std::size_t state_step = opening.size();
    opening.push_back({kLockedState, tenant});
    if (leading) opening.push_back({kReach, tenant});
    auto opened = s.pipeline(opening, [&](std::size_t failed, const PgError&) -> std::string_view {
      if (failed < state_step) return "begin tx";
      return failed == state_step ? "count leaves" : "log reach";
    });
    count(0);
    if (!opened) return leaf_failed(std::move(opened.error()));
    // A return before the last flight's COMMIT leaves the store's own transaction open: the pool
    // rolls it back when the session gives the client back.
    if (leading) {
      const pg::PgRows& reach_rows = (*opened)[state_step + 1];
      if (reach_rows.size() != 1) return leaf_failed(storage("log reach", PgError::row_count()));
      auto r = decode_reach(reach_rows[0]);
      if (!r) return leaf_failed(std::move(r.error()));
      auto more = (*leading)(*r);
      if (!more) return fail(AppendFailure{Step::Append, std::nullopt, std::move(more.error())});
      auto more_rows = leaf_rows(*more);
      if (!more_rows) return leaf_failed(std::move(more_rows.error()));
      more_rows->insert(more_rows->end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
      rows = std::move(*more_rows);
    }
    // No state row yet (the tenant's first append): its advisory lock, then the row or the leaf count.
    const pg::PgRows& state_rows = (*opened)[state_step];
    auto st = state_rows.size() == 1 ? decode_locked_state(state_rows[0], "decode count")
                                     : locked_state(s, "count leaves", "decode count");
    if (!st) return leaf_failed(std::move(st.error()));
    const std::uint64_t n = st->size;
    if (n > kMaxI64 - rows.size()) return leaf_failed(MerkleStoreError::storage("tree_size exceeds i64 range"));
    PgNodeIo io{*this, s};
    auto stack = frontier_for(io, *st);
    if (!stack) return leaf_failed(std::move(stack.error()));

    // Each leaf's writes: the leaf, the nodes it completes (levels 1, 2, ... in turn, in one
    // parameter) and the state after it.
    struct LeafWrites {
      std::vector<std::uint8_t> nodes;
      std::vector<std::uint8_t> frontier;
      std::vector<pg::PgParam> params;
    };
    std::vector<LeafWrites> writes(rows.size());
    std::uint64_t index = n;
    for (std::size_t i = 0; i < rows.size(); ++i, ++index) {
      const LeafRow& row = rows[i];
      LeafWrites& w = writes[i];
      std::int32_t levels = 0;
      auto pushed = stack->push_leaf(index, row.hash, [&](const FrontierStack::Entry& e) -> MResult<void> {
        w.nodes.insert(w.nodes.end(), e.hash.begin(), e.hash.end());
        ++levels;
        return {};
      });
      if (!pushed) return leaf_failed(std::move(pushed.error()));
      w.frontier = stack_blob(*stack);
      w.params = {pg::text(tenant_id_),     pg::int8(static_cast<std::int64_t>(index)),
                  pg::int8(row.chain_event_id), pg::bytea(row.hash),
                  pg::bytea(crypto::as_bytes(row.canonical)), pg::bytea(row.serialized),
                  pg::bytea(w.nodes),       pg::int4(levels),
                  pg::bytea(w.frontier)};
    }
    Appended done{AppendOutcome{index - 1, index, stack->root()}, std::nullopt};

    std::vector<pg::PgPipelineStatement> closing;
    closing.reserve(rows.size() + 2);
    for (const LeafWrites& w : writes) closing.push_back({kAppendWrites, w.params});
    std::string signature, witnesses, signer;
    std::vector<pg::PgParam> head_row;
    if (sign) {
      auto head = (*sign)(done.outcome);
      if (!head) return fail(AppendFailure{Step::Sign, std::nullopt, std::move(head.error())});
      done.head = std::move(*head);
      const SignedTreeHead& h = *done.head;
      signature = verify::hybrid_signature_serialize(h.signature);
      witnesses = verify::serialize_witness_signatures(h.witness_signatures);
      signer = signer_key_id(h);
      const pg::Timestamp signed_at{std::chrono::microseconds(h.timestamp.micros())};
      head_row = {pg::text(tenant_id_), pg::int8(static_cast<std::int64_t>(h.tree_size)), pg::bytea(h.root_hash),
                  pg::timestamptz(signed_at), pg::text(signer), pg::bytea(crypto::as_bytes(signature)),
                  pg::jsonb(witnesses)};
      closing.push_back({kInsertSth, head_row});
    }
    if (own_tx) closing.push_back({kCommit, {}});
    const std::size_t leaf_steps = rows.size();
    const bool with_head = sign != nullptr;
    std::size_t failed_step = 0;
    auto flight = s.pipeline(closing, [&](std::size_t failed, const PgError&) -> std::string_view {
      failed_step = failed;
      if (failed < leaf_steps) return "insert leaf";
      return with_head && failed == leaf_steps ? "insert sth" : "commit";
    });
    count(0);
    if (flight) return done;
    if (with_head && failed_step == leaf_steps)
      return fail(AppendFailure{Step::StoreHead, std::move(flight.error()), {}});
    return leaf_failed(std::move(flight.error()));
  }

  // A row of kReach: the log's reach, as two probes of the tenant's keys read it.
  MResult<LogReach> decode_reach(const pg::PgRow& row) {
    count(1);
    auto m = row.opt_i64("m");
    if (!m) return fail(storage("decode log reach", m.error()));
    auto e = row.opt_i64("e");
    if (!e) return fail(storage("decode log reach", e.error()));
    return LogReach{*m ? stored_size(**m) + 1 : 0, e->value_or(0)};
  }
  MResult<std::optional<AuditLeaf>> get_leaf(std::uint64_t leaf_index) override {
    auto bytes = leaf_bytes("select leaf", kGetLeaf, "leaf_serialized", leaf_index);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) return std::optional<AuditLeaf>{};
    const pg::Bytes& b = **bytes;
    auto leaf = read_audit_leaf(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!leaf) return fail(storage("deserialize leaf", leaf.error().message()));
    return std::optional<AuditLeaf>(std::move(*leaf));
  }

  MResult<std::optional<Hash32>> leaf_hash_at(std::uint64_t leaf_index) override {
    auto bytes = leaf_bytes("select leaf_hash", kLeafHash, "leaf_hash", leaf_index);
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) return std::optional<Hash32>{};
    auto h = hash32(**bytes, "leaf_hash");
    if (!h) return fail(std::move(h.error()));
    return std::optional<Hash32>(*h);
  }

  MResult<std::uint64_t> tree_size() override {
    reset_stats();
    auto session = checkout();
    if (!session) return fail(std::move(session.error()));
    auto max = session->required(
        "tree_size", kMaxIndex,
        [](const pg::PgRow& row) -> MResult<std::optional<std::int64_t>> {
          auto m = row.opt_i64("m");
          if (!m) return fail(storage("decode tree_size", m.error()));
          return *m;
        },
        tenant_id_);
    count(1);
    if (!max) return fail(std::move(max.error()));
    return *max ? stored_size(**max) + 1 : 0;
  }

  MResult<std::optional<SignedTreeHead>> latest_sth() override {
    reset_stats();
    struct Row {
      std::int64_t tree_size;
      pg::Bytes root;
      pg::Timestamp signed_at;
      pg::Bytes signature;
      std::string witnesses;
    };
    auto session = checkout();
    if (!session) return fail(std::move(session.error()));
    auto row = session->one(
        "latest_sth select", kLatestSth,
        [](const pg::PgRow& r) -> MResult<Row> {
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
          return Row{*size, std::move(*root), *signed_at, std::move(*signature), std::move(witnesses->text)};
        },
        tenant_id_);
    if (!row) return fail(std::move(row.error()));
    count(*row ? 1 : 0);
    if (!*row) return std::optional<SignedTreeHead>{};
    const Row& r = **row;
    auto sig = verify::hybrid_signature_deserialize(
        std::string_view(reinterpret_cast<const char*>(r.signature.data()), r.signature.size()));
    if (!sig) return fail(MerkleStoreError::storage("sth signature deserialize: " + sig.error().message()));
    auto witnesses = verify::deserialize_witness_signatures(r.witnesses);
    if (!witnesses) return fail(storage("decode witness vec", witnesses.error().message()));
    auto root = hash32(r.root, "root_hash");
    if (!root) return fail(std::move(root.error()));
    SignedTreeHead head;
    head.log_id = log_id_for(tenant_id_);
    head.tree_size = stored_size(r.tree_size);
    head.root_hash = *root;
    head.timestamp = json::Timestamp::from_sys_micros(r.signed_at);
    head.signature = std::move(*sig);
    head.witness_signatures = std::move(*witnesses);
    return std::optional<SignedTreeHead>(std::move(head));
  }

  MResult<void> insert_sth(const SignedTreeHead& head) override {
    reset_stats();
    if (head.tree_size > kMaxI64) return fail(MerkleStoreError::storage("tree_size exceeds i64 range"));
    const std::string signature = verify::hybrid_signature_serialize(head.signature);
    const std::string witnesses = verify::serialize_witness_signatures(head.witness_signatures);
    const std::string signer = signer_key_id(head);
    const pg::Timestamp signed_at{std::chrono::microseconds(head.timestamp.micros())};
    auto session = checkout();
    if (!session) return fail(std::move(session.error()));
    auto r = session->exec("insert sth", kInsertSth, tenant_id_, static_cast<std::int64_t>(head.tree_size),
                           pg::bytea(head.root_hash), pg::timestamptz(signed_at), signer,
                           pg::bytea(crypto::as_bytes(signature)), pg::jsonb(witnesses));
    count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  MResult<std::vector<Hash32>> all_leaf_hashes() override {
    reset_stats();
    auto session = checkout();
    if (!session) return fail(std::move(session.error()));
    auto out = session->all(
        "all_leaf_hashes", kAllLeafHashes,
        [](const pg::PgRow& row) -> MResult<Hash32> {
          auto bytes = row.bytes("leaf_hash");
          if (!bytes) return fail(storage("decode leaf_hash", bytes.error()));
          return hash32(*bytes, "leaf_hash");
        },
        tenant_id_);
    if (!out) return fail(std::move(out.error()));
    count(out->size());
    return out;
  }


  // The node bookkeeping's reads and writes on a held session (NodeIo).
  MResult<Hash32> read_node(Session& session, unsigned level, std::uint64_t index);
  MResult<void> read_leaf_chunk(Session& session, std::uint64_t from, std::uint64_t to, std::vector<Hash32>& out);
  MResult<void> write_node(Session& session, const FrontierStack::Entry& e);

 protected:
  MResult<std::unique_ptr<NodeView>> open_view() override {
    auto session = checkout();
    if (!session) return fail(std::move(session.error()));
    auto st = read_state(*session, "read sizes");
    if (!st) return fail(std::move(st.error()));
    std::uint64_t n = st->size;
    if (st->covered < n) {
      // Leaves arrived without their nodes: catch up under the tenant's lock, then read again.
      auto caught_up = session->transaction("catch up", [&](Session& s) -> MResult<std::uint64_t> {
        count(0);  // BEGIN
        if (auto r = lock_tenant(s, "catch up"); !r) return fail(std::move(r.error()));
        auto again = locked_state(s, "catch up", "catch up", true);
        if (!again) return fail(std::move(again.error()));
        PgNodeIo io{*this, s};
        auto stack = advance_nodes(io, again->covered, again->size);
        if (!stack) return fail(std::move(stack.error()));
        if (auto r = set_state(s, again->size, *stack); !r) return fail(std::move(r.error()));
        return again->size;
      });
      if (!caught_up) return fail(std::move(caught_up.error()));
      count(0);  // COMMIT
      n = *caught_up;
    }
    return std::unique_ptr<NodeView>(std::make_unique<PgView>(*this, std::move(*session), n));
  }

 private:
  std::shared_ptr<pg::PgPool> pool_;
};

MResult<Hash32> PostgresMerkleStore::read_node(Session& session, unsigned level, std::uint64_t index) {
  constexpr std::string_view op = "read node";
  const auto read = [level](const pg::PgRow& row) -> MResult<Hash32> {
    auto bytes = row.bytes(0);
    if (!bytes) return fail(storage(level == 0 ? "decode leaf_hash" : "decode node hash", bytes.error()));
    return hash32(*bytes, level == 0 ? "leaf_hash" : "node hash");
  };
  auto hash = level == 0 ? session.one(op, kLeafHash, read, tenant_id_, static_cast<std::int64_t>(index))
                         : session.one(op, kNode, read, tenant_id_, static_cast<std::int32_t>(level),
                                       static_cast<std::int64_t>(index));
  if (!hash) return fail(std::move(hash.error()));
  count(*hash ? 1 : 0);
  if (!*hash) return fail(storage(op, fmt::fill("missing node level={} index={}", level, index)));
  return **hash;
}

MResult<void> PostgresMerkleStore::read_leaf_chunk(Session& session, std::uint64_t from, std::uint64_t to,
                                                   std::vector<Hash32>& out) {
  auto rows = session.rows("catch up", kLeafRange, tenant_id_, static_cast<std::int64_t>(from),
                           static_cast<std::int64_t>(to));
  if (!rows) return fail(std::move(rows.error()));
  count(rows->size());
  std::uint64_t expected = from;
  for (const pg::PgRow& row : *rows) {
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
  if (expected != to) return fail(storage("catch up", fmt::fill("missing leaf {}", expected)));
  return {};
}

MResult<void> PostgresMerkleStore::write_node(Session& session, const FrontierStack::Entry& e) {
  auto r = session.exec("insert node", kInsertNode, tenant_id_, static_cast<std::int32_t>(e.level),
                        static_cast<std::int64_t>(e.index), pg::bytea(e.hash));
  count(0);
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

std::unique_ptr<MerkleStore> make_merkle_store(store::pg::PostgresBackend& backend, std::string tenant_id) {
  return std::make_unique<PostgresMerkleStore>(backend.pool_handle(), std::move(tenant_id));
}

MerkleStoreError pg_log_failure(const pg::PgFailure& f) { return merkle_failure(f); }

Result<SignedTreeHead, LeafAndHeadError> append_leaves_and_head(PgLogSession& session, std::string tenant_id,
                                                                const LeadingLeaves& leading, AuditLeaf own,
                                                                const HeadSigner& sign) {
  std::vector<AuditLeaf> leaves;
  leaves.push_back(std::move(own));
  auto rows = leaf_rows(leaves);
  if (!rows) return fail(AppendFailure::of_leaf(std::move(rows.error())).leaf_and_head());
  // A store over the caller's session only: it never checks a client out itself.
  PostgresMerkleStore log(nullptr, std::move(tenant_id));
  auto done = log.append_on(session, std::move(*rows), &sign, false, &leading);
  if (!done) return fail(done.error().leaf_and_head());
  return std::move(*done->head);
}

}  // namespace quarn::audit::merkle
