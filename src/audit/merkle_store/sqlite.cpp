// The Merkle store on SQLite, through the engine's one connection. Every operation holds one
// session on the connection from its first statement to its last; the append and the node catch-up
// run in one BEGIN IMMEDIATE transaction, so no other writer comes between reading the size and
// inserting. The audit chain's appends run the same append body inside the chain's own transaction.
#include <cstring>

#include "audit/merkle_store/advance.hpp"
#include "audit/merkle_store/store.hpp"
#include "audit/time.hpp"
#include "store/common/time.hpp"
#include "store/sqlite/session.hpp"
#include "util/fmt.hpp"

namespace quarn::audit::merkle {
namespace {

using store::SqliteError;
using store::SqliteRow;

constexpr const char* kMaxIndex = "SELECT MAX(leaf_index) FROM merkle_leaves WHERE tenant_id = ?1";
constexpr const char* kState =
    "SELECT (SELECT MAX(leaf_index) FROM merkle_leaves WHERE tenant_id = ?1), "
    "(SELECT covered_size FROM merkle_tree_state WHERE tenant_id = ?1), "
    "(SELECT frontier FROM merkle_tree_state WHERE tenant_id = ?1)";
constexpr const char* kNode = "SELECT hash FROM merkle_nodes WHERE tenant_id = ?1 AND level = ?2 AND node_index = ?3";
constexpr const char* kLeafHash = "SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index = ?2";
constexpr const char* kLeafRange =
    "SELECT leaf_index, leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index >= ?2 AND leaf_index < ?3 "
    "ORDER BY leaf_index ASC";
constexpr const char* kInsertLeaf =
    "INSERT INTO merkle_leaves (tenant_id, leaf_index, chain_event_id, leaf_hash, canonical_bytes, leaf_serialized) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kInsertNode =
    "INSERT INTO merkle_nodes (tenant_id, level, node_index, hash) VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING";
constexpr const char* kSetState =
    "INSERT INTO merkle_tree_state (tenant_id, covered_size, frontier) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (tenant_id) DO UPDATE SET covered_size = excluded.covered_size, frontier = excluded.frontier";
constexpr const char* kGetLeaf = "SELECT leaf_serialized FROM merkle_leaves WHERE tenant_id = ?1 AND leaf_index = ?2";
constexpr const char* kLatestSth =
    "SELECT tree_size, root_hash, signed_at, signature_blob, witness_signatures FROM merkle_sth_log "
    "WHERE tenant_id = ?1 ORDER BY tree_size DESC LIMIT 1";
constexpr const char* kInsertSth =
    "INSERT INTO merkle_sth_log (tenant_id, tree_size, root_hash, signed_at, signer_key_id, signature_blob, "
    "witness_signatures) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (tenant_id, tree_size) DO NOTHING";
constexpr const char* kAllLeafHashes =
    "SELECT leaf_hash FROM merkle_leaves WHERE tenant_id = ?1 ORDER BY leaf_index ASC";
// Two subqueries, so that each is answered from its own key's last entry (a single SELECT with
// both aggregates would scan the tenant's leaves).
constexpr const char* kReach =
    "SELECT (SELECT MAX(leaf_index) FROM merkle_leaves WHERE tenant_id = ?1), "
    "(SELECT MAX(chain_event_id) FROM merkle_leaves WHERE tenant_id = ?1)";

MerkleStoreError storage(std::string_view context, std::string_view cause) {
  return MerkleStoreError::storage(fmt::fill("sqlite merkle store {}: {}", context, cause));
}
MerkleStoreError storage(std::string_view context, const SqliteError& e) { return storage(context, e.display()); }
MerkleStoreError merkle_failure(const store::SqliteFailure& f) { return storage(f.op, f.cause); }

using Session = store::SqliteSession<MerkleStoreError>;

class SqliteMerkleStore;

using SqliteNodeIo = NodeIo<SqliteMerkleStore, Session>;
using SqliteView = SessionView<SqliteMerkleStore, Session>;

class SqliteMerkleStore final : public MerkleStore {
 public:
  SqliteMerkleStore(std::shared_ptr<store::SqliteConnection> connection, std::string tenant_id)
      : MerkleStore(std::move(tenant_id)), connection_(std::move(connection)) {}

