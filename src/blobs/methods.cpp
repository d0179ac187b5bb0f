// Engine methods of blob storage. Payloads are read before any storage work (a refusal is a
// ValueError naming the method and the reader's description); a BlobError raises its bare kind
// token (ValueError, or RuntimeError for blob_backend) and logs its detail.
#include <string>
#include <variant>

#include "blobs/body_shapes.hpp"
#include "blobs/matcher.hpp"
#include "blobs/payload_wire.hpp"
#include "blobs/store.hpp"
#include "engine/lifecycle.hpp"
#include "federation/directory/directory.hpp"
#include "ffi/engine_object.hpp"
#include "federation/directory/attestations/attestations.hpp"
#include "ffi/error_map.hpp"
#include "ffi/json_shapes.hpp"
#include "json/time.hpp"
#include "json/writer.hpp"
#include "signing/engine_signing.hpp"

namespace quarn::ffi {
namespace {

using blobs::BlobError;
using blobs::PayloadError;
using blobs::Sha256;

// A parameter that must be given but may be None.
Param<OptConv<StrConv>> required_opt_str(const char* name) { return {name, false, std::nullopt}; }

// Takes the error by value so that its message moves into the Python record; the text reaches the
// caller unchanged, since the payload readers have already put the method's prefix on it.
PyErrRecord value_error(PayloadError e) { return PyErrRecord::make(PyExc::ValueError, std::move(e.message)); }

// Bridges the payload readers to this file's error type: a refusal becomes a ValueError, and a
// value is moved out of the reader's result, so a large decoded body is not copied on its way
// through.
template <class T>
Result<T, PyErrRecord> or_value_error(Result<T, PayloadError> r) {
  if (!r) return fail(value_error(std::move(r.error())));
  return std::move(*r);
}

// The methods that take a hex address pass through here before they touch the store, so a
// malformed address is a ValueError and never looks like a missing blob. Digits of either case are
// accepted, and "AB" and "ab" give the same byte, hence the same row.
Result<Sha256, PyErrRecord> address(std::string_view hex) { return or_value_error(blobs::parse_sha256_text(hex)); }

// Has three outcomes: an error record, an empty optional that stands for None, or the body's JSON
// text.
Result<std::optional<std::string>, PyErrRecord> get_blob_json(engine::Engine& e, std::string_view hex) {
  auto sha = address(hex);
  if (!sha) return fail(std::move(sha.error()));
  // The lambda takes auto& because Store is a template over the dialect: one body is compiled for
  // whichever store type with_store hands it.
  auto body = engine::with_store<blobs::Store>(e.backend(), [&](auto& s) { return s.get(*sha); });
  if (!body) return fail(blob_error_to_pyerr(std::move(body.error())));
  // The call succeeded but found no row. This is a success holding an empty optional, not an
  // error, so a caller can tell a missing blob from a failing store.
  if (!*body) return std::optional<std::string>{};
  return std::optional<std::string>(blobs::blob_body_to_json(**body));
}

Result<bool, PyErrRecord> has_blob_json(engine::Engine& e, std::string_view hex) {
  auto sha = address(hex);
  if (!sha) return fail(std::move(sha.error()));
  auto found = engine::with_store<blobs::Store>(e.backend(), [&](auto& s) { return s.has(*sha); });
  if (!found) return fail(blob_error_to_pyerr(std::move(found.error())));
  return *found;
}

// The store answers with nothing, with the bytes themselves or with a range of an external
// reference, and each of these becomes a different Python type: None, bytes or dict.
Result<PyValue, PyErrRecord> get_blob_range(engine::Engine& e, std::string_view hex, std::uint64_t start,
                                            std::uint64_t end_inclusive) {
  auto sha = address(hex);
  if (!sha) return fail(std::move(sha.error()));
  auto range =
      engine::with_store<blobs::Store>(e.backend(), [&](auto& s) { return s.range(*sha, start, end_inclusive); });
  if (!range) return fail(blob_error_to_pyerr(std::move(range.error())));
  if (!*range) return PyValue::none();
  // get_if gives null when the variant holds something else, so this test doubles as the choice
  // between the bytes and the external case. A blob that exists but yields an empty string still
  // comes back as b"", distinct from the None above.
  if (auto* bytes = std::get_if<std::string>(&**range)) return PyValue::bytes(std::move(*bytes));
  // std::get throws on the wrong alternative; it may be used here because the string case has
  // already returned.
  auto& ext = std::get<blobs::ExternalRange>(**range);
  // The content of an external blob is not fetched here: the dict gives the caller the uri and the
  // range to ask for.
  PyValue d = PyValue::dict();
  d.set("external_uri", PyValue::str(std::move(ext.uri)));
  d.set("range_start", PyValue::uinteger(ext.range_start));
  d.set("range_end_inclusive", PyValue::uinteger(ext.range_end_inclusive));
  return d;
}

// Runs in a fixed order: read the payload, pass the disk-pressure gate, then write. The gate needs
// the attesting key id, which is known only once the payload has been read, and a refusal at
// either step comes before the store is called.
Result<std::monostate, PyErrRecord> put_blob_json(engine::Engine& e, std::string_view payload_json) {
  auto payload = or_value_error(blobs::read_put_blob_payload(payload_json));
  if (!payload) return fail(std::move(payload.error()));
  if (auto ok = engine::disk_pressure_gate_accept(payload->attestation.attesting_key_id); !ok) {
    return fail(blob_error_to_pyerr(std::move(ok.error())));
  }
  // The body, media type and attestation are moved out of the payload, so from here on only the
  // request may be read. That is why the gate above, which looks at payload->attestation, has to
  // come first. The address is a plain array and is copied.
  blobs::PutBlobRequest request{payload->sha, std::move(payload->body), std::move(payload->media_type),
                                std::move(payload->attestation)};
  blobs::HolderCheck holder{federation::engine_directory(e).get()};
  auto put = engine::with_store<blobs::Store>(e.backend(), [&](auto& s) { return s.put_blob(request, holder); });
  if (!put) return fail(blob_error_to_pyerr(std::move(put.error())));
  return std::monostate{};
}

// Unlike put_blob_json, this function asks no disk-pressure gate: its payload names no attesting
// key that could be given to one.
Result<std::monostate, PyErrRecord> store_blob_local_json(engine::Engine& e, std::string_view payload_json) {
  auto payload = or_value_error(blobs::read_store_local_payload(payload_json));
  if (!payload) return fail(std::move(payload.error()));
  if (auto ok = engine::with_store<blobs::Store>(e.backend(), [&](auto& s) {
        return s.store_local(payload->sha, payload->body, payload->media_type);
      }); !ok) {
    return fail(blob_error_to_pyerr(std::move(ok.error())));
  }
  return std::monostate{};
}

// Hands the manifest and the chunk bodies to the store together. The result carries no address; a
// caller that needs it hashes the manifest's canonical bytes.
Result<std::monostate, PyErrRecord> put_blob_chunks_json(engine::Engine& e, std::string_view payload_json) {
  auto payload = or_value_error(blobs::read_put_chunks_payload(payload_json));
  if (!payload) return fail(std::move(payload.error()));
  // The payload stays a local and is not moved from, because the rows of a chunked upload are
  // views into its bodies and must not outlive them.
  auto put = engine::with_store<blobs::Store>(e.backend(), [&](auto& s) { return s.put_rows(*payload); });
  if (!put) return fail(blob_error_to_pyerr(std::move(put.error())));
  return std::monostate{};
}

// Does every check that needs no store first, in this order: address, choice of body, decoding,
// time, UUID, disk pressure, signer. The first five refuse with a ValueError that carries its own
// text; the last two go through the blob error mapping. Only then does the store receive the body
// together with the signer.
Result<std::monostate, PyErrRecord> put_blob_signing(engine::Engine& e, std::string_view hex,
                                                     std::optional<std::string_view> body_inline_b64,
                                                     std::optional<std::string_view> external_ref_json,
                                                     std::optional<std::string_view> media_type,
                                                     std::string_view attesting_key_id, std::string_view now_iso,
                                                     std::string_view attestation_id_uuid) {
  auto sha = address(hex);
  if (!sha) return fail(std::move(sha.error()));
  auto refuse = [](std::string text) { return fail(PyErrRecord::make(PyExc::ValueError, std::move(text))); };
  // These two tests look at whether an argument was given, not at its length. An empty string for
  // body_inline_b64 therefore counts as given and goes on to the Base64 decoder, while None counts
  // as absent.
  if (body_inline_b64 && external_ref_json) {
    return refuse("put_blob_signing: pass either body_inline_b64 or external_ref_json, not both");
  }
  if (!body_inline_b64 && !external_ref_json) {
    return refuse("put_blob_signing: one of body_inline_b64 / external_ref_json required");
  }
  // A default BlobBody holds its first alternative, InlineBytes with no bytes. Exactly one of the
  // branches below replaces it, so the empty default never reaches the store.
  blobs::BlobBody body;
  if (body_inline_b64) {
    auto bytes = or_value_error(blobs::decode_base64_body(*body_inline_b64, "put_blob_signing inline base64 decode: "));
    if (!bytes) return fail(std::move(bytes.error()));
    body = blobs::InlineBytes{std::move(*bytes)};
  } else {
    auto ext = or_value_error(blobs::read_external_ref(*external_ref_json, "put_blob_signing external_ref_json decode: "));
    if (!ext) return fail(std::move(ext.error()));
    body = std::move(*ext);
  }
  auto now = json::parse_rfc3339(now_iso);
  if (!now) return refuse("put_blob_signing now_iso parse: " + now.error());
  // The id is passed on in canonical form, not as the caller typed it; the refusal below quotes
  // the caller's own text.
  auto id = federation::canonical_uuid_text(attestation_id_uuid);
  if (!id) return refuse("put_blob_signing attestation_id_uuid parse: invalid UUID " + std::string(attestation_id_uuid));
  if (auto ok = engine::disk_pressure_gate_accept(attesting_key_id); !ok) {
    return fail(blob_error_to_pyerr(std::move(ok.error())));
  }
  // The signer is looked up before the store is called, so a key id the engine cannot sign for
  // fails with nothing written.
  auto signer = signing::signer_for_key_id(e, attesting_key_id);
  if (!signer) return fail(blob_error_to_pyerr(BlobError::attestation_emission_failed("signer.sign: no signer")));
  // The argument is a view into the caller's string, while the store is given an owned string it
  // can move from, so the text is copied here. None stays an empty optional.
  std::optional<std::string> media;
  if (media_type) media.emplace(*media_type);
  // The lambda captures by reference and moves the body, media type and id out of the enclosing
  // locals. It is good for one call only: a second run would find them already moved from.
  auto signed_put = engine::with_store<blobs::Store>(e.backend(), [&](auto& s) {
    // Digits finer than a microsecond are cut off, not rounded: a time ending in .123456789 is
    // passed on as .123456. PostgreSQL timestamps hold nothing finer.
    return s.put_blob_signing(*sha, std::move(body), std::move(media), attesting_key_id, now->truncated_to_micros(),
                              std::move(*id), *signer);
  });
  if (!signed_put) return fail(blob_error_to_pyerr(std::move(signed_put.error())));
  return std::monostate{};
}

// The caller names no hash for the chunk. The address comes back from the store, and the returned
// hex is how the caller learns it.
Result<std::string, PyErrRecord> put_blob_chunk(engine::Engine& e, std::string_view stream_id, std::uint64_t seq,
                                                std::string_view body_b64, std::uint64_t epoch) {
  auto bytes = or_value_error(blobs::decode_base64_body(body_b64, "put_blob_chunk body base64 decode: "));
  if (!bytes) return fail(std::move(bytes.error()));
  // The body is wrapped as InlineBytes whatever its size, so this method cannot append an external
  // reference or a manifest to a stream.
  const blobs::BlobBody body{blobs::InlineBytes{std::move(*bytes)}};
  auto sha =
      engine::with_store<blobs::Store>(e.backend(), [&](auto& s) { return s.put_chunk(stream_id, seq, body, epoch); });
  if (!sha) return fail(blob_error_to_pyerr(std::move(sha.error())));
  return blobs::to_hex(*sha);
}

// There is no payload to read here, so whatever can fail comes from the store and passes through
// the blob error mapping. The address returned is that of the manifest, not of any single chunk.
Result<std::string, PyErrRecord> seal_stream(engine::Engine& e, std::string_view stream_id) {
  auto sha = engine::with_store<blobs::Store>(e.backend(), [&](auto& s) { return s.seal_stream(stream_id); });
  if (!sha) return fail(blob_error_to_pyerr(std::move(sha.error())));
  return blobs::to_hex(*sha);
}

Result<std::string, PyErrRecord> list_local_holders_json(engine::Engine& e, std::string_view hex) {
  auto sha = address(hex);
  if (!sha) return fail(std::move(sha.error()));
  auto holders = engine::with_store<blobs::Store>(e.backend(), [&](auto& s) { return s.local_holders(*sha); });
  if (!holders) return fail(blob_error_to_pyerr(std::move(holders.error())));
  // Starts out as an array, so an empty list of holders is written as [] and not as null.
  json::Array items;
  items.reserve(holders->size());
  // The strings are moved into the JSON array, which leaves the holders list with emptied entries;
  // it is not read again.
  for (std::string& h : *holders) items.emplace_back(std::move(h));
  return json::to_text(json::Value(std::move(items)));
}

// The serve decides with the disk-pressure state of the engine in the slot (copied once) and the
// calling handle's own key ids; the holders and the body come from the calling handle's backend.
Result<std::string, PyErrRecord> serve_blob_to_peer_json(engine::Engine& e, std::string_view hex) {
  auto sha = address(hex);
  if (!sha) return fail(std::move(sha.error()));
  // Two layers are checked: the Result fails when the slot cannot be read, and the pointer inside
  // it may be null when there is no monitor. The second case is no error; the gate then keeps its
  // default snapshot and has no is_family test.
  auto monitor = engine::slot_disk_monitor();
  if (!monitor) return fail(engine_error_to_pyerr(std::move(monitor.error())));
  blobs::ServeGate gate;
  if (std::shared_ptr<engine::DiskPressure> m = *monitor) {
    // The snapshot is taken once, before the store is called, so the whole serve is decided on one
    // reading of the disk state.
    gate.snapshot = m->snapshot();
    // The closure captures the shared pointer by value, so the monitor lives as long as the gate
    // can call it, even if the slot is given another one meanwhile. Without an exemption in the
    // configuration, is_family stays empty.
    if (m->config().exempt) gate.is_family = [m](std::string_view id) { return m->exempts(id); };
  }
  // Captures the engine by reference, which holds because the gate is a local of this call and the
  // engine outlives it.
  gate.is_own = [&e](std::string_view id) { return e.is_own_key_id(id); };
  auto body =
      engine::with_store<blobs::Store>(e.backend(), [&](auto& s) { return s.serve_blob_to_peer(*sha, gate); });
  if (!body) return fail(blob_error_to_pyerr(std::move(body.error())));
  // There is no None case here, unlike in get_blob_json: the store gives either a body or an
  // error. The same writer is used, so both methods give the same text for the same body.
  return blobs::blob_body_to_json(*body);
}

// ---- the Python content matcher -----------------------------------------------------------------

// "TypeName: text" of the pending Python error, which is cleared.
std::string take_python_error() {
  // PyErr_Fetch clears the pending error and hands over three references, any of which may be
  // null. Normalising then turns the value into a real exception instance, so a check that raised
  // ValueError("bad") gives "ValueError: bad".
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // With no error pending the value is null, and the text falls back to the bare word "exception".
  std::string out = value ? type_name(value) : std::string("exception");
  // PyObject_Str runs Python code and may itself fail. The message is then only the type name.
  if (PyObject* text = value ? PyObject_Str(value) : nullptr) {
    std::string_view t;
    if (utf8_view(text, t)) out.append(": ").append(t);
    Py_DECREF(text);
  }
  // Drops an error that str() or the UTF-8 conversion may have raised just now. Left pending, it
  // would be mistaken for the failure of a later Python call.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return out;
}

// A Python object with a synchronous check(sha256_hex, body) method as the engine's content matcher:
// None is no match; a mapping with "database" (str), "score" and "threshold" (anything float()
// accepts) is a match. It always refuses on a match and when it cannot answer.
class PyPerceptualHashMatcher final : public blobs::PerceptualHashMatcher {
 public:
  explicit PyPerceptualHashMatcher(std::shared_ptr<void> object) : object_(std::move(object)) {}

