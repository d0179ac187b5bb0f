// The delivery-attestation operations: every check and decision, then one dialect step (steps.hpp).
#include "quarnnode/delivery/store.hpp"

#include <algorithm>

#include "ingest/verify/verify_at_ingest.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/directory.hpp"
#include "quarnnode/delivery/steps.hpp"
#include "quarnnode/signed_record.hpp"
#include "store/common/session.hpp"
#include "store/common/time.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode::delivery {
namespace {

template <class F>
auto dispatch(const engine::BackendDispatch& b, F&& step) {
  if (b.kind == engine::BackendKind::Sqlite) return step(*b.sqlite);
  return step(*b.postgres);
}

// A stored row as a record. The checks run in one order on both backends: the hash's length, the
// transport's word, then (SQLite's text) the instant.
Result<DeliveryAttestation, NodeStoreError> record_from_row(StoredDelivery&& row) {
  if (row.hash.size() != 32) return fail(NodeStoreError::backend("stored canonical_hash not 32 bytes"));
  auto transport = parse_delivery_transport(row.transport_id);
  if (!transport) return fail(NodeStoreError::backend(fmt::concat("unknown transport_id from DB: ", row.transport_id)));
  DeliveryAttestation a;
  if (auto* text = std::get_if<std::string>(&row.received_at)) {
    auto at = parse_db_datetime(*text);
    if (!at) return fail(NodeStoreError::backend(std::move(at.error())));
    a.received_at = json::Timestamp::from_sys_micros(*at);
  } else {
    a.received_at = std::get<json::Timestamp>(row.received_at);
  }
  a.announcement_id = std::move(row.announcement_id);
  a.announcement_canonical_hash_base64 = crypto::base64_encode(row.hash);
  a.peer_key_id = std::move(row.peer_key_id);
  a.peer_pubkey_ed25519_base64 = std::move(row.peer_pubkey_ed25519_base64);
  a.transport_id = *transport;
  a.signature_classical_base64 = crypto::base64_encode(row.signature_classical);
  if (row.signature_pqc) a.signature_pqc_base64 = crypto::base64_encode(*row.signature_pqc);
  return a;
}

}  // namespace

Result<void, NodeStoreError> put_delivery_attestation(const engine::BackendDispatch& b, const DeliveryAttestation& a) {
  DeliveryRow row;
  row.attestation = &a;
  auto hash = decode_announcement_hash(a.announcement_canonical_hash_base64);
  if (!hash) return fail(std::move(hash.error()));
  row.hash = std::move(*hash);
  auto classical = decode_classical_signature(a.signature_classical_base64);
  if (!classical) return fail(std::move(classical.error()));
  row.signature_classical = std::move(*classical);
  if (a.signature_pqc_base64) {
    // Its length is left to verification, which wants the ML-DSA-65 size.
    auto pqc = crypto::base64_decode(*a.signature_pqc_base64);
    if (!pqc) return fail(NodeStoreError::invalid_argument(fmt::concat("signature_pqc_base64: ", pqc.error().message)));
    row.signature_pqc = std::move(*pqc);
  }
  auto id = parse_node_id(a.announcement_id);
  if (!id) return fail(std::move(id.error()));
  row.announcement_id = *id;
  row.announcement_id_text = util::uuid_text(*id);
  // PostgreSQL text cannot hold U+0000: refused on both backends before any storage work.
  if (auto ok = refuse_nul("peer_key_id", a.peer_key_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("peer_pubkey_ed25519_base64", a.peer_pubkey_ed25519_base64); !ok) {
    return fail(std::move(ok.error()));
  }

  auto message = signed_bytes(a);
  if (!message) return fail(std::move(message.error()));
  std::optional<std::string_view> pqc_text;
  if (a.signature_pqc_base64) pqc_text = *a.signature_pqc_base64;
  auto verified = verify::verify_hybrid_via_directory(ingest::current_key_lookup(b), crypto::as_bytes(*message),
                                                      a.peer_key_id, a.signature_classical_base64, pqc_text,
                                                      verify::PolicyEd25519Fallback{}, std::nullopt,
                                                      store::now_utc_precise());
  if (!verified) {
    return fail(NodeStoreError::signature(fmt::concat("delivery_attestation verify: ", verified.error().display())));
  }

  row.received_at = a.received_at.truncated_to_micros();
  row.row_hash = row_hash(a);
  return dispatch(b, [&](auto& backend) { return insert_delivery(backend, row); });
}

Result<std::string, NodeStoreError> list_delivery_attestations(const engine::BackendDispatch& b,
                                                               std::string_view announcement_id) {
  auto id = parse_node_id(announcement_id);
  if (!id) return fail(std::move(id.error()));
  auto rows = dispatch(b, [&](auto& backend) { return select_deliveries(backend, *id); });
  if (!rows) return fail(std::move(rows.error()));
  std::vector<DeliveryAttestation> records;
  records.reserve(rows->size());
  for (auto& row : *rows) {
    auto a = record_from_row(std::move(row));
    if (!a) return fail(std::move(a.error()));
    records.push_back(std::move(*a));
  }
  return write_delivery_attestations_json(records);
}

Result<std::uint64_t, NodeStoreError> count_delivery_attestations(const engine::BackendDispatch& b,
                                                                  std::string_view announcement_id) {
  auto id = parse_node_id(announcement_id);
  if (!id) return fail(std::move(id.error()));
  auto n = dispatch(b, [&](auto& backend) { return count_deliveries(backend, *id); });
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

}  // namespace quarn::quarnnode::delivery
