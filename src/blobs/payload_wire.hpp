// The blob methods' JSON payloads as the strict record reader reads them (body.cpp turns them into
// the store's records), and the external reference put_blob_signing takes. Declared here so the
// method reference can describe what the payload readers accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "blobs/body.hpp"
#include "json/record.hpp"

namespace quarn::blobs::wire {

// A body as a payload carries it: {"inline": "<base64>"} or {"external": {...}}.
struct Body {
  std::variant<std::string, ExternalRef> v;
};
struct PutBlob {
  std::string sha256;
  Body body;
  std::optional<std::string> media_type;
  AttestationWire attestation;
};
struct StoreLocal {
  std::string sha256;
  Body body;
  std::optional<std::string> media_type;
};
struct ChunkRef {
  std::string sha;
  std::uint32_t size = 0;
};
struct ManifestIn {
  std::uint32_t v = 0;
  std::uint64_t total_size = 0;
  std::vector<ChunkRef> chunks;
};
struct ChunkBodyIn {
  std::string sha;
  Body body;
};
struct PutChunks {
  ManifestIn manifest;
  std::vector<ChunkBodyIn> chunks;
};

}  // namespace quarn::blobs::wire

template <>
struct quarn::json::Describe<quarn::blobs::ExternalRef> {
  using T = quarn::blobs::ExternalRef;
  static constexpr auto def = json::record<T>("ExternalRef", json::field("uri", &T::uri),
                                              json::field("size_bytes", &T::size_bytes),
                                              json::field("media_type", &T::media_type));
};
template <>
struct quarn::json::Describe<quarn::blobs::wire::Body> {
  using T = quarn::blobs::wire::Body;
  static constexpr auto def = json::externally_tagged<T>(
      "BlobBody", &T::v, json::newtype_variant<std::string>("inline", "Inline"),
      json::newtype_variant<quarn::blobs::ExternalRef>("external", "External"));
};
template <>
struct quarn::json::Describe<quarn::blobs::AttestationWire> {
  using T = quarn::blobs::AttestationWire;
  static constexpr auto def = json::record<T>(
      "PutBlobAttestationWire", json::field("attesting_key_id", &T::attesting_key_id),
      json::field("attestation_id", &T::attestation_id),
      json::field("original_content_hash_hex", &T::original_content_hash_hex),
      json::field("scrub_signature_classical", &T::scrub_signature_classical),
      json::field("scrub_signature_pqc", &T::scrub_signature_pqc), json::field("scrub_key_id", &T::scrub_key_id),
      json::field("scrub_timestamp", &T::scrub_timestamp));
};
template <>
struct quarn::json::Describe<quarn::blobs::wire::PutBlob> {
  using T = quarn::blobs::wire::PutBlob;
  static constexpr auto def =
      json::record<T>("PutBlobJsonWire", json::field("sha256", &T::sha256), json::field("body", &T::body),
                      json::field("media_type", &T::media_type), json::field("attestation", &T::attestation));
};
template <>
struct quarn::json::Describe<quarn::blobs::wire::StoreLocal> {
  using T = quarn::blobs::wire::StoreLocal;
  static constexpr auto def = json::record<T>("StoreBlobLocalJsonWire", json::field("sha256", &T::sha256),
                                              json::field("body", &T::body), json::field("media_type", &T::media_type));
};
template <>
struct quarn::json::Describe<quarn::blobs::wire::ChunkRef> {
  using T = quarn::blobs::wire::ChunkRef;
  static constexpr auto def =
      json::record<T>("ChunkRefWire", json::field("sha", &T::sha), json::field("size", &T::size));
};
template <>
struct quarn::json::Describe<quarn::blobs::wire::ManifestIn> {
  using T = quarn::blobs::wire::ManifestIn;
  static constexpr auto def = json::record<T>("ManifestWire", json::field("v", &T::v),
                                              json::field("total_size", &T::total_size),
                                              json::field("chunks", &T::chunks));
};
template <>
struct quarn::json::Describe<quarn::blobs::wire::ChunkBodyIn> {
  using T = quarn::blobs::wire::ChunkBodyIn;
  static constexpr auto def =
      json::record<T>("ChunkBodyWire", json::field("sha", &T::sha), json::field("body", &T::body));
};
template <>
struct quarn::json::Describe<quarn::blobs::wire::PutChunks> {
  using T = quarn::blobs::wire::PutChunks;
  static constexpr auto def = json::record<T>("PutBlobChunksJsonWire", json::field("manifest", &T::manifest),
                                              json::field("chunks", &T::chunks));
};
