// The backend-independent half of the fountain store: the checks before storage work, one
// Store<Dialect> member run through engine::with_dialect, and the operations made of several units
// of work (evictions, descent).
#include "fountain/store.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "fountain/dialect.hpp"
#include "fountain/verify.hpp"
#include "quarn/verify/wholeness_witness.hpp"
#include "store/common/session.hpp"
#include "util/fmt.hpp"

namespace quarn::fountain {
namespace {

// The stored columns are signed 64-bit while the records hold unsigned 64-bit values, and the
// binders cast one to the other. A value of 2^63 would be cast to a negative number, so anything
// above this bound is refused before the write.
constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The checks and encodings shared by both admissions, before any storage work.
Result<bodies::ContentWrite, StoreError> prepare_write(const FountainManifestV1& manifest,
                                                       const std::vector<FountainSymbolV1>& symbols,
                                                       const std::vector<std::string>& computed) {
  // The admission time is taken here, once per write. The last two members stand for "no
  // aggregation": put_aggregated_tier overwrites both, put_fountain_content leaves them as they
  // are. The initialisers are positional, so their order must follow the members of ContentWrite.
  return bodies::ContentWrite{manifest,
                              symbols,
                              computed,
                              symbol_hashes_json(manifest.symbol_hashes),
                              envelope_json(manifest.envelope),
                              stored_time_text(store::now_utc()),
                              nullptr,
                              0};
}

// Each target's manifest read and, when it has one, the delete of its symbols beyond the tier's keep
// count (all of them without a tier), in order; the first failure ends the run.
Result<std::uint64_t, StoreError> evict(const engine::BackendDispatch& b, std::span<const bodies::EvictionTarget> targets,
                                        std::optional<FountainTier> tier) {
  // D is deduced from the tag argument and picks the Store instantiation that matches the backend
  // passed beside it. On SQLite the run goes in stretches of 128, so 300 targets make 128, 128 and
  // 44; each stretch deletes in its own transaction, and a failure in the last one does not bring
  // back what the first two removed.
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::evict_contents(backend, targets, tier);
  });
}

}  // namespace

Result<void, StoreError> put_fountain_content(const engine::BackendDispatch& b, const FountainManifestV1& manifest,
                                              const std::vector<FountainSymbolV1>& symbols) {
  // Verification runs before any storage call, so a refused admission writes nothing. Its result
  // travels on to the write as the computed list.
  auto computed = verify_fountain_admission(manifest, symbols);
  if (!computed) return fail(StoreError::fountain_admission(std::move(computed.error())));
  // Only this manifest number needs a range check: the others are at most 32 bits wide and always
  // fit a signed 64-bit column.
  if (manifest.original_content_length > kMaxI64) {
    return fail(StoreError::backend("original_content_length exceeds i64"));
  }
  auto w = prepare_write(manifest, symbols, *computed);
  if (!w) return fail(std::move(w.error()));
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::write_content(backend, *w); });
}

Result<void, StoreError> put_aggregated_tier(const engine::BackendDispatch& b, const FountainManifestV1& manifest,
                                             const std::vector<FountainSymbolV1>& symbols,
                                             const AggregationMetaV1& meta, std::int64_t aggregated_at_unix_ms) {
  auto computed = verify_fountain_admission(manifest, symbols);
  if (!computed) return fail(StoreError::fountain_admission(std::move(computed.error())));
  // The sense is reversed from the check above: a value here is the refusal, and an empty result
  // means the meta passed.
  if (auto refused = verify_aggregation_meta(meta, manifest)) {
    return fail(StoreError::aggregation_meta(std::move(*refused)));
  }
  if (manifest.original_content_length > kMaxI64) {
    return fail(StoreError::backend("original_content_length exceeds i64"));
  }
  // The level and the fan-in are unsigned 64-bit too and go into signed columns of the aggregation
  // row, so they get the same bound as the content length.
  if (meta.aggregation_level > kMaxI64) return fail(StoreError::backend("aggregation_level exceeds i64"));
  if (meta.fan_in > kMaxI64) return fail(StoreError::backend("fan_in exceeds i64"));
  auto w = prepare_write(manifest, symbols, *computed);
  if (!w) return fail(std::move(w.error()));
  // This stores the address of the caller's object, not a copy. It stays valid because the write
  // finishes before this function returns.
  w->aggregation = &meta;
  w->aggregated_at_unix_ms = aggregated_at_unix_ms;
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) { return Store<D>::write_aggregated(backend, *w); });
}

