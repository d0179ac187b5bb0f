// The delivery-attestation operations: every check and decision, then one dialect step (steps.hpp).
#include "quarnnode/delivery/store.hpp"

#include <algorithm>
#include <cstring>

#include "ingest/verify/verify_at_ingest.hpp"
#include "quarn/crypto/encoding.hpp"
#include "quarn/verify/directory.hpp"
#include "quarnnode/delivery/steps.hpp"
#include "quarnnode/signed_record.hpp"
#include "store/common/session.hpp"
#include "store/common/time.hpp"
#include "json/write_to.hpp"
#include "json/writer.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode::delivery {
namespace {

template <class F>
auto dispatch(const engine::BackendDispatch& b, F&& step) {
  if (b.kind == engine::BackendKind::Sqlite) return step(*b.sqlite);
  return step(*b.postgres);
}

// A literal's bytes stored at `p`; answers the end.
template <std::size_t N>
char* put_literal(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

// Bytes as quoted Base64 stored at `p`; answers the end.
char* put_quoted_base64(char* p, crypto::ByteView value) {
  *p++ = '"';
  p = crypto::put_base64(p, value);
  *p++ = '"';
  return p;
}

// The member heads of an element, in declared order.
constexpr char kIdHead[] = "{\"announcement_id\":";
constexpr char kHashHead[] = ",\"announcement_canonical_hash_base64\":";
constexpr char kPeerHead[] = ",\"peer_key_id\":";
constexpr char kPubkeyHead[] = ",\"peer_pubkey_ed25519_base64\":";
constexpr char kAtHead[] = ",\"received_at\":\"";
constexpr char kTransportHead[] = ",\"transport_id\":\"";
constexpr char kClassicalHead[] = ",\"signature_classical_base64\":";
constexpr char kPqcHead[] = ",\"signature_pqc_base64\":";

// Stores the element of `row` at `p`, which has room for it (append_element sizes it); answers
// the end. `at` is the instant's text without its "Z".
char* write_element(char* p, bool separator, const StoredDeliveryView& row, std::string_view at,
                    std::string_view transport_text) {
  if (separator) *p++ = ',';
  p = json::write_string_to(put_literal(p, kIdHead), row.announcement_id);
  p = put_quoted_base64(put_literal(p, kHashHead), row.hash);
  p = json::write_string_to(put_literal(p, kPeerHead), row.peer_key_id);
  p = json::write_string_to(put_literal(p, kPubkeyHead), row.peer_pubkey_ed25519_base64);
  p = put_literal(p, kAtHead);
  std::memcpy(p, at.data(), at.size());
  p = put_literal(p + at.size(), "Z\"");
  // A transport's wire word holds nothing to escape.
  p = put_literal(p, kTransportHead);
  std::memcpy(p, transport_text.data(), transport_text.size());
  p += transport_text.size();
  *p++ = '"';
  p = put_quoted_base64(put_literal(p, kClassicalHead), row.signature_classical);
  if (row.signature_pqc) p = put_quoted_base64(put_literal(p, kPqcHead), *row.signature_pqc);
  *p++ = '}';
  return p;
}

// Appends a stored row as its record's JSON object (members in declared order, the post-quantum
// signature only when present), written straight from the row into room made once for the whole
// element (the result string itself, so the finished list is handed over without a copy). The
// checks run in one order on both backends: the hash's length, the transport's word, then
// (SQLite's text) the instant.
Result<void, NodeStoreError> append_element(std::string& out, std::string& scratch, const StoredDeliveryView& row) {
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
  const std::string_view transport_text = json::wire_name(*transport);
  const std::size_t pqc_room =
      row.signature_pqc ? sizeof kPqcHead + crypto::base64_length(row.signature_pqc->size()) + 2 : 0;
  const std::size_t room =
      1 + sizeof kIdHead + json::max_written_string(row.announcement_id.size()) + sizeof kHashHead +
      crypto::base64_length(32) + 2 + sizeof kPeerHead + json::max_written_string(row.peer_key_id.size()) +
      sizeof kPubkeyHead + json::max_written_string(row.peer_pubkey_ed25519_base64.size()) + sizeof kAtHead +
      at.size() + 2 + sizeof kTransportHead + transport_text.size() + 1 + sizeof kClassicalHead +
      crypto::base64_length(row.signature_classical.size()) + 2 + pqc_room + 1;
  const std::size_t used = out.size();
  // A long list grows its room fourfold: a third of the text's size copied in all, where doubling
  // copies about as much as the text.
  if (out.capacity() - used < room) out.reserve(std::max(used + room, 4 * out.capacity()));
  out.resize_and_overwrite(used + room, [&](char* base, std::size_t) {
    return static_cast<std::size_t>(write_element(base + used, used > 1, row, at, transport_text) - base);
  });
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
  std::string out;
  out.reserve(4096);
  out.push_back('[');
  std::string scratch;
  const DeliveryRowSink on_row = [&](const StoredDeliveryView& row) { return append_element(out, scratch, row); };
  auto scanned = dispatch(b, [&](auto& backend) { return scan_deliveries(backend, *id, on_row); });
  // One bad row fails the whole list: the text written so far is dropped.
  if (!scanned) return fail(std::move(scanned.error()));
  out.push_back(']');
  return out;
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
