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
#include "json/writer.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode::delivery {
namespace {

template <class F>
auto dispatch(const engine::BackendDispatch& b, F&& step) {
  if (b.kind == engine::BackendKind::Sqlite) return step(*b.sqlite);
  return step(*b.postgres);
}

// A member: its head (the separator before any but the object's first, the name and the colon),
// then its value.
template <std::size_t N>
void text_member(json::TextBuffer& out, const char (&head)[N], std::string_view value) {
  out.put_literal(head);
  json::write_string(out, value);
}

template <std::size_t N>
void base64_member(json::TextBuffer& out, const char (&head)[N], crypto::ByteView value) {
  out.put_literal(head);
  out.reserve_more(crypto::base64_length(value.size()) + 2);
  char* p = out.cursor();
  *p++ = '"';
  p = crypto::put_base64(p, value);
  *p++ = '"';
  out.commit(p);
}

// Appends a stored row as its record's JSON object (members in declared order, the post-quantum
// signature only when present), written straight from the row. The checks run in one order on
// both backends: the hash's length, the transport's word, then (SQLite's text) the instant.
Result<void, NodeStoreError> append_element(json::TextBuffer& out, std::string& scratch, const StoredDeliveryView& row) {
  if (row.hash.size() != 32) return fail(NodeStoreError::backend("stored canonical_hash not 32 bytes"));
  const auto transport = parse_delivery_transport(row.transport_id);
  if (!transport) return fail(NodeStoreError::backend(fmt::concat("unknown transport_id from DB: ", row.transport_id)));
  // The instant's text without its final "Z": the form the put writes is copied as it stands, any
  // other text is read in full.
  std::string_view at;
  if (const auto* text = std::get_if<std::string_view>(&row.received_at); text && is_sqlite_time_form(*text)) {
    at = text->substr(0, sqlite_time_form_rfc3339_z_prefix(*text));
  } else {
    json::Timestamp instant;
    if (text) {
      auto parsed = parse_db_datetime(*text);
      if (!parsed) return fail(NodeStoreError::backend(std::move(parsed.error())));
      instant = json::Timestamp::from_sys_micros(*parsed);
    } else {
      instant = std::get<json::Timestamp>(row.received_at);
    }
    scratch.clear();
    json::append_rfc3339(scratch, instant);
    at = std::string_view(scratch).substr(0, scratch.size() - 1);
  }
  if (out.size() > 1) out.put(',');
  text_member(out, "{\"announcement_id\":", row.announcement_id);
  base64_member(out, ",\"announcement_canonical_hash_base64\":", row.hash);
  text_member(out, ",\"peer_key_id\":", row.peer_key_id);
  text_member(out, ",\"peer_pubkey_ed25519_base64\":", row.peer_pubkey_ed25519_base64);
  out.put_literal(",\"received_at\":\"");
  out.put(at);
  out.put_literal("Z\"");
  text_member(out, ",\"transport_id\":", json::wire_name(*transport));
  base64_member(out, ",\"signature_classical_base64\":", row.signature_classical);
  if (row.signature_pqc) base64_member(out, ",\"signature_pqc_base64\":", *row.signature_pqc);
  out.put('}');
  return {};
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
  // Room for a few typical rows; a long list grows it by doubling.
  json::TextBuffer out(4096);
  out.put('[');
  std::string scratch;
  const DeliveryRowSink on_row = [&](const StoredDeliveryView& row) { return append_element(out, scratch, row); };
  auto scanned = dispatch(b, [&](auto& backend) { return scan_deliveries(backend, *id, on_row); });
  // One bad row fails the whole list: the text written so far is dropped.
  if (!scanned) return fail(std::move(scanned.error()));
  out.put(']');
  return out.str();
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