Result<std::optional<FountainManifestV1>, StoreError> read_content_manifest(const engine::BackendDispatch& b,
                                                                            std::string_view content_id,
                                                                            std::string_view corpus_kind) {
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::read_manifest(backend, content_id, corpus_kind);
  });
}

Result<std::optional<FountainContentRead>, StoreError> get_fountain_content(const engine::BackendDispatch& b,
                                                                            std::string_view content_id,
                                                                            std::string_view corpus_kind) {
  auto stored = engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::read_content(backend, content_id, corpus_kind);
  });
  if (!stored) return fail(std::move(stored.error()));
  // A missing manifest is a successful, empty answer, so callers must tell it apart from both an
  // error and a content whose symbols are all gone.
  if (!*stored) return std::optional<FountainContentRead>{};
  // The full, partial or envelope-only answer is built after the storage call has returned, from
  // rows moved out of it. This step can fail on its own.
  auto read = build_fountain_read(std::move((*stored)->manifest), std::move((*stored)->symbols));
  if (!read) return fail(std::move(read.error()));
  return std::optional<FountainContentRead>(std::move(*read));
}

// Symbols are counted by content id alone, so two manifests sharing an id under different corpus
// kinds report the same held count.
Result<std::vector<FountainHeldMeta>, StoreError> list_held_fountain_content(const engine::BackendDispatch& b,
                                                                            std::string_view publisher_key_id) {
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::list_held(backend, publisher_key_id);
  });
}

Result<std::uint64_t, StoreError> evict_fountain_content_to_tier(const engine::BackendDispatch& b,
                                                                 std::string_view content_id,
                                                                 std::string_view corpus_kind, FountainTier tier) {
  const bodies::EvictionTarget target{content_id, corpus_kind};
  return evict(b, std::span(&target, 1), tier);
}

Result<std::uint64_t, StoreError> evict_fountain_content_hard_delete(const engine::BackendDispatch& b,
                                                                     std::string_view content_id,
                                                                     std::string_view corpus_kind) {
  const bodies::EvictionTarget target{content_id, corpus_kind};
  // No tier means every symbol goes. The manifest row stays, as the delete touches only the
  // symbols table.
  return evict(b, std::span(&target, 1), std::nullopt);
}

Result<std::optional<AggregationRecordV1>, StoreError> get_aggregation(const engine::BackendDispatch& b,
                                                                       std::string_view aggregate_content_id) {
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::read_aggregation(backend, aggregate_content_id);
  });
}

Result<std::vector<AggregationRecordV1>, StoreError> list_aggregations_at_level(const engine::BackendDispatch& b,
                                                                                std::int64_t level,
                                                                                std::int64_t limit) {
  // SQLite reads a negative LIMIT as no limit at all, so -1 passed through would return the whole
  // level. Clamped to 0, it returns no rows.
  const std::int64_t rows = limit > 0 ? limit : 0;
  return engine::with_dialect(b, [&]<class D>(D, auto& backend) {
    return Store<D>::list_aggregations(backend, level, rows);
  });
}

