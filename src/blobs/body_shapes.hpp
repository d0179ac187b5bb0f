// A stored blob's body as blob_body_to_json writes it (get_blob_json, serve_blob_to_peer_json),
// declared for json/describe.hpp so the method reference can say what the text holds. The writer
// works by hand, so this declaration only describes what it gives (WrittenOnly): one member named
// for the body's kind, the inline bytes in Base64, the chunk manifest with the members a chunked
// upload's manifest has. Only the shape declarations beside the methods include this header.
#pragma once

#include <type_traits>
#include <variant>

#include "blobs/body.hpp"
#include "blobs/payload_wire.hpp"
#include "json/base64_bytes.hpp"
#include "json/describe.hpp"
#include "json/record.hpp"

namespace quarn::blobs::shapes {

struct StoredBody {
  std::variant<json::Base64Bytes, ExternalRef, wire::ManifestIn> v;
};

}  // namespace quarn::blobs::shapes

template <>
struct quarn::json::Describe<quarn::blobs::shapes::StoredBody> {
  using T = quarn::blobs::shapes::StoredBody;
  static constexpr auto def = json::externally_tagged<T>(
      "StoredBlobBody", &T::v, json::newtype_variant<json::Base64Bytes>("inline", "Inline"),
      json::newtype_variant<quarn::blobs::ExternalRef>("external", "External"),
      json::newtype_variant<quarn::blobs::wire::ManifestIn>("chunk_dag", "ChunkDag"));
};
template <>
struct quarn::json::WrittenOnly<quarn::blobs::shapes::StoredBody> : std::true_type {};
