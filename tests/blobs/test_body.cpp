// Blob bodies, manifests and payload readers: the byte forms and the order of the upload rules.
#include <gtest/gtest.h>

#include "blobs/body.hpp"
#include "quarn/crypto/encoding.hpp"

namespace quarn::blobs {
namespace {

// Fixes the byte forms that blob addresses depend on and the order in which upload rules are
// applied. A manifest is written in one canonical text whose SHA-256 is its address, and parsing a
// looser text must lead back to the same bytes. Uploads pair a manifest with chunk bodies, and the
// cases break rules, sometimes two at once, so the message tells which rule came first. The
// payload cases do the same for the JSON reader, where structure, hash text and base64 can each
// fail. Most errors are compared as full text or by their beginning, so wording is part of what is
// tested.
Sha256 sha_of(std::string_view s) { return sha256_of(crypto::as_bytes(s)); }

TEST(CanonicalManifest, KnownVectors) {
  // A default manifest already has version 1, as the text shows. Members are sorted by name and
  // there is no white space, so one manifest has one text.
  Manifest empty;
  EXPECT_EQ(canonical_manifest_bytes(empty), R"({"chunks":[],"total_size":0,"v":1})");
  EXPECT_EQ(canonical_manifest_bytes(empty).size(), 34u);

  Manifest abc{1, 3, {ChunkEntry{sha_of("abc"), 3}}};
  const std::string bytes = canonical_manifest_bytes(abc);
  EXPECT_EQ(bytes,
            R"({"chunks":[{"sha":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","size":3}],)"
            R"("total_size":3,"v":1})");
  // One entry adds 83 bytes to the 34 of the empty form: 64 hex digits and 19 bytes of
  // punctuation, names and size digit. A longer size makes the text longer, which matters for the
  // inline cap.
  EXPECT_EQ(bytes.size(), 117u);
  EXPECT_EQ(manifest_address(abc), sha256_of(crypto::as_bytes(bytes)));

  Manifest v2 = abc;
  // The version is part of the hashed text, so the same chunks under another version have another
  // address.
  v2.v = 2;
  EXPECT_NE(manifest_address(v2), manifest_address(abc));
  // The largest 32-bit version and 64-bit size must print all their digits, since a rounded number
  // would change the address.
  Manifest big{4294967295u, 18446744073709551615ULL, {}};
  EXPECT_EQ(canonical_manifest_bytes(big), R"({"chunks":[],"total_size":18446744073709551615,"v":4294967295})");
}

TEST(CanonicalManifest, ParseAcceptsAnySpacingCaseAndExtraKeys) {
  const Manifest abc{1, 3, {ChunkEntry{sha_of("abc"), 3}}};
  // Extra members are dropped and the upper-case hash is read as bytes, so writing the manifest
  // again gives the canonical text and therefore the same address.
  const std::string loose =
      R"( { "v" : 1, "extra": [1, {"x": 2}], "chunks": [ {"size": 3, "note": null, )"
      R"("sha": "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"} ], "total_size": 3 } )";
  auto m = parse_chunk_manifest(loose);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(canonical_manifest_bytes(*m), canonical_manifest_bytes(abc));
}

TEST(CanonicalManifest, ParseRefusals) {
  // 62 digits are valid hex for 31 bytes, so this gets past the hex check and reaches the length
  // check.
  const std::string h62(62, 'a');
  // Only the start of each message is compared, as several cases pin just the stage that failed
  // and leave its detail open.
  struct Case {
    std::string stored;
    std::string prefix;
  } cases[] = {
      {"", "backend: chunk_dag manifest JSON parse: "},
      {R"({"v":1,"v":1,"total_size":0,"chunks":[]})", "backend: chunk_dag manifest JSON parse: duplicate field `v`"},
      {R"({"v":1,"chunks":[]})", "backend: chunk_dag manifest JSON parse: missing field `total_size`"},
      {R"({"v":-1,"total_size":0,"chunks":[]})", "backend: chunk_dag manifest JSON parse: "},
      {R"({"v":1,"total_size":0,"chunks":[{"sha":"zz","size":1}]})", "backend: chunk_dag manifest chunk sha hex: "},
      {R"({"v":1,"total_size":0,"chunks":[{"sha":")" + h62 + R"(","size":1}]})",
       "backend: chunk_dag manifest chunk sha is 31 bytes, expected 32"},
  };
  for (const auto& c : cases) {
    auto m = parse_chunk_manifest(c.stored);
    ASSERT_FALSE(m) << c.stored;
    EXPECT_EQ(m.error().token(), "blob_backend");
    EXPECT_TRUE(m.error().display().starts_with(c.prefix)) << m.error().display();
  }
}