Result<std::uint64_t, StoreError> evict_aggregated_tier(const engine::BackendDispatch& b,
                                                        std::string_view aggregate_content_id, std::uint32_t tier) {
  auto record = get_aggregation(b, aggregate_content_id);
  if (!record) return fail(std::move(record.error()));
  // An unknown id or another level counts as nothing to evict, not as an error: a record at level
  // 2 asked for with tier 3 returns 0.
  if (!*record || (*record)->aggregation_level != std::uint64_t{tier}) return std::uint64_t{0};
  // The aggregate's manifest is looked up under a prefixed kind: a source kind of "notes" becomes
  // "aggregate:notes". The string is a named local because the eviction target only views it.
  const std::string composite_kind = "aggregate:" + (*record)->source_corpus_kind;
  return evict_fountain_content_hard_delete(b, aggregate_content_id, composite_kind);
}

// The match is exact and case-sensitive, so "Active" yields no value.
std::optional<DescentConsent> parse_consent(std::string_view word) {
  if (word == "active") return DescentConsent::Active;
  if (word == "withdrawn") return DescentConsent::Withdrawn;
  if (word == "unknown") return DescentConsent::Unknown;
  return std::nullopt;
}

// The source list is checked against the recorded commitment before the action is chosen, so a
// wrong list fails even when nothing would be evicted. Unlike evict_aggregated_tier, a missing
// record is an error here.
Result<std::uint64_t, StoreError> descend_aggregated_sources(
    const engine::BackendDispatch& b, std::string_view aggregate_content_id,
    const std::vector<std::pair<std::string, std::string>>& sources, DescentConsent consent,
    bool under_capacity_pressure, std::optional<FountainTier> target_tier) {
  auto record = get_aggregation(b, aggregate_content_id);
  if (!record) return fail(std::move(record.error()));
  if (!*record) {
    return fail(StoreError::backend(fmt::concat("descend: no aggregation record for ", aggregate_content_id)));
  }
  auto commitment = decode_member_commitment((*record)->member_commitment);
  if (!commitment) return fail(StoreError::aggregation_meta(std::move(commitment.error())));

  std::vector<std::string> ids;
  ids.reserve(sources.size());
  for (const auto& [content_id, corpus_kind] : sources) ids.push_back(content_id);
  // wholeness_merkle_root sorts its copy bytewise; the sorted ids are also the eviction order.
  std::sort(ids.begin(), ids.end());
  // Only the set of ids passed in matters, not the order in which the caller listed them. One id
  // missing or added changes the root and refuses the whole descent before any delete.
  if (verify::wholeness_merkle_root(ids) != *commitment) {
    return fail(StoreError::aggregation_meta(errors::AggregationMetaError::member_commitment()));
  }

  enum class Action { Keep, TierShed, HardDelete };
  Action action = Action::Keep;
  // Withdrawal wins over everything else: it deletes without capacity pressure and ignores the
  // target tier. Active and unknown consent behave alike: with pressure and T3 they shed, while
  // with no pressure, no tier or Full they keep.
  if (consent == DescentConsent::Withdrawn) {
    action = Action::HardDelete;
  } else if (under_capacity_pressure && target_tier && *target_tier != FountainTier::Full) {
    action = Action::TierShed;
  }
  if (action == Action::Keep) return std::uint64_t{0};

  // A content id named twice keeps the corpus kind of its last pair.
  std::map<std::string_view, std::string_view> kind_of;
  for (const auto& [content_id, corpus_kind] : sources) kind_of[content_id] = corpus_kind;

  std::vector<bodies::EvictionTarget> targets;
  targets.reserve(ids.size());
  // Targets hold views into ids and sources, so neither may change until evict returns. Each id
  // comes from sources, so the map lookup always finds its kind. A repeated id gives repeated
  // targets: (a, x) and (a, y) become (a, y) twice.
  for (const std::string& id : ids) targets.push_back({id, kind_of[id]});
  // A tier given along with withdrawn consent is dropped here, which turns the run into a full
  // delete. For shedding, target_tier is known to be set, since the choice above required it.
  return evict(b, targets, action == Action::TierShed ? target_tier : std::nullopt);
}

}  // namespace quarn::fountain
