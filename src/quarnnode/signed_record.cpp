/*
 * Holds the checks a record passes before storage and the conversions between its values and their
 * text. Each check returns an empty success or a NodeStoreError that names the field or carries
 * the verifier's message, so a caller can chain them and stop at the first failure. The signature
 * check takes its message as bytes, which node_signing_bytes produces from a record's JSON object.
 */
#include "quarnnode/signed_record.hpp"

#include <charconv>

#include "quarn/crypto/bytes.hpp"
#include "store/common/columns.hpp"
#include "store/common/key_text.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "quarn/verify/canonical.hpp"
#include "quarn/verify/hybrid.hpp"
#include "util/fmt.hpp"

namespace quarn::quarnnode {

Result<void, NodeStoreError> check_node_signature(std::string_view message, const NodeHybridSignature& signature,
                                                  std::string_view signer_key) {
  if (signature.ed25519.empty()) return fail(NodeStoreError::signature("ed25519 signature missing"));
  // A view into the caller's signature, which outlives the call, so nothing is copied.
  std::optional<std::string_view> pqc;
  if (signature.ml_dsa_65) pqc = *signature.ml_dsa_65;
  auto outcome = verify::verify_hybrid(
      crypto::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), signature.ed25519,
      pqc, signer_key, std::nullopt, verify::PolicyEd25519Fallback{}, std::nullopt);
  if (!outcome) return fail(NodeStoreError::signature(outcome.error().display()));
  return {};
}

std::string node_signing_bytes(const json::Value& record) { return verify::canonicalize_envelope_for_signing(record); }

Result<void, NodeStoreError> check_storable_time(std::string_view field, const json::Timestamp& t) {
  // Only whole microseconds pass: 2000 ns leaves remainder 0, while 1500 ns leaves 500 and is
  // refused instead of being rounded.
  if (t.nanos % 1000 != 0) {
    return fail(NodeStoreError::invalid_argument(
        fmt::concat(field, " has digits below the microsecond, which storage cannot keep")));
  }
  return {};
}

Result<util::Uuid16, NodeStoreError> parse_node_id(std::string_view text) {
  auto id = util::parse_uuid(text);
  if (!id) return fail(NodeStoreError::invalid_argument(fmt::concat("id parse: ", id.error(), " (id=", text, ") \xE2\x80\x94 expected UUID")));
  return *id;
}

std::string plain_decimal(double d) {
  // Fixed notation of a double can be long: the largest has 309 digits and the smallest needs over
  // 320 decimals, so 512 bytes hold either with its sign.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc{}) return std::to_string(d);
  // to_chars writes no terminating zero, so the end comes from r.ptr.
  return std::string(buf, r.ptr);
}

std::string node_json_to_text(const json::Value& value) { return json::to_text(value); }

Result<json::Value, NodeStoreError> node_decode_json_column(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v) return fail(NodeStoreError::backend(fmt::concat("json decode: ", v.error().message(), " (raw=", raw, ")")));
  return std::move(*v);
}

Result<void, NodeStoreError> refuse_nul(std::string_view field, std::string_view text) {
  if (text_contains_nul(text)) {
    return fail(NodeStoreError::invalid_argument(fmt::concat(field, " contains U+0000")));
  }
  return {};
}

Result<void, NodeStoreError> refuse_key_text(std::string_view field, std::string_view text) {
  // The helper returns the finished message when the text is over the limit and nothing otherwise,
  // so the limit and its wording stay in one place.
  if (auto too_long = store::key_text_too_long(field, text)) {
    return fail(NodeStoreError::invalid_argument(std::move(*too_long)));
  }
  return {};
}

Result<void, NodeStoreError> refuse_key_text_in(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return {};
  return refuse_key_text(field, std::string_view(*text));
}

Result<void, NodeStoreError> refuse_nul_json(std::string_view field, const json::Value& value) {
  if (json_contains_nul(value)) return fail(NodeStoreError::invalid_argument(fmt::concat(field, " contains U+0000")));
  return {};
}

}  // namespace quarn::quarnnode
