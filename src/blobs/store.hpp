// The blob store: content-addressed rows of federation_blobs on either backend.
//
// `Store<Dialect>` holds every operation: each member makes its checks before any storage work,
// then runs its body over the dialect's statements (bodies.hpp, instantiated in sqlite.cpp and
// postgres.cpp). Callers run a member on the engine's backend through
// engine::with_store<blobs::Store>.
//
// Reads that find a row count an access of it (access_count + 1, last_accessed_at now): on PostgreSQL
// in the same statement as the lookup, on SQLite as a short write of its own right after the read,
// so that a read never fails because another process read (and counted) meanwhile. The eviction
// sweep ranks blobs by those two columns.
//
// Writes are write-once per address, with one exception: bytes verified against their address (an
// inline body, a chunk manifest) take the place of an external reference stored there, keeping its
// access statistics, so an unverified reference never hides verified bytes while the write reports
// success. Any other existing row stays as the first writer left it.
//
// Every failure is a BlobError; the texts below are its detail (the log's), the Python exception
// carries only the kind token.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "blobs/body.hpp"
#include "blobs/rows.hpp"
#include "engine/backend.hpp"
#include "engine/disk_pressure.hpp"
#include "federation/records/attestation.hpp"
#include "json/value.hpp"

namespace quarn::federation {
class FederationDirectory;
}
namespace quarn::keyring {
class HardwareSigner;
}

namespace quarn::blobs {

// A byte range of an external row: its reference and the clamped range.
struct ExternalRange {
  std::string uri;
  std::uint64_t range_start = 0;
  std::uint64_t range_end_inclusive = 0;
};
using BlobRange = std::variant<std::string, ExternalRange>;  // the bytes, or the reference

struct PutBlobRequest {
  Sha256 sha{};
  BlobBody body;
  std::optional<std::string> media_type;
  AttestationWire attestation;
};

// How the holder's scrub signature is trusted. A caller-supplied attestation (put_blob_json) is
// stored only when its content hash is the SHA-256 of the blob's holds-bytes envelope and its
// scrub signature is the holder's own and verifies over those bytes under the holder's key in force
// (checked through `directory`); put_blob_signing's rows are the engine's own signature and skip it.
struct HolderCheck {
  federation::FederationDirectory* directory = nullptr;  // nullptr: the engine signed it
};

// The most chunk rows one (stream_id, epoch) pair may hold.
inline constexpr std::uint64_t kMaxChunksPerEpoch = 16'777'216;

// What the serve decides with: the disk-pressure snapshot taken once for the call, the engine's own
// key ids and the monitor's family predicate (either may be empty).
struct ServeGate {
  engine::DiskPressureSnapshot snapshot;
  std::function<bool(std::string_view)> is_own;
  std::function<bool(std::string_view)> is_family;
};

template <class Dialect>
class Store {
 public:
  using Backend = typename Dialect::Backend;
  explicit Store(Backend& backend) : b(backend) {}

  // ---- reads --------------------------------------------------------------------------------------

  // The body stored under `sha`, or none; counts an access of a row it finds (committed before
  // the row is decoded, so it stands when a stored manifest fails to read).
  Result<std::optional<BlobBody>, BlobError> get(const Sha256& sha);

  // Whether a row exists, whatever its kind; a present row counts an access.
  Result<bool, BlobError> has(const Sha256& sha);

  // A byte range by RFC 9110 rules: start > end_inclusive is blob_invalid_argument "range_start >
  // range_end" (before any lookup); a start at or past the size is blob_range_not_satisfiable (the
  // access stays counted); the end is clamped to the last byte. Inline rows are cut by the
  // database; an external row answers its reference and the clamped range; a chunk_dag row is
  // assembled from the chunks the range covers, each read (and counted) through get and verified
  // against its manifest entry. The answer grows as verified chunks arrive: nothing is reserved
  // from the requested or declared length, so memory stays near the answer plus one chunk.
  Result<std::optional<BlobRange>, BlobError> range(const Sha256& sha, std::uint64_t start,
                                                    std::uint64_t end_inclusive);

  // ---- writes -------------------------------------------------------------------------------------

  // Checks, in order: empty attesting key id; U+0000 in any text; the admission gate; a ChunkDag
  // body; the inline cap, then the hash; the attestation id (a UUID, kept canonical); the content
  // hash hex; an external size above 2^63 - 1; the row hash; the holder's signature. Then the blob
  // row and its holds-bytes attestation in one transaction. FK and unique failures of the
  // attestation are blob_attestation_emission_failed; the rest blob_backend.
  Result<void, BlobError> put_blob(const PutBlobRequest& request, HolderCheck holder);

  // A whole blob attested by the engine's own signer: the holds-bytes envelope's canonical bytes
  // are signed by `signer`, the scrub key id is the federation code of the signer's alias and
  // public key, and the row goes through put_blob (its checks; no holder check, the signature is
  // the engine's). A signer failure is blob_attestation_emission_failed.
  Result<void, BlobError> put_blob_signing(const Sha256& sha, BlobBody body, std::optional<std::string> media_type,
                                           std::string_view attesting_key_id, json::Timestamp now,
                                           std::string attestation_id, const keyring::HardwareSigner& signer);

  // One row without attestation, gate or matcher.
  Result<void, BlobError> store_local(const Sha256& sha, const BlobBody& body,
                                      const std::optional<std::string>& media_type);

  // A chunk DAG: validate_chunked_upload, then every row in one transaction.
  Result<void, BlobError> put_rows(const PutChunksPayload& upload);

  // ---- stream chunks ------------------------------------------------------------------------------

  // Appends one chunk live: its inline blob row (an existing row of that address is kept) and its
  // index row (stream_id, seq) in one transaction that locks the stream's epoch count, so racing
  // appends never pass the cap. A taken position or a full epoch is blob_invalid_argument; seq and
  // epoch above 2^63 - 1 likewise. Answers the chunk's SHA-256.
  Result<Sha256, BlobError> put_chunk(std::string_view stream_id, std::uint64_t seq, const BlobBody& body,
                                      std::uint64_t epoch, std::uint64_t max_chunks_per_epoch = kMaxChunksPerEpoch);

  // Writes the stream's manifest (all its chunks in seq order, v 1) as a chunk_dag blob row (an
  // existing one is kept) and stamps sealed_at on every row of the stream; answers the address.
  Result<Sha256, BlobError> seal_stream(std::string_view stream_id);

  // ---- holders and serving ------------------------------------------------------------------------

  // The attesting key ids of the blob's holds-bytes attestations that no withdraws attestation of
  // the same key retracts, whatever their age: each key once, in the order the rows come; empty
  // (and no attestation read) when the blob has no row. A holds-bytes row counts when its
  // envelope's "evidence_refs" array holds the blob's 64 lower-case hex digits as a string; a
  // withdraws row retracts it only through a string "references_attestation_id" equal to its id.
  // Envelopes that are not JSON objects are skipped on both backends. Failures are blob_backend.
  Result<std::vector<std::string>, BlobError> local_holders(const Sha256& sha);

  // A blob's body for a peer. While the snapshot refuses proxy serves, the blob is served only
  // when one of its local holders is the engine's own or its family's, else
  // blob_disk_pressure_proxy_refused ("serve"); a blob without holders counts as proxied. The read
  // counts an access like get; no row is blob_not_held.
  Result<BlobBody, BlobError> serve_blob_to_peer(const Sha256& sha, const ServeGate& gate);

 private:
  Backend& b;
};

extern template class Store<engine::SqliteDialect>;
extern template class Store<engine::PostgresDialect>;

}  // namespace quarn::blobs