  Result<std::optional<blobs::PerceptualHashMatch>, blobs::MatcherError> check(const blobs::Sha256& sha,
                                                                               crypto::ByteView bytes) const override {
    using blobs::MatcherError;
    // Formatted before the interpreter lock is taken, since this needs no Python.
    const std::string hex = blobs::to_hex(sha);
    // Storage work may run on a thread that Python does not know or that does not hold the lock.
    // PyGILState_Ensure handles both, and also a thread that already holds it, but it must be
    // paired with exactly one release, so no path between here and the release returns early.
    PyGILState_STATE gil = PyGILState_Ensure();
    // The lock is held now, so objects whose release had to wait for it can be dropped.
    release_queued_py_objects();
    // Starts as a success with no match, so when check returns None no branch below needs to touch
    // it.
    Result<std::optional<blobs::PerceptualHashMatch>, MatcherError> out = std::optional<blobs::PerceptualHashMatch>{};
    auto rejected = [](std::string text) { return fail(MatcherError{MatcherError::Kind::Rejected, std::move(text)}); };
    // If the object has no such attribute, method is null and the AttributeError stays pending.
    // The call is skipped, and the branch for an empty result reports it like an exception raised
    // by check.
    PyRef method(PyObject_GetAttrString(static_cast<PyObject*>(object_.get()), "check"));
    PyRef result;
    if (method) {
      // An empty body still goes as b"" ("y#" would turn a null address into None).
      const char* data = bytes.empty() ? "" : reinterpret_cast<const char*>(bytes.data());
      // Both arguments are passed with their lengths, so a zero byte inside the body does not end
      // it. The hex arrives as str and the body as bytes.
      result = PyRef(PyObject_CallFunction(method.get(), "s#y#", hex.data(), static_cast<Py_ssize_t>(hex.size()), data,
                                           static_cast<Py_ssize_t>(bytes.size())));
    }
    // An exception counts as Unreachable. As fail_open below is false, apply_matcher turns it into
    // the fail-closed backend error and the write is refused.
    if (!result) {
      out = fail(MatcherError{MatcherError::Kind::Unreachable, "Python matcher.check raised: " + take_python_error()});
    } else if (result.get() != Py_None) {
      blobs::PerceptualHashMatch m;
      std::string problem;
      // Works on any object with item access. A check that returns True, for example, is no
      // mapping: the lookup raises a TypeError, and the answer ends up Rejected with that text.
      PyRef database(PyMapping_GetItemString(result.get(), "database"));
      std::string_view text;
      if (!database) {
        problem = "matcher result missing 'database': " + take_python_error();
      } else if (!PyUnicode_Check(database.get())) {
        // The type test sets no Python error, so this message is built from the type name and does
        // not call take_python_error as its neighbours do.
        problem = "matcher result missing 'database': not a str but " + type_name(database.get());
      } else if (!utf8_view(database.get(), text)) {
        problem = "matcher result missing 'database': " + take_python_error();
      } else {
        // The view points into the Python string, which is released at the end of this block, so
        // the text is copied.
        m.database = std::string(text);
      }
      for (auto [name, slot] : {std::pair<const char*, double*>{"score", &m.score}, {"threshold", &m.threshold}}) {
        // The first problem found wins. Carrying on would overwrite its message and make further
        // Python calls for an answer already refused.
        if (!problem.empty()) break;
        PyRef item(PyMapping_GetItemString(result.get(), name));
        // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid number, so the test
        // below asks for a pending error as well. A score of -1 has none and is stored; a value
        // that cannot be converted has one and is refused.
        double v = item ? PyFloat_AsDouble(item.get()) : -1.0;
        if (!item || (v == -1.0 && PyErr_Occurred())) {
          problem = std::string("matcher result missing '") + name + "': " + take_python_error();
        } else {
          *slot = v;
        }
      }
      if (!problem.empty()) {
        // A malformed answer is Rejected rather than Unreachable: the matcher did reply, so the
        // write fails as an invalid argument and not as a backend error.
        out = rejected(std::move(problem));
      } else {
        out = std::optional<blobs::PerceptualHashMatch>(std::move(m));
      }
    }
    // The Python objects go before the interpreter lock is given back.
    result = PyRef();
    // If left to their destructors, both references would be dropped when the function returns,
    // after the lock is gone.
    method = PyRef();
    PyGILState_Release(gil);
    return out;
  }
  // Any value other than kMatcherAlertOnly makes apply_matcher refuse a match; 0 is such a value.
  std::uint8_t enforcement_mode() const override { return 0; }
  bool fail_open() const override { return false; }

