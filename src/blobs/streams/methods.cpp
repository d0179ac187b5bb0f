// Engine methods of streams: signed tree heads, proofs over stored chunks, delivery receipts.
// A record's JSON is read before any storage work (a refusal is a ValueError naming the method and
// the reader's description); a BlobError raises its bare kind token and logs its detail.
#include <string>
#include <variant>

#include "blobs/streams/store.hpp"
#include "ffi/engine_object.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "ingest/verify/verify_at_ingest.hpp"
#include "quarn/verify/sth.hpp"
#include "store/common/session.hpp"
#include "verify/proof_shapes.hpp"

namespace quarn::ffi {
namespace {

namespace streams = blobs::streams;

// Backs the stream methods exposed to Python, turning JSON text and integers into store calls and
// the results back into JSON. In each handler the engine's backend goes to `engine::with_store`,
// which runs the lambda on a `streams::Store`; a store failure goes through `blob_error_to_pyerr`.
// Readers that may find nothing return an optional, so failure, absence and a value stay three
// separate outcomes. `stream_methods` lists the handlers with their Python names and argument
// parsers, and `blobs_streams_shapes` describes the JSON for the same names, so a renamed method
// or argument has to change in both.
PyErrRecord value_error(std::string text) { return PyErrRecord::make(PyExc::ValueError, std::move(text)); }

// The success value of `write_sth` is dropped, so a caller cannot tell a first store from a repeat
// of the same head. `producer_key_id` comes as its own argument and is passed beside the parsed
// head.
Result<std::monostate, PyErrRecord> put_stream_sth(engine::Engine& e, std::string_view sth_json,
                                                   std::string_view producer_key_id) {
  auto sth = verify::deserialize_signed_tree_head(sth_json);
  if (!sth) return fail(value_error("put_stream_sth: sth_json parse: " + sth.error().message()));
  // The lambda takes `auto&` so that one body compiles for whichever store type `with_store` hands
  // it.
  auto put = engine::with_store<streams::Store>(e.backend(), [&](auto& s) {
    // The key lookup is built on the same backend as the store, so the signature is checked
    // against keys registered beside the stream. The current time is passed in here as a separate
    // value; it does not replace the head's own signed time.
    return s.write_sth(*sth, producer_key_id, ingest::current_key_lookup(e.backend()), store::now_utc_precise());
  });
  if (!put) return fail(blob_error_to_pyerr(std::move(put.error())));
  return std::monostate{};
}

Result<std::optional<std::string>, PyErrRecord> latest_stream_sth(engine::Engine& e, std::string_view stream_id) {
  auto head = engine::with_store<streams::Store>(e.backend(), [&](auto& s) { return s.latest_sth(stream_id); });
  if (!head) return fail(blob_error_to_pyerr(std::move(head.error())));
  // Two layers are unwrapped in order: `!head` is a storage failure, `!*head` means no head was
  // found. Both tests must come before `**head`, which would otherwise read an empty result or
  // optional.
  if (!*head) return std::optional<std::string>{};
  return std::optional<std::string>(verify::serialize_signed_tree_head(**head));
}

// Leaf index and tree size have the same type, so swapping them would still compile and ask for a
// different proof. For example, with five stored chunks, index 4 with size 5 asks for the last
// chunk, while index 5 with size 5 is out of range and yields None.
Result<std::optional<std::string>, PyErrRecord> stream_inclusion_proof(engine::Engine& e, std::string_view stream_id,
                                                                       std::uint64_t leaf_index, std::uint64_t tree_size) {
  auto proof = engine::with_store<streams::Store>(e.backend(), [&](auto& s) {
    return s.stream_inclusion_proof(stream_id, leaf_index, tree_size);
  });
  if (!proof) return fail(blob_error_to_pyerr(std::move(proof.error())));
  // An unanswerable request is not an error: it leaves as an empty optional, and only `!proof`
  // above raises.
  if (!*proof) return std::optional<std::string>{};
  return std::optional<std::string>(verify::merkle_proof_to_json(**proof));
}

// The sizes go to the store in the order older tree, then newer tree. With 6 chunks stored, sizes
// 3 and 6 can be answered, while 3 and 7 give None because the seventh chunk is not there.
Result<std::optional<std::string>, PyErrRecord> stream_consistency_proof(engine::Engine& e, std::string_view stream_id,
                                                                         std::uint64_t from_size, std::uint64_t to_size) {
  auto proof = engine::with_store<streams::Store>(e.backend(), [&](auto& s) {
    return s.stream_consistency_proof(stream_id, from_size, to_size);
  });
  if (!proof) return fail(blob_error_to_pyerr(std::move(proof.error())));
  if (!*proof) return std::optional<std::string>{};
  return std::optional<std::string>(verify::consistency_proof_to_json(**proof));
}

// Unlike `put_stream_sth` this takes no key argument, because the receipt itself names its signer
// in `subscriber_key_id`. A receipt can be accepted only after a matching head has been published,
// so heads have to be stored first.
Result<std::monostate, PyErrRecord> put_delivery_receipt(engine::Engine& e, std::string_view receipt_json) {
  auto receipt = streams::delivery_receipt_from_json(receipt_json);
  if (!receipt) return fail(value_error("put_delivery_receipt: receipt_json parse: " + receipt.error().message()));
  auto put = engine::with_store<streams::Store>(e.backend(), [&](auto& s) {
    // The time passed here is this engine's clock at the call, not something the subscriber
    // signed: the signing bytes of a receipt hold no time.
    return s.write_receipt(*receipt, ingest::current_key_lookup(e.backend()), store::now_utc_precise());
  });
  if (!put) return fail(blob_error_to_pyerr(std::move(put.error())));
  return std::monostate{};
}

// The result is a plain string rather than an optional, so a stream with no receipts gives an
// empty list and not None.
Result<std::string, PyErrRecord> list_delivery_receipts_for(engine::Engine& e, std::string_view stream_id,
                                                            std::int64_t limit) {
  auto list =
      engine::with_store<streams::Store>(e.backend(), [&](auto& s) { return s.list_receipts(stream_id, limit); });
  if (!list) return fail(blob_error_to_pyerr(std::move(list.error())));
  return streams::delivery_receipts_to_json(*list);
}

}  // namespace

std::span<const MethodDef> stream_methods() {
  // The array is static because the returned span only points at it; a plain local would leave the
  // caller with a dangling span. It is built on the first call.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "put_stream_sth",
          "put_stream_sth($self, sth_json, producer_key_id)\n--\n\nStores a stream's signed tree head (log_id "
          "\"stream:<id>\") once its root is recomputed from the stream's stored chunks and the producer's hybrid "
          "signature verifies under the registered key producer_key_id. The same head again changes nothing; "
          "another root at a stored tree size is refused.",
          params(str_arg("sth_json"), key_id_arg("producer_key_id")),
          [](engine::Engine& e, std::string_view sth, std::string_view key) { return put_stream_sth(e, sth, key); }),
      engine_method<kStorageCall>(
          "latest_stream_sth",
          "latest_stream_sth($self, stream_id)\n--\n\nThe stream's signed tree head of the largest tree size as JSON "
          "text, with its timestamp exactly as signed, or None.",
          params(str_arg("stream_id")),
          [](engine::Engine& e, std::string_view id) { return latest_stream_sth(e, id); }),
      engine_method<kStorageCall>(
          "stream_inclusion_proof",
          "stream_inclusion_proof($self, stream_id, leaf_index, tree_size)\n--\n\nThe RFC 6962 inclusion proof of "
          "chunk leaf_index (in seq order) in the tree of the stream's first tree_size stored chunks, as JSON text; "
          "None when fewer chunks are stored or leaf_index is not below tree_size.",
          params(str_arg("stream_id"), int_arg<std::uint64_t>("leaf_index"), int_arg<std::uint64_t>("tree_size")),
          [](engine::Engine& e, std::string_view id, std::uint64_t i, std::uint64_t n) {
            // `i` is the leaf index and `n` the tree size, matching the order of the declared
            // parameters; the types would not catch a swap.
            return stream_inclusion_proof(e, id, i, n);
          }),
      engine_method<kStorageCall>(
          "stream_consistency_proof",
          "stream_consistency_proof($self, stream_id, from_size, to_size)\n--\n\nThe RFC 6962 consistency proof "
          "between the trees of the stream's first from_size and to_size stored chunks, as JSON text; None when fewer "
          "than to_size chunks are stored.",
          params(str_arg("stream_id"), int_arg<std::uint64_t>("from_size"), int_arg<std::uint64_t>("to_size")),
          [](engine::Engine& e, std::string_view id, std::uint64_t m, std::uint64_t n) {
            // `m` is the smaller, earlier size and `n` the later one, in the order the parameters
            // are declared.
            return stream_consistency_proof(e, id, m, n);
          }),
      engine_method<kStorageCall>(
          "put_delivery_receipt",
          "put_delivery_receipt($self, receipt_json)\n--\n\nStores a subscriber's signed delivery receipt: its hybrid "
          "signature must verify under the subscriber's registered key, then its chunk_root must be the root of a "
          "published signed tree head of the stream at a tree size of at least k, then it is stored once per "
          "(stream, subscriber, k); a repeat with the same root changes nothing, another root is refused.",
          params(str_arg("receipt_json")),
          [](engine::Engine& e, std::string_view r) { return put_delivery_receipt(e, r); }),
      engine_method<kStorageCall>(
          "list_delivery_receipts_for",
          "list_delivery_receipts_for($self, stream_id, limit)\n--\n\nUp to limit delivery receipts of the stream as "
          "a JSON array, ordered by k and then by subscriber_key_id (bytewise). A negative limit is refused.",
          params(str_arg("stream_id"), int_arg<std::int64_t>("limit")),
          [](engine::Engine& e, std::string_view id, std::int64_t limit) { return list_delivery_receipts_for(e, id, limit); }),
  };
  return k;
}