  using MerkleStore::count;

  // The size (highest index + 1), the leaves the nodes cover and their frontier, on a held session.
  MResult<TreeState> read_state(Session& s, std::string_view context) {
    struct Raw {
      std::optional<std::int64_t> max, covered;
      std::optional<std::vector<std::uint8_t>> frontier;
    };
    auto raw = s.required(
        context, kState,
        [](SqliteRow& r) -> Result<Raw, SqliteError> {
          auto a = r.opt_i64(0);
          if (!a) return fail(std::move(a.error()));
          auto b = r.opt_i64(1);
          if (!b) return fail(std::move(b.error()));
          auto c = r.opt_blob(2);
          if (!c) return fail(std::move(c.error()));
          return Raw{*a, *b, std::move(*c)};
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

  MResult<AppendOutcome> append_leaf(AuditLeaf leaf) override {
    reset_stats();
    std::vector<AuditLeaf> leaves;
    leaves.push_back(std::move(leaf));
    auto rows = leaf_rows(leaves);
    if (!rows) return fail(std::move(rows.error()));
    auto session = Session::lock(*connection_, "begin tx", &merkle_failure);
    if (!session) return fail(std::move(session.error()));
    count(0);  // BEGIN
    auto appended = session->transaction(
        "begin tx", "commit",
        [&](Session& s) -> MResult<AppendOutcome> {
          auto done = append_on(s, std::move(*rows), nullptr, nullptr);
          if (!done) return fail(std::move(*done.error().error));
          return done->outcome;
        },
        store::SqliteTxMode::Immediate);
    if (appended) count(0);  // COMMIT
    return appended;
  }

  // The leaves appended in order on a session inside a write transaction (the store's own or the
  // caller's): those `leading` names for the log's reach, then `rows`; then, when given a signer,
  // the head it makes over the tree they leave stored.
  Result<Appended, AppendFailure> append_on(Session& s, std::vector<LeafRow> rows, const HeadSigner* sign,
                                            const LeadingLeaves* leading) {
    using Step = LeafAndHeadError::Step;
    auto st = read_state(s, "count leaves");
    if (!st) return fail(AppendFailure::of_leaf(std::move(st.error())));
    if (leading) {
      auto r = reach(s);
      if (!r) return fail(AppendFailure::of_leaf(std::move(r.error())));
      auto more = (*leading)(*r);
      if (!more) return fail(AppendFailure{Step::Append, std::nullopt, std::move(more.error())});
      auto more_rows = leaf_rows(*more);
      if (!more_rows) return fail(AppendFailure::of_leaf(std::move(more_rows.error())));
      more_rows->insert(more_rows->end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
      rows = std::move(*more_rows);
    }
    const std::uint64_t n = st->size;
    if (n > kMaxI64 - rows.size())
      return fail(AppendFailure::of_leaf(MerkleStoreError::storage("tree_size exceeds i64 range")));
    SqliteNodeIo io{*this, s};
    auto stack = frontier_for(io, *st);
    if (!stack) return fail(AppendFailure::of_leaf(std::move(stack.error())));
    std::uint64_t index = n;
    for (const LeafRow& row : rows) {
      auto ins = s.exec("insert leaf", kInsertLeaf, tenant_id_, static_cast<std::int64_t>(index), row.chain_event_id,
                        std::span<const std::uint8_t>(row.hash), crypto::as_bytes(row.canonical), row.serialized);
      count(0);
      if (!ins) return fail(AppendFailure::of_leaf(std::move(ins.error())));
      auto pushed = stack->push_leaf(index, row.hash, [&](const FrontierStack::Entry& e) { return io.put_node(e); });
      if (!pushed) return fail(AppendFailure::of_leaf(std::move(pushed.error())));
      ++index;
    }
    if (auto r = set_state(s, index, *stack); !r) return fail(AppendFailure::of_leaf(std::move(r.error())));
    Appended done{AppendOutcome{index - 1, index, stack->root()}, std::nullopt};
    if (!sign) return done;
    auto head = (*sign)(done.outcome);
    if (!head) return fail(AppendFailure{Step::Sign, std::nullopt, std::move(head.error())});
    if (auto stored = store_head(s, *head); !stored)
      return fail(AppendFailure{Step::StoreHead, std::move(stored.error()), {}});
    done.head = std::move(*head);
    return done;
  }

  // The head's row, written on a held session.
  MResult<void> store_head(Session& s, const SignedTreeHead& head) {
    if (head.tree_size > kMaxI64) return fail(MerkleStoreError::storage("tree_size exceeds i64 range"));
    const std::string signed_at = format_sqlite_time(UtcTime(std::chrono::microseconds(head.timestamp.micros())));
    const std::string signature = verify::hybrid_signature_serialize(head.signature);
    const std::string witnesses = verify::serialize_witness_signatures(head.witness_signatures);
    const std::string signer = signer_key_id(head);
    auto r = s.exec("insert sth", kInsertSth, tenant_id_, static_cast<std::int64_t>(head.tree_size),
                    std::span<const std::uint8_t>(head.root_hash), signed_at, signer, crypto::as_bytes(signature),
                    witnesses);
    count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  // The log's reach on a held session: two probes of the tenant's keys.
  MResult<LogReach> reach(Session& s) {
    struct Raw {
      std::optional<std::int64_t> max_index, max_event;
    };
    auto raw = s.required(
        "log reach", kReach,
        [](SqliteRow& r) -> Result<Raw, SqliteError> {
          auto a = r.opt_i64(0);
          if (!a) return fail(std::move(a.error()));
          auto b = r.opt_i64(1);
          if (!b) return fail(std::move(b.error()));
          return Raw{*a, *b};
        },
        tenant_id_);
    if (!raw) return fail(std::move(raw.error()));
    return LogReach{raw->max_index ? stored_size(*raw->max_index) + 1 : 0, raw->max_event.value_or(0)};
  }

  // The one column `sql` reads of the tenant's leaf `leaf_index`, or none when there is no such leaf.
  MResult<std::optional<std::vector<std::uint8_t>>> leaf_blob(std::string_view op, std::string_view sql,
                                                              std::uint64_t leaf_index) {
    reset_stats();
    if (leaf_index > kMaxI64) return fail(MerkleStoreError::storage("index exceeds i64 range"));
    auto session = Session::lock(*connection_, op, &merkle_failure);
    if (!session) return fail(std::move(session.error()));
    auto blob = session->one(
        op, sql, [](SqliteRow& r) { return r.blob(0); }, tenant_id_, static_cast<std::int64_t>(leaf_index));
    if (!blob) return fail(std::move(blob.error()));
    count(*blob ? 1 : 0);
    return blob;
  }

  MResult<void> set_state(Session& s, std::uint64_t covered, const FrontierStack& stack) {
    auto r =
        s.exec("update covered size", kSetState, tenant_id_, static_cast<std::int64_t>(covered), stack_blob(stack));
    count(0);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  MResult<std::optional<AuditLeaf>> get_leaf(std::uint64_t leaf_index) override {
    auto blob = leaf_blob("select leaf", kGetLeaf, leaf_index);
    if (!blob) return fail(std::move(blob.error()));
    if (!*blob) return std::optional<AuditLeaf>{};
    const auto& bytes = **blob;
    auto leaf = read_audit_leaf(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!leaf) return fail(storage("deserialize leaf", leaf.error().message()));
    return std::optional<AuditLeaf>(std::move(*leaf));
  }

  MResult<std::optional<Hash32>> leaf_hash_at(std::uint64_t leaf_index) override {
    auto blob = leaf_blob("select leaf_hash", kLeafHash, leaf_index);
    if (!blob) return fail(std::move(blob.error()));
    if (!*blob) return std::optional<Hash32>{};
    auto h = hash32(**blob, "leaf_hash");
    if (!h) return fail(std::move(h.error()));
    return std::optional<Hash32>(*h);
  }

  MResult<std::uint64_t> tree_size() override {
    reset_stats();
    constexpr std::string_view op = "tree_size";
    auto session = Session::lock(*connection_, op, &merkle_failure);
    if (!session) return fail(std::move(session.error()));
    auto max = session->required(op, kMaxIndex, [](SqliteRow& r) { return r.opt_i64(0); }, tenant_id_);
    count(1);
    if (!max) return fail(std::move(max.error()));
    return *max ? stored_size(**max) + 1 : 0;
  }

  MResult<std::optional<SignedTreeHead>> latest_sth() override {
    reset_stats();
    struct Row {
      std::int64_t tree_size;
      std::vector<std::uint8_t> root;
      std::string signed_at;
      std::vector<std::uint8_t> signature;
      std::string witnesses;
    };
    const auto decode = [](SqliteRow& r) -> Result<Row, SqliteError> {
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
    // The connection is given back as soon as the row is read; the signatures are decoded after.
    auto row = [&]() -> MResult<std::optional<Row>> {
      constexpr std::string_view op = "latest_sth select";
      auto session = Session::lock(*connection_, op, &merkle_failure);
      if (!session) return fail(std::move(session.error()));
      return session->one(op, kLatestSth, decode, tenant_id_);
    }();
    if (!row) return fail(std::move(row.error()));
    count(*row ? 1 : 0);
    if (!*row) return std::optional<SignedTreeHead>{};
    Row& r = **row;
    auto signed_at = parse_db_time(r.signed_at);
    if (!signed_at) return fail(storage("parse signed_at", fmt::fill("{} (raw={})", signed_at.error(), r.signed_at)));
    auto sig = verify::hybrid_signature_deserialize(
        std::string_view(reinterpret_cast<const char*>(r.signature.data()), r.signature.size()));
    if (!sig) return fail(MerkleStoreError::storage("sth signature deserialize: " + sig.error().message()));
    auto witnesses = verify::deserialize_witness_signatures(r.witnesses);
    if (!witnesses) return fail(MerkleStoreError::storage("witness sigs deserialize: " + witnesses.error().message()));
    auto root = hash32(r.root, "root_hash");
    if (!root) return fail(std::move(root.error()));
    SignedTreeHead head;
    head.log_id = log_id_for(tenant_id_);
    head.tree_size = stored_size(r.tree_size);
    head.root_hash = *root;
    head.timestamp = *signed_at;
    head.signature = std::move(*sig);
    head.witness_signatures = std::move(*witnesses);
    return std::optional<SignedTreeHead>(std::move(head));
  }

  MResult<void> insert_sth(const SignedTreeHead& head) override {
    reset_stats();
    if (head.tree_size > kMaxI64) return fail(MerkleStoreError::storage("tree_size exceeds i64 range"));
    constexpr std::string_view op = "insert sth";
    auto session = Session::lock(*connection_, op, &merkle_failure);
    if (!session) return fail(std::move(session.error()));
    return store_head(*session, head);
  }

  MResult<std::vector<Hash32>> all_leaf_hashes() override {
    reset_stats();
    auto session = Session::lock(*connection_, "prepare all_leaf_hashes", &merkle_failure);
    if (!session) return fail(std::move(session.error()));
    auto out = session->all("row all_leaf_hashes", kAllLeafHashes,
                            [](SqliteRow& row) -> MResult<Hash32> {
                              auto blob = row.blob_view(0);
                              if (!blob) return fail(storage("row all_leaf_hashes", blob.error()));
                              return hash32(*blob, "leaf_hash");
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
    auto session = Session::lock(*connection_, "read sizes", &merkle_failure);
    if (!session) return fail(std::move(session.error()));
    auto st = read_state(*session, "read sizes");
    if (!st) return fail(std::move(st.error()));
    std::uint64_t n = st->size;
    if (st->covered < n) {
      // Leaves arrived without their nodes: catch up under the write lock, then read again.
      auto caught_up = session->transaction(
          "catch up", "catch up",
          [&](Session& s) -> MResult<std::uint64_t> {
            count(0);  // BEGIN
            auto again = read_state(s, "catch up");
            if (!again) return fail(std::move(again.error()));
            SqliteNodeIo io{*this, s};
            auto stack = advance_nodes(io, again->covered, again->size);
            if (!stack) return fail(std::move(stack.error()));
            if (auto r = set_state(s, again->size, *stack); !r) return fail(std::move(r.error()));
            return again->size;
          },
          store::SqliteTxMode::Immediate);
      if (!caught_up) return fail(std::move(caught_up.error()));
      count(0);  // COMMIT
      n = *caught_up;
    }
    return std::unique_ptr<NodeView>(std::make_unique<SqliteView>(*this, std::move(*session), n));
  }

 private:
  std::shared_ptr<store::SqliteConnection> connection_;
};

MResult<Hash32> SqliteMerkleStore::read_node(Session& session, unsigned level, std::uint64_t index) {
  constexpr std::string_view op = "read node";
  const auto read = [](SqliteRow& r) { return r.blob(0); };
  auto blob = level == 0 ? session.one(op, kLeafHash, read, tenant_id_, static_cast<std::int64_t>(index))
                         : session.one(op, kNode, read, tenant_id_, static_cast<std::int64_t>(level),
                                       static_cast<std::int64_t>(index));
  count(blob && *blob ? 1 : 0);
  if (!blob) return fail(std::move(blob.error()));
  if (!*blob) return fail(storage(op, fmt::fill("missing node level={} index={}", level, index)));
  return hash32(**blob, level == 0 ? "leaf_hash" : "node hash");
}

MResult<void> SqliteMerkleStore::read_leaf_chunk(Session& session, std::uint64_t from, std::uint64_t to,
                                                 std::vector<Hash32>& out) {
  std::uint64_t expected = from;
  std::optional<MerkleStoreError> bad;
  auto r = session.each(
      "catch up", kLeafRange,
      [&](SqliteRow& row) -> Result<void, SqliteError> {
        if (bad) return {};
        auto idx = row.i64(0);
        if (!idx) return fail(std::move(idx.error()));
        auto blob = row.blob_view(1);
        if (!blob) return fail(std::move(blob.error()));
        if (static_cast<std::uint64_t>(*idx) != expected) {
          bad = storage("catch up", fmt::fill("missing leaf {}", expected));
          return {};
        }
        auto h = hash32(*blob, "leaf_hash");
        if (!h) {
          bad = std::move(h.error());
          return {};
        }
        out.push_back(*h);
        ++expected;
        return {};
      },
      tenant_id_, static_cast<std::int64_t>(from), static_cast<std::int64_t>(to));
  count(out.size());
  if (!r) return fail(std::move(r.error()));
  if (bad) return fail(std::move(*bad));
  if (expected != to) return fail(storage("catch up", fmt::fill("missing leaf {}", expected)));
  return {};
}

MResult<void> SqliteMerkleStore::write_node(Session& session, const FrontierStack::Entry& e) {
  auto r = session.exec("insert node", kInsertNode, tenant_id_, static_cast<std::int64_t>(e.level),
                        static_cast<std::int64_t>(e.index), std::span<const std::uint8_t>(e.hash));
  count(0);
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace

std::unique_ptr<MerkleStore> make_merkle_store(store::SqliteBackend& backend, std::string tenant_id) {
  return std::make_unique<SqliteMerkleStore>(backend.connection(), std::move(tenant_id));
}

MerkleStoreError sqlite_log_failure(const store::SqliteFailure& f) { return merkle_failure(f); }

Result<SignedTreeHead, LeafAndHeadError> append_leaves_and_head(SqliteLogSession& session, std::string tenant_id,
                                                                const LeadingLeaves& leading, AuditLeaf own,
                                                                const HeadSigner& sign) {
  std::vector<AuditLeaf> leaves;
  leaves.push_back(std::move(own));
  auto rows = leaf_rows(leaves);
  if (!rows) return fail(AppendFailure::of_leaf(std::move(rows.error())).leaf_and_head());
  // A store over the caller's session only: it never takes the connection itself.
  SqliteMerkleStore log(nullptr, std::move(tenant_id));
  auto done = log.append_on(session, std::move(*rows), &sign, &leading);
  if (!done) return fail(done.error().leaf_and_head());
  return std::move(*done->head);
}

}  // namespace quarn::audit::merkle