TEST(HoldsBytes, EnvelopeAndDimension) {
  Sha256 sha{};
  sha[0] = 0xAB;
  sha[1] = 0xCD;
  sha[2] = 0xEF;
  sha[3] = 0x01;
  // The dimension uses only the first four hash bytes, as eight lower-case hex digits. The
  // envelope carries the full hash.
  EXPECT_EQ(holds_bytes_dimension(sha), "holds_bytes:sha256:abcdef01");
  const std::string text = holds_bytes_envelope_text(sha);
  EXPECT_EQ(text.size(), 107u);
  EXPECT_EQ(text, R"({"evidence_refs":[")" + to_hex(sha) + R"("],"kind":"holds_bytes"})");
  // The text and the JSON value are produced by separate functions and must agree byte for byte,
  // so a change to one has to be made in the other.
  EXPECT_EQ(json::to_text(holds_bytes_envelope(sha)), text);
}

TEST(BodyJson, Forms) {
  EXPECT_EQ(blob_body_to_json(BlobBody{InlineBytes{}}), R"({"inline":""})");
  EXPECT_EQ(blob_body_to_json(BlobBody{InlineBytes{crypto::Bytes{'a'}}}), R"({"inline":"YQ=="})");
  // The single outer key names the kind of body. An absent media type is left out, not written as
  // null.
  EXPECT_EQ(blob_body_to_json(BlobBody{ExternalRef{"s3://b/k", 5, std::nullopt}}),
            R"({"external":{"size_bytes":5,"uri":"s3://b/k"}})");
  EXPECT_EQ(blob_body_to_json(BlobBody{ExternalRef{"q\"\n\x01\xC3\xA9", 0, "t"}}),
            "{\"external\":{\"media_type\":\"t\",\"size_bytes\":0,\"uri\":\"q\\\"\\n\\u0001\xC3\xA9\"}}");
  EXPECT_EQ(blob_body_to_json(BlobBody{Manifest{}}), R"({"chunk_dag":{"chunks":[],"total_size":0,"v":1}})");
}

TEST(StorageKind, S3PrefixIsExact) {
  // The scheme must be lower case with both slashes, and nothing needs to follow it. Other texts
  // count as an external URL and are not refused.
  for (auto [uri, kind] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"s3://", "s3"}, {"s3://b/k", "s3"}, {"S3://b", "external_url"}, {"s3:/x", "external_url"},
           {"s3:", "external_url"}, {"https://x", "external_url"}}) {
    EXPECT_EQ(external_storage_kind(uri), kind) << uri;
  }
}

// No hash is attached here: the tests give the hash separately, so they can pair a body with a
// wrong one.
BlobBody inline_body(std::string_view s) { return BlobBody{InlineBytes{crypto::Bytes(s.begin(), s.end())}}; }