 private:
  std::shared_ptr<void> object_;  // released under the interpreter lock by its last owner
};

}  // namespace

// The table is a function-local static, built on the first call, and the span returned points into
// it, so it must keep static storage. In each entry the text before the "--" line is the signature
// Python shows for the method; its parameter names and order have to be kept in step with params
// and with the lambda's arguments.
std::span<const MethodDef> blob_methods() {
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "get_blob_json",
          "get_blob_json($self, sha256_hex)\n--\n\nThe blob stored under the SHA-256 as JSON text ({\"inline\": ...}, "
          "{\"external\": ...} or {\"chunk_dag\": ...}), or None. Counts an access of the blob.",
          params(str_arg("sha256_hex")),
          [](engine::Engine& e, std::string_view h) { return get_blob_json(e, h); }),
      engine_method<kStorageCall>(
          "has_blob_json",
          "has_blob_json($self, sha256_hex)\n--\n\nWhether a blob is stored under the SHA-256; a stored blob counts "
          "an access.",
          params(str_arg("sha256_hex")),
          [](engine::Engine& e, std::string_view h) { return has_blob_json(e, h); }),
      engine_method<kStorageCall>(
          "get_blob_range",
          "get_blob_range($self, sha256_hex, start, end_inclusive)\n--\n\nThe bytes from start to end_inclusive (cut "
          "to the blob's end) as bytes; for an external blob a dict with external_uri, range_start and "
          "range_end_inclusive; None when no blob is stored. A chunked blob is assembled from verified chunks.",
          params(str_arg("sha256_hex"), int_arg<std::uint64_t>("start"), int_arg<std::uint64_t>("end_inclusive")),
          [](engine::Engine& e, std::string_view h, std::uint64_t s, std::uint64_t t) { return get_blob_range(e, h, s, t); }),
      engine_method<kStorageCall>(
          "put_blob_json",
          "put_blob_json($self, payload_json)\n--\n\nStores a whole blob (sha256, body, media_type) with its holder's "
          "holds-bytes attestation, in one transaction. The attestation is stored only when the holder's own key "
          "signed the blob's holds-bytes envelope.",
          params(str_arg("payload_json")),
          [](engine::Engine& e, std::string_view p) { return put_blob_json(e, p); }),
      engine_method<kStorageCall>(
          "store_blob_local_json",
          "store_blob_local_json($self, payload_json)\n--\n\nStores a whole blob (sha256, body, media_type) locally, "
          "without any attestation.",
          params(str_arg("payload_json")),
          [](engine::Engine& e, std::string_view p) { return store_blob_local_json(e, p); }),
      engine_method<kStorageCall>(
          "put_blob_chunks_json",
          "put_blob_chunks_json($self, payload_json)\n--\n\nStores a chunked blob: its manifest and chunk bodies, in "
          "one transaction. Its address is the SHA-256 of the manifest's canonical bytes.",
          params(str_arg("payload_json")),
          [](engine::Engine& e, std::string_view p) { return put_blob_chunks_json(e, p); }),
      engine_method<kStorageCall>(
          "put_blob_signing",
          "put_blob_signing($self, sha256_hex, body_inline_b64, external_ref_json, media_type, attesting_key_id, "
          "now_iso, attestation_id_uuid)\n--\n\nStores a whole blob (inline Base64 or an ExternalRef as JSON, exactly "
          "one) with a holds-bytes attestation that the engine signs for attesting_key_id.",
          params(str_arg("sha256_hex"), required_opt_str("body_inline_b64"), required_opt_str("external_ref_json"),
                 required_opt_str("media_type"), key_id_arg("attesting_key_id"), str_arg("now_iso"),
                 str_arg("attestation_id_uuid")),
          [](engine::Engine& e, std::string_view hex, std::optional<std::string_view> inline_b64,
             std::optional<std::string_view> ext, std::optional<std::string_view> media, std::string_view key,
             std::string_view now, std::string_view id) {
            return put_blob_signing(e, hex, inline_b64, ext, media, key, now, id);
          }),
      engine_method<kStorageCall>(
          "put_blob_chunk",
          "put_blob_chunk($self, stream_id, seq, body_b64, epoch)\n--\n\nAppends one chunk to a live stream at position "
          "seq: its bytes as an inline blob and its index row, in one transaction. Returns the chunk's SHA-256 as hex.",
          params(str_arg("stream_id"), int_arg<std::uint64_t>("seq"), str_arg("body_b64"),
                 int_arg<std::uint64_t>("epoch")),
          [](engine::Engine& e, std::string_view id, std::uint64_t seq, std::string_view b64, std::uint64_t epoch) {
            return put_blob_chunk(e, id, seq, b64, epoch);
          }),
      engine_method<kStorageCall>(
          "serve_blob_to_peer_json",
          "serve_blob_to_peer_json($self, sha256_hex, requesting_peer_key_id)\n--\n\nThe blob's body as JSON text, as "
          "get_blob_json gives it, for a peer. From the stop tier of disk pressure on, only blobs that this engine "
          "(or its family) holds are served. The peer's key id is not checked.",
          params(str_arg("sha256_hex"), key_id_arg("requesting_peer_key_id")),
          [](engine::Engine& e, std::string_view h, std::string_view) { return serve_blob_to_peer_json(e, h); }),
      engine_method<kLocalCall>(
          "set_perceptual_hash_matcher",
          "set_perceptual_hash_matcher($self, matcher)\n--\n\nInstalls the content matcher that inline signing blob "
          "writes consult: an object whose check(sha256_hex, body) returns None or a mapping with database, score and "
          "threshold. A match or a failure of check refuses the write. None removes the matcher.",
          params(object_arg("matcher")), [](engine::Engine& e, PyObject* matcher) -> Result<std::monostate, PyErrRecord> {
            // Stays null when None is passed, and putting that null into the slot is what removes
            // the matcher.
            std::shared_ptr<const blobs::PerceptualHashMatcher> next;
            // A blob write that still holds the matcher it was shown may drop the last reference on
            // its storage thread: that release waits for the module to hold the interpreter lock.
            if (matcher != Py_None) {
              next = std::make_shared<PyPerceptualHashMatcher>(share_py_object_released_under_lock(matcher));
            }
            // The new matcher goes in and the old one comes out in a single call, so the slot is
            // not left empty between two matchers. A write already consulting the old one keeps it
            // alive through its own reference.
            auto previous = e.backend().matcher().replace(std::move(next));
            // The previous matcher, when nothing else holds it, goes now: the lock is held here.
            previous.reset();
            release_queued_py_objects();
            return std::monostate{};
          }),
  };
  return k;
}

