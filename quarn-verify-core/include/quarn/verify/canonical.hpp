// The system's canonical JSON bytes: the form every hash and signature over a JSON document covers.
//
// Members in ascending bytewise (UTF-8) key order, no white space anywhere, numbers copied from the
// text the value holds, and pure-ASCII output: every character from U+007F up is written as \u
// escapes (surrogate pairs above U+FFFF) in lower-case hex. Signers on both sides of the federation
// must produce the same bytes for equal values, so each of these choices is part of the wire contract.
//
// This is not RFC 8785 (see jcs.hpp); the two give different bytes for the same value and each
// record fixes which one it is signed over.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"
#include "quarn/crypto/hash.hpp"

namespace quarn::verify {

// Appends one canonical JSON string, quotes included.
void write_canonical_string(std::string& out, std::string_view text);
// Appends the canonical bytes of the value.
void write_canonical_value(std::string& out, const json::Value& value);
void write_canonical_object(std::string& out, const json::Object& object);
// The canonical bytes of the value in a new buffer.
std::string canonical_bytes(const json::Value& value);

// The canonical bytes of an envelope without its top-level "signature" and "signature_pqc" members
// (members of those names deeper down stay). Any value that is not an object is written whole.
std::string canonicalize_envelope_for_signing(const json::Value& envelope);

// SHA-256 of the bytes exactly as given.
crypto::Sha256Digest body_sha256(std::string_view body);

// The member that holds a row's own hash inside the row's JSON object.
inline constexpr std::string_view kRowHashMember = "dizoziz_row_hash";
// Lower-case hex SHA-256 of the canonical bytes of the row object without its kRowHashMember member.
std::string dizoziz_row_hash(const json::Value& row);

}  // namespace quarn::verify
