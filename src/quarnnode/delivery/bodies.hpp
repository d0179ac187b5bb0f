// The members of delivery::Store<Dialect> (store.hpp), written once over the dialect's
// DeliverySql<Dialect> (`D` below): each makes its checks, then runs its statement. Included by
// the dialect files alone, each of which defines its DeliverySql and then instantiates the Store.
// A DeliverySql has:
//   Session, Row                   the dialect's session of NodeStoreError and its row
//   open(backend, op)              the session of the listing and the count
//   open_for_put(backend)          the put's session, whose mapper words a missing announcement
//   kSqlInsert, kSqlList, kSqlCount   the statements; kOp... the step names of their failures
//   announcement(id, id_text)      the announcement id as the statements bind it
//   time(t)                        the received instant as the INSERT binds it
//   read_row(row, id_text, view)   a listed row into `view` (views into the row), every column checked
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quarn/crypto/encoding.hpp"
#include "quarnnode/delivery/attestation.hpp"
#include "quarnnode/delivery/store.hpp"
#include "quarnnode/signed_record.hpp"
#include "store/common/session.hpp"
#include "store/common/time.hpp"
#include "json/writer.hpp"
#include "util/fmt.hpp"
#include "util/uuid.hpp"

namespace quarn::quarnnode::delivery {

// A dialect's statements, binders and row reader; specialised in its dialect file.
template <class Dialect>
struct DeliverySql;

inline constexpr std::string_view kPutOp = "put_delivery_attestation";
inline constexpr std::string_view kListOp = "list_delivery_attestations";
inline constexpr std::string_view kCountOp = "count_delivery_attestations";

// A listed row as read back, before it is checked to be a record: views into the statement's
// current row, valid only while the row is.
struct StoredDeliveryView {
  std::string_view announcement_id;
  crypto::ByteView hash;
  std::string_view peer_key_id;
  std::string_view peer_pubkey_ed25519_base64;
  std::variant<std::string_view, json::Timestamp> received_at;  // SQLite's text, or PostgreSQL's instant
  std::string_view transport_id;
  crypto::ByteView signature_classical;
  std::optional<crypto::ByteView> signature_pqc;
};

namespace bodies {

// `bytes` in standard Base64, written over `out` (its room kept from row to row).
inline void assign_base64(std::string& out, crypto::ByteView bytes) {
  out.resize(crypto::base64_length(bytes.size()));
  crypto::put_base64(out.data(), bytes);
}

// The record a listed row holds, read into `a` (whose strings keep their room from row to row).
// The checks run in one order on both backends: the hash's length, the transport's word, then
// (SQLite's text) the instant.
inline Result<void, NodeStoreError> read_record(const StoredDeliveryView& row, DeliveryAttestation& a) {
  if (row.hash.size() != 32) return fail(NodeStoreError::backend("stored canonical_hash not 32 bytes"));
  const auto transport = parse_delivery_transport(row.transport_id);
  if (!transport) return fail(NodeStoreError::backend(fmt::concat("unknown transport_id from DB: ", row.transport_id)));
  if (const auto* text = std::get_if<std::string_view>(&row.received_at)) {
    auto parsed = parse_db_datetime(*text);
    if (!parsed) return fail(NodeStoreError::backend(std::move(parsed.error())));
    a.received_at = json::Timestamp::from_sys_micros(*parsed);
  } else {
    a.received_at = std::get<json::Timestamp>(row.received_at);
  }
  a.announcement_id.assign(row.announcement_id);
  assign_base64(a.announcement_canonical_hash_base64, row.hash);
  a.peer_key_id.assign(row.peer_key_id);
  a.peer_pubkey_ed25519_base64.assign(row.peer_pubkey_ed25519_base64);
  a.transport_id = *transport;
  assign_base64(a.signature_classical_base64, row.signature_classical);
  if (row.signature_pqc) {
    if (!a.signature_pqc_base64) a.signature_pqc_base64.emplace();
    assign_base64(*a.signature_pqc_base64, *row.signature_pqc);
  } else {
    a.signature_pqc_base64.reset();
  }
  return {};
}

}  // namespace bodies

template <class Dialect>
Result<void, NodeStoreError> Store<Dialect>::put(const DeliveryAttestation& a, const verify::KeyLookup& keys) {
  using D = DeliverySql<Dialect>;
  auto hash = decode_announcement_hash(a.announcement_canonical_hash_base64);
  if (!hash) return fail(std::move(hash.error()));
  auto classical = decode_classical_signature(a.signature_classical_base64);
  if (!classical) return fail(std::move(classical.error()));
  std::optional<crypto::Bytes> pqc;
  if (a.signature_pqc_base64) {
    // Its length is left to verification, which wants the ML-DSA-65 size.
    auto decoded = crypto::base64_decode(*a.signature_pqc_base64);
    if (!decoded) {
      return fail(NodeStoreError::invalid_argument(fmt::concat("signature_pqc_base64: ", decoded.error().message)));
    }
    pqc = std::move(*decoded);
  }
  auto id = parse_node_id(a.announcement_id);
  if (!id) return fail(std::move(id.error()));
  const std::string id_text = util::uuid_text(*id);
  // PostgreSQL text cannot hold U+0000: refused on both backends before any storage work.
  if (auto ok = refuse_nul("peer_key_id", a.peer_key_id); !ok) return fail(std::move(ok.error()));
  if (auto ok = refuse_nul("peer_pubkey_ed25519_base64", a.peer_pubkey_ed25519_base64); !ok) {
    return fail(std::move(ok.error()));
  }

  auto message = signed_bytes(a);
  if (!message) return fail(std::move(message.error()));
  std::optional<std::string_view> pqc_text;
  if (a.signature_pqc_base64) pqc_text = *a.signature_pqc_base64;
  auto verified = verify::verify_hybrid_via_directory(keys, crypto::as_bytes(*message), a.peer_key_id,
                                                      a.signature_classical_base64, pqc_text,
                                                      verify::PolicyEd25519Fallback{}, std::nullopt,
                                                      store::now_utc_precise());
  if (!verified) {
    return fail(NodeStoreError::signature(fmt::concat("delivery_attestation verify: ", verified.error().display())));
  }

  const json::Timestamp received_at = a.received_at.truncated_to_micros();
  const std::string row_hash_text = row_hash(a);
  std::optional<std::span<const std::uint8_t>> pqc_bytes;
  if (pqc) pqc_bytes = std::span<const std::uint8_t>(*pqc);
  const auto at = D::time(received_at);
  auto s = D::open_for_put(b);
  if (!s) return fail(std::move(s.error()));
  auto n = s->exec(kPutOp, D::kSqlInsert, D::announcement(*id, id_text), std::span<const std::uint8_t>(*hash),
                   std::string_view(a.peer_key_id), std::string_view(a.peer_pubkey_ed25519_base64), at,
                   json::wire_name(a.transport_id), std::span<const std::uint8_t>(*classical), pqc_bytes,
                   std::string_view(row_hash_text));
  if (!n) return fail(std::move(n.error()));
  return {};
}

// Each row is decoded to its record and written by the record writer while the row is read.
template <class Dialect>
Result<std::string, NodeStoreError> Store<Dialect>::list(std::string_view announcement_id) {
  using D = DeliverySql<Dialect>;
  // Any spelling reads (parse_uuid reads the one the stores keep at once); the rows are looked up
  // by the kept spelling.
  auto parsed = parse_node_id(announcement_id);
  if (!parsed) return fail(std::move(parsed.error()));
  const util::Uuid16 id = *parsed;
  const std::string id_text = util::uuid_text(id);
  std::string out = "[";
  auto s = D::open(b, kListOp);
  if (!s) return fail(std::move(s.error()));
  StoredDeliveryView view;
  DeliveryAttestation record;
  auto scanned = s->each(
      D::kOpListRows, D::kSqlList,
      [&](auto& r) -> Result<void, NodeStoreError> {
        if (auto read = D::read_row(r, id_text, view); !read) return fail(s->failure(D::kOpListRows, read.error()));
        if (auto ok = bodies::read_record(view, record); !ok) return ok;
        if (out.size() > 1) out.push_back(',');
        json::encode_into(out, record);
        return {};
      },
      D::announcement(id, id_text));
  // One bad row fails the whole list: the text written so far is dropped.
  if (!scanned) return fail(std::move(scanned.error()));
  out.push_back(']');
  return out;
}

template <class Dialect>
Result<std::uint64_t, NodeStoreError> Store<Dialect>::count(std::string_view announcement_id) {
  using D = DeliverySql<Dialect>;
  auto id = parse_node_id(announcement_id);
  if (!id) return fail(std::move(id.error()));
  const std::string id_text = util::uuid_text(*id);
  auto s = D::open(b, kCountOp);
  if (!s) return fail(std::move(s.error()));
  auto n = s->required(kCountOp, D::kSqlCount, [](auto& r) { return r.i64(0); }, D::announcement(*id, id_text));
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
}

}  // namespace quarn::quarnnode::delivery