TEST(ChunkedUpload, RowsAndRuleOrder) {
  Manifest m{1, 7, {ChunkEntry{sha_of("abc"), 3}, ChunkEntry{sha_of("defg"), 4}}};
  std::vector<ChunkBody> bodies{{sha_of("abc"), inline_body("abc")}, {sha_of("defg"), inline_body("defg")}};
  auto up = validate_chunked_upload(m, bodies, kInlineCap);
  ASSERT_TRUE(up) << up.error().display();
  // The two chunk rows come first and the manifest row last. Its size is the content total, 3 + 4
  // = 7, and not the length of the manifest text.
  ASSERT_EQ(up->rows.size(), 3u);
  EXPECT_EQ(up->rows[2].storage_kind, "chunk_dag");
  EXPECT_EQ(up->rows[2].size_bytes, 7);
  EXPECT_EQ(up->address, manifest_address(m));

  struct Case {
    const char* name;
    Manifest m;
    std::vector<ChunkBody> bodies;
    // The cap applies to inline chunk bytes and also to the canonical manifest text, as the last
    // case shows.
    std::uint64_t cap;
    std::string display;
  };
  // The order shows where two rules are broken together. A total of 9 against a sum of 3 is
  // reported although no bodies came either. The four bytes "abcd" fail the cap of 3 before their
  // hash is computed against the entry. In "length" the hash is right and the sum agrees, so only
  // the size 2 against 3 bytes is left. 9223372036854775808 is one more than a signed 64-bit
  // integer holds, and the empty manifest's 34 bytes exceed a cap of 33.
  const Case cases[] = {
      {"sum before count", Manifest{1, 9, {ChunkEntry{sha_of("abc"), 3}}}, {}, kInlineCap,
       "invalid argument: chunk_dag manifest total_size 9 != sum of chunk sizes 3"},
      {"count", Manifest{1, 3, {ChunkEntry{sha_of("abc"), 3}}}, {}, kInlineCap,
       "invalid argument: put_blob_chunks: 0 chunk bodies supplied but manifest names 1 chunks"},
      {"claimed sha", Manifest{1, 3, {ChunkEntry{sha_of("abc"), 3}}}, {{sha_of("x"), inline_body("abc")}}, kInlineCap,
       "invalid argument: put_blob_chunks: chunk[0] sha " + to_hex(sha_of("x")) + " does not match manifest entry " +
           to_hex(sha_of("abc"))},
      {"cap before hash", Manifest{1, 3, {ChunkEntry{sha_of("abc"), 3}}}, {{sha_of("abc"), inline_body("abcd")}}, 3,
       "inline blob size 4 exceeds deployment cap 3 bytes; use BlobBody::External for larger payloads"},
      {"hash", Manifest{1, 3, {ChunkEntry{sha_of("abc"), 3}}}, {{sha_of("abc"), inline_body("abd")}}, kInlineCap,
       "blob hash mismatch: expected sha256=" + to_hex(sha_of("abc")) + ", computed=" + to_hex(sha_of("abd"))},
      {"length", Manifest{1, 2, {ChunkEntry{sha_of("abc"), 2}}}, {{sha_of("abc"), inline_body("abc")}}, kInlineCap,
       "invalid argument: put_blob_chunks: chunk[0] is 3 bytes but manifest size is 2"},
      {"external size", Manifest{1, 1, {ChunkEntry{sha_of("e"), 1}}},
       {{sha_of("e"), BlobBody{ExternalRef{"u", 9223372036854775808ULL, {}}}}}, kInlineCap,
       "invalid argument: put_blob_chunks: chunk size_bytes exceeds i64"},
      {"nested", Manifest{1, 1, {ChunkEntry{sha_of("e"), 1}}}, {{sha_of("e"), BlobBody{Manifest{}}}}, kInlineCap,
       "invalid argument: put_blob_chunks: chunk[0] is itself a ChunkDag \xE2\x80\x94 one-level DAG only (no nesting)"},
      {"manifest over cap", Manifest{1, 0, {}}, {}, 33,
       "inline blob size 34 exceeds deployment cap 33 bytes; use BlobBody::External for larger payloads"},
  };
  for (const auto& c : cases) {
    auto r = validate_chunked_upload(c.m, c.bodies, c.cap);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
  // An exactly-capped manifest passes; an external chunk's size is not compared with its entry.
  EXPECT_TRUE(validate_chunked_upload(Manifest{1, 0, {}}, {}, 34));
  EXPECT_TRUE(validate_chunked_upload(Manifest{1, 1, {ChunkEntry{sha_of("e"), 1}}},
                                      {{sha_of("e"), BlobBody{ExternalRef{"s3://x", 99, {}}}}}, kInlineCap));
}

TEST(LiveChunk, Rules) {
  // An empty inline body is a valid chunk, addressed by the hash of zero bytes.
  auto row = live_chunk_row(inline_body(""), kInlineCap);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sha, sha_of(""));
  // A live chunk must carry its own bytes. A reference or a manifest is an invalid argument, while
  // an oversized inline body has its own error token.
  EXPECT_EQ(live_chunk_row(BlobBody{ExternalRef{}}, kInlineCap).error().token(), "blob_invalid_argument");
  EXPECT_EQ(live_chunk_row(BlobBody{Manifest{}}, kInlineCap).error().token(), "blob_invalid_argument");
  EXPECT_EQ(live_chunk_row(inline_body("ab"), 1).error().token(), "blob_inline_size_exceeded");
}