const EngineMethodTables kRegistered{"blobs", "blob storage", blob_methods};

// The payloads its writers take, for the method reference (ffi/json_shapes.hpp): the records the
// payload readers decode (blobs/payload_wire.hpp) before the hashes and Base64 bodies are checked;
// and what its reads give.
namespace {
// Describes the JSON for the reference only; the methods do not read it when they run. A change to
// a payload reader's record or to what a method returns must be repeated here by hand. Method and
// parameter names are plain strings and have to match the tables. For put_blob_signing only
// external_ref_json is listed, as its other arguments are not JSON.
void blobs_shapes(MethodShapes& s) {
  s.takes<blobs::wire::PutBlob>("put_blob_json", "payload_json")
      .takes<blobs::wire::StoreLocal>("store_blob_local_json", "payload_json")
      .takes<blobs::wire::PutChunks>("put_blob_chunks_json", "payload_json")
      .takes<blobs::ExternalRef>("put_blob_signing", "external_ref_json")
      .returns<blobs::shapes::StoredBody>("get_blob_json")
      .returns<blobs::shapes::StoredBody>("serve_blob_to_peer_json")
      .returns<std::vector<std::string>>("list_local_holders_json");
}
}  // namespace
const EngineShapeTables kShapes{"blobs", blobs_shapes};