// Takes the function itself rather than its result. Since the table is a function-local static, it
// is ready whenever the function is called, whatever the order in which global objects of other
// files are initialised.
const EngineMethodTables kRegistered{"blobs.streams", "streams and delivery receipts", stream_methods};

// The JSON its methods take and give, for the method reference (ffi/json_shapes.hpp).
namespace {
// The method and argument names are plain strings that must match those in `stream_methods`. Only
// JSON arguments are described, so `producer_key_id` and the integers are absent, and the None
// that three of the readers may return is not expressed here.
void blobs_streams_shapes(MethodShapes& s) {
  s.takes<verify::SignedTreeHead>("put_stream_sth", "sth_json")
      .returns<verify::SignedTreeHead>("latest_stream_sth")
      .returns<verify::MerkleProof>("stream_inclusion_proof")
      .returns<verify::ConsistencyProof>("stream_consistency_proof")
      .takes<streams::DeliveryReceipt>("put_delivery_receipt", "receipt_json")
      .returns<std::vector<streams::DeliveryReceipt>>("list_delivery_receipts_for");
}
}  // namespace
// Uses the same "blobs.streams" name as `kRegistered`, so the two tables carry one group name.
const EngineShapeTables kShapes{"blobs.streams", blobs_streams_shapes};

}  // namespace quarn::ffi