TEST(Payloads, ReaderRefusals) {
  const std::string sha = to_hex(sha_of("a"));
  // This is a member without outer braces, to be pasted into each payload. Its empty
  // original_content_hash_hex is accepted, as the successful read at the end shows.
  auto att = std::string(R"("attestation":{"attesting_key_id":"k","attestation_id":"i","original_content_hash_hex":"",)"
                         R"("scrub_signature_classical":"s","scrub_key_id":"k","scrub_timestamp":"2026-01-01T00:00:00Z"})");
  struct Case {
    std::string payload;
    std::string prefix;
  } cases[] = {
      {R"({"sha256":")" + sha + R"(","body":{"inline":"YQ=="}})",
       "put_blob_json decode: missing field `attestation`"},
      {R"({"sha256":")" + sha + R"(","body":{"Inline":"YQ=="},)" + att + "}",
       "put_blob_json decode: unknown variant `Inline`, expected `inline` or `external`"},
      {R"({"sha256":")" + sha + R"(","body":{"inline":"YQ==","external":["u",1]},)" + att + "}",
       "put_blob_json decode: "},
      {R"({"sha256":")" + sha + R"(","sha256":")" + sha + R"(","body":{"inline":"YQ=="},)" + att + "}",
       "put_blob_json decode: duplicate field `sha256`"},
      {R"({"sha256":"zz","body":{"inline":"Y"},)" + att + "}", "sha256 hex decode: "},
      {R"({"sha256":")" + sha.substr(0, 62) + R"(","body":{"inline":"YQ=="},)" + att + "}",
       "sha256 must be 32 bytes (64 hex chars), got 31 bytes"},
      {R"({"sha256":")" + sha + R"(","body":{"inline":"YQ"},)" + att + "}", "put_blob_json inline base64 decode: "},
      {R"({"sha256":")" + sha + R"(","body":{"inline":"YR=="},)" + att + "}", "put_blob_json inline base64 decode: "},
      {R"({"sha256":")" + sha + R"(","body":{"external":["u"]},)" + att + "}",
       "put_blob_json decode: invalid length 1, expected struct ExternalRef with 3 elements"},
      {R"({"sha256":")" + sha + R"(","body":{"external":["u",-1]},)" + att + "}", "put_blob_json decode: "},
  };
  // The structure is decoded first, then the hash text, then the inline data: the payload with
  // "zz" and "Y" is wrong in both and reports the hash. Base64 is strict, so "YQ" lacks its
  // padding and "YR==" has bits set beyond its one byte, where "YQ==" does not. Variant names are
  // case-sensitive, and a body may name only one variant.
  for (const auto& c : cases) {
    auto r = read_put_blob_payload(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
  }
  // In array form the media type may be left off, but the size may not, as the one-element case
  // above shows. The reader takes the full unsigned 64-bit range, although a chunk upload refuses
  // sizes beyond the signed one.
  auto ok = read_put_blob_payload(R"({"sha256":")" + sha + R"(","body":{"external":["u",18446744073709551615]},)" + att +
                                  "}");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(std::get<ExternalRef>(ok->body).size_bytes, 18446744073709551615ULL);
  EXPECT_FALSE(std::get<ExternalRef>(ok->body).media_type);
}

}  // namespace
}  // namespace quarn::blobs
