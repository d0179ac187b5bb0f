// The dialect steps of the delivery-attestation store (sqlite.cpp, postgres.cpp): one statement
// each, with its binding and row reading; store.cpp has made every check.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarnnode/delivery/attestation.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"
#include "util/uuid.hpp"

namespace quarn::quarnnode::delivery {

inline constexpr std::string_view kPutOp = "put_delivery_attestation";
inline constexpr std::string_view kListOp = "list_delivery_attestations";
inline constexpr std::string_view kCountOp = "count_delivery_attestations";

// A row as the INSERT binds it.
struct DeliveryRow {
  util::Uuid16 announcement_id{};
  std::string announcement_id_text;  // lower-case hyphenated
  crypto::Bytes hash;
  const DeliveryAttestation* attestation = nullptr;
  json::Timestamp received_at;  // cut to the microsecond
  crypto::Bytes signature_classical;
  std::optional<crypto::Bytes> signature_pqc;
  std::string row_hash;
};

// A row as read back, before it is checked to be a record: views into the statement's current
// row, valid only during the call that hands them over.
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

// Called once per row in listing order; its failure ends the scan and is the scan's failure.
// scan_deliveries is handed the announcement's id both as bytes and as its lower-case hyphenated
// text (util::uuid_text of the bytes).
using DeliveryRowSink = std::function<Result<void, NodeStoreError>(const StoredDeliveryView&)>;

#define QUARN_DELIVERY_DIALECT_STEPS(BackendT)                                                              \
  Result<void, NodeStoreError> insert_delivery(BackendT& b, const DeliveryRow& row);                       \
  Result<void, NodeStoreError> scan_deliveries(BackendT& b, const util::Uuid16& id, std::string_view id_text,   \
                                               const DeliveryRowSink& on_row);                               \
  Result<std::int64_t, NodeStoreError> count_deliveries(BackendT& b, const util::Uuid16& id);

QUARN_DELIVERY_DIALECT_STEPS(store::SqliteBackend)
QUARN_DELIVERY_DIALECT_STEPS(store::pg::PostgresBackend)

#undef QUARN_DELIVERY_DIALECT_STEPS

}  // namespace quarn::quarnnode::delivery