// The methods of this file that the README lists under "streams and delivery receipts".
std::span<const MethodDef> blob_methods_seal() {
  // Kept in a table of its own because a table is registered under a single heading, and this
  // method belongs under a different one from the rest of blob storage.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "seal_stream",
          "seal_stream($self, stream_id)\n--\n\nWrites the stream's chunk manifest (every chunk in seq order) as a "
          "chunked blob and marks its chunks sealed. Returns the manifest's address as hex.",
          params(str_arg("stream_id")), [](engine::Engine& e, std::string_view id) { return seal_stream(e, id); }),
  };
  return k;
}

const EngineMethodTables kRegisteredSeal{"blobs.seal", "streams and delivery receipts", blob_methods_seal};

// The methods of this file that the README lists under "replication budget and eviction".
std::span<const MethodDef> blob_methods_holders() {
  // The entry's name is also the key under which blobs_shapes declares the returned array of
  // strings, so renaming the method means changing both.
  static const MethodDef k[] = {
      engine_method<kStorageCall>(
          "list_local_holders_json",
          "list_local_holders_json($self, sha256_hex)\n--\n\nThe attesting key ids whose holds-bytes attestations of a "
          "stored blob no withdrawal of theirs retracts, whatever their age, as a JSON array; [] when the blob is not "
          "stored.",
          params(str_arg("sha256_hex")),
          [](engine::Engine& e, std::string_view h) { return list_local_holders_json(e, h); }),
  };
  return k;
}

const EngineMethodTables kRegisteredHolders{"blobs.holders", "replication budget and eviction", blob_methods_holders};

}  // namespace quarn::ffi
