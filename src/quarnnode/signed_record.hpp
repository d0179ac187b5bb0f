// What every signed record of the consensus substrate shares: the signature check over canonical
// bytes, the identifier and time rules applied before storage, and the JSON column codecs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/node.hpp"
#include "json/time.hpp"
#include "json/value.hpp"
#include "quarnnode/records/node_signature.hpp"
#include "util/result.hpp"
#include "util/uuid.hpp"

namespace quarn::quarnnode {

using errors::NodeStoreError;

// The signature check of a node record. The signer member holds the Ed25519 public key itself
// (Base64), so nothing is looked up. In order: an empty `ed25519` is "ed25519 signature missing";
// any `ml_dsa_65` is refused ("PQC signature without pubkey (or vice versa) — both required": no
// ML-DSA-65 key is known for a node signer); then Base64 and length of the signature and the key,
// and Ed25519 verification of `message`. Every failure is kind signature with the verifier's text.
Result<void, NodeStoreError> check_node_signature(std::string_view message, const NodeHybridSignature& signature,
                                                  std::string_view signer_key);

// The canonical signing bytes of a record's JSON object: the top-level "signature" and
// "signature_pqc" members removed, the rest written canonically (members sorted, ASCII only).
std::string node_signing_bytes(const json::Value& record);

// A signed time must survive storage unchanged, and both stores keep microseconds:
// invalid_argument "<field> has digits below the microsecond, which storage cannot keep".
Result<void, NodeStoreError> check_storable_time(std::string_view field, const json::Timestamp& t);

// A record identifier in any UUID spelling: invalid_argument "id parse: {} (id={}) — expected UUID".
Result<util::Uuid16, NodeStoreError> parse_node_id(std::string_view text);

// A number in plain decimal for a message: the shortest text that reads back as the same value,
// without an exponent, a whole number without a fraction (2, 1.5, -0.25).
std::string plain_decimal(double d);

// Compact JSON text, members in bytewise order, numbers as read.
std::string node_json_to_text(const json::Value& value);
// A stored JSON column read whole: backend "json decode: {e} (raw={raw})".
Result<json::Value, NodeStoreError> node_decode_json_column(std::string_view raw);

// U+0000 cannot be stored on PostgreSQL: invalid_argument "<field> contains U+0000", refused on
// both backends before any storage work.
Result<void, NodeStoreError> refuse_nul(std::string_view field, std::string_view text);
Result<void, NodeStoreError> refuse_nul_json(std::string_view field, const json::Value& value);

// The ids, names and cells a record stores in an indexed column hold at most 512 bytes, the one
// limit of key texts (store/common/key_text.hpp): invalid_argument "<field> is longer than 512
// bytes (got N)", refused on both backends before any storage work. PostgreSQL could not index a
// longer one, and SQLite would have stored it.
Result<void, NodeStoreError> refuse_key_text(std::string_view field, std::string_view text);
// An absent optional text passes.
Result<void, NodeStoreError> refuse_key_text_in(std::string_view field, const std::optional<std::string>& text);

}  // namespace quarn::quarnnode
