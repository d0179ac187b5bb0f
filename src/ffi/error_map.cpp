/*
 * Turns the C++ error values of the engine and its stores into PyErrRecord values: a Python
 * exception class plus its arguments, returned to the caller. Table-store errors are classified by
 * the suffix of their kind token and a per-domain table, the others mostly by their variant. An
 * error that wraps another is handed to the inner error's mapper, so the same cause gets the same
 * class whichever layer reports it. Many mappers log the full text at Warn first, because the
 * exception they return carries only the short token.
 */
#include "ffi/error_map.hpp"

#include "quarn/crypto/encoding.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "util/log.hpp"
#include "util/quoted.hpp"

namespace quarn::ffi {
namespace {

using errors::Value;

// The table-store mapper's own table: which of the three specific suffixes each domain has.
struct DomainRow {
  // Compared whole with what is left of a token once its suffix is cut off, so "maintenance" does
  // not match a "maintenance_locks" token.
  std::string_view domain;
  // Each flag says whether that suffix earns its own exception class for the domain. Where it is
  // false, the token ends as Permanent although the domain is known.
  bool not_found;
  bool conflict;
  bool backend;
};
// Being listed matters beyond the flags: table_store_error_to_pyerr sends a listed domain through
// the token rules and an unlisted one through its variant. A row with a false flag is therefore
// stricter than no row at all.
constexpr DomainRow kDomains[] = {
    {"tasks", true, true, true},
    {"thoughts", true, true, true},
    {"tickets", true, true, true},
    {"correlations", true, true, true},
    {"incident", true, true, true},
    {"sequence", true, true, true},
    {"occurrence", true, true, true},
    {"scheduled_tasks", true, true, true},
    {"maintenance_locks", true, true, true},
    {"deferral_reports", true, true, true},
    {"creation_ceremonies", true, true, true},
    {"continuity_awareness", true, true, true},
    {"feedback_mappings", true, true, true},
    {"wa_cert", true, true, true},
    {"service_token_revocation", true, true, true},
    {"secrets", true, true, true},
    {"audit", true, true, true},
    {"quarngraph", true, true, true},
    {"quarnnode", true, true, true},
    {"legacy_migration", true, true, true},
    {"telemetry", true, false, true},
    {"maintenance", false, false, true},
};

// Splits the token at the suffix and looks up the rest: "tasks_not_found" without the 10
// characters of "_not_found" leaves "tasks". Returns a pointer into the static table, or nullptr
// when the suffix or the domain does not match.
const DomainRow* find_domain(std::string_view token, std::string_view suffix) {
  // A token that is nothing but the suffix is refused too, as its domain would be empty.
  if (token.size() <= suffix.size() || !token.ends_with(suffix)) return nullptr;
  const auto domain = token.substr(0, token.size() - suffix.size());
  for (const auto& row : kDomains) {
    if (row.domain == domain) return &row;
  }
  return nullptr;
}

// The level is tested first so that the display text and the fields are not built when warnings
// are off.
void warn_with_kind(std::string_view message, const errors::ErrorValue& e, std::string_view kind) {
  if (!log::enabled(log::Level::Warn, log::kBinding)) return;
  log::emit(log::Level::Warn, log::kBinding, message, {{"error", e.display()}, {"kind", kind}});
}

// For errors logged without a kind field; the mappers that use it mostly put the display text in
// the exception as well.
void warn_error_only(std::string_view message, const errors::ErrorValue& e) {
  if (!log::enabled(log::Level::Warn, log::kBinding)) return;
  log::emit(log::Level::Warn, log::kBinding, message, {{"error", e.display()}});
}

// The exception's only argument is the token, so Python code can compare it exactly; the details
// stay in the log.
PyErrRecord token_record(PyExc cls, std::string_view token) { return PyErrRecord::make(cls, std::string(token)); }

// Gives integers in decimal and strings unchanged, without quotes. A value of another type becomes
// an empty string rather than an error.
std::string plain_number(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

// The second exception argument of a schema rejection, built from the fields.
std::string schema_detail(const errors::SchemaError& e) {
  using K = errors::SchemaError::Kind;
  // The named cases index the fields by position, so they rely on the order and number of fields
  // those variants are built with. Fields "a", "str", "int" give "a:expected=str,got=int"; fields
  // 12 and 10 give "got=12,max=10".
  const auto& f = e.fields();
  switch (e.variant()) {
    case K::FieldTypeMismatch:
      return plain_number(f[0]) + ":expected=" + plain_number(f[1]) + ",got=" + plain_number(f[2]);
    case K::AttemptIndexOutOfRange:
      return "got=" + plain_number(f[0]) + ",max=" + plain_number(f[1]);
    default:
      return f.empty() ? std::string() : plain_number(f[0]);
  }
}

}  // namespace

// Permanent is the starting class and stays for an unknown suffix, an unknown domain or a false
// flag. "tasks_conflict" becomes Conflict, while "telemetry_conflict" finds its row, sees the flag
// false, matches no later suffix and stays Permanent.
PyErrRecord pyerr_from_kind(std::string_view token, std::string message) {
  PyExc cls = PyExc::Permanent;
  if (const auto* row = find_domain(token, "_not_found"); row && row->not_found) {
    cls = PyExc::NotFound;
  } else if (const auto* row = find_domain(token, "_conflict"); row && row->conflict) {
    cls = PyExc::Conflict;
  } else if (const auto* row = find_domain(token, "_backend"); row && row->backend) {
    cls = PyExc::Transient;
  }
  return PyErrRecord::make(cls, std::move(message));
}

// A store whose domain has a row follows it; a store without one (a new table store needs none)
// raises NotFound, Conflict and Transient for those three kinds, as the rows of the common case do.
PyErrRecord table_store_error_to_pyerr(errors::TableStoreError e) {
  // Searches by the domain alone, so a listed domain whose flag is false still goes to the token
  // rules and cannot reach the switch below.
  const bool listed = std::any_of(std::begin(kDomains), std::end(kDomains),
                                  [&](const DomainRow& row) { return row.domain == e.domain(); });
  if (listed) return pyerr_from_kind(e.kind(), e.display());
  using K = errors::TableStoreErrorKind;
  switch (e.variant()) {
    case K::NotFound:
      return PyErrRecord::make(PyExc::NotFound, e.display());
    case K::Conflict:
      return PyErrRecord::make(PyExc::Conflict, e.display());
    case K::Backend:
      return PyErrRecord::make(PyExc::Transient, e.display());
    default:
      return PyErrRecord::make(PyExc::Permanent, e.display());
  }
}

PyErrRecord telemetry_error_to_pyerr(errors::TelemetryError e) { return pyerr_from_kind(e.kind(), e.display()); }

PyErrRecord incident_error_to_pyerr(errors::IncidentError e) { return pyerr_from_kind(e.kind(), e.display()); }

PyErrRecord secrets_error_to_pyerr(errors::SecretsError e) { return by_kind_to_pyerr(std::move(e)); }

PyErrRecord graph_store_error_to_pyerr(errors::GraphStoreError e) { return by_kind_to_pyerr(std::move(e)); }

PyErrRecord blob_error_to_pyerr(errors::BlobError e) {
  warn_with_kind("blob storage error", e, e.kind());
  const bool backend = e.variant() == errors::BlobError::Kind::Backend;
  return token_record(backend ? PyExc::RuntimeError : PyExc::ValueError, e.kind());
}

PyErrRecord read_error_to_pyerr(errors::ReadError e) {
  warn_with_kind("read error", e, e.kind());
  const bool backend = e.variant() == errors::ReadError::Kind::Backend;
  return token_record(backend ? PyExc::RuntimeError : PyExc::ValueError, e.kind());
}

// An admission failure passes its message on unlogged as a ValueError; the other case goes through
// the read mapper, which logs and reduces it to a token.
PyErrRecord read_failure_to_pyerr(errors::ReadFailure f) {
  if (auto* admission = std::get_if<errors::AdmissionFailure>(&f))
    return PyErrRecord::make(PyExc::ValueError, std::move(admission->message));
  return read_error_to_pyerr(std::move(std::get<errors::ReadError>(f)));
}

PyErrRecord outbound_error_to_pyerr(errors::OutboundError e) {
  warn_with_kind("outbound error", e, e.kind());
  const bool backend = e.variant() == errors::OutboundError::Kind::Backend;
  return token_record(backend ? PyExc::RuntimeError : PyExc::ValueError, e.kind());
}

// The class is chosen by comparing enumerators, so their order in AuditError::Kind matters: a kind
// declared after NotFound becomes a RuntimeError.
PyErrRecord audit_error_to_pyerr(errors::AuditError e) {
  using K = errors::AuditError::Kind;
  warn_with_kind("audit error", e, e.kind());
  // The first five kinds are the caller's (argument, chain, signature, conflict, not found).
  const bool caller = e.variant() <= K::NotFound;
  return token_record(caller ? PyExc::ValueError : PyExc::RuntimeError, e.kind());
}

// Rate limiting is grouped with backend failures as a RuntimeError, since it does not come from a
// wrong argument.
PyErrRecord federation_error_to_pyerr(errors::FederationError e) {
  using K = errors::FederationError::Kind;
  warn_with_kind("federation error", e, e.kind());
  const bool backend = e.variant() == K::RateLimited || e.variant() == K::Backend;
  return token_record(backend ? PyExc::RuntimeError : PyExc::ValueError, e.kind());
}

PyErrRecord emit_error_to_pyerr(errors::EmitError e) {
  using K = errors::EmitError::Kind;
  warn_error_only("federation emit error", e);
  switch (e.variant()) {
    case K::Audit:
      // The inner mapper logs again, with the kind, and its exception carries only the audit token
      // instead of this error's display text.
      return audit_error_to_pyerr(*e.audit_error());
    case K::InvalidArgument:
      return PyErrRecord::make(PyExc::ValueError, e.display());
    default:
      return PyErrRecord::make(PyExc::RuntimeError, e.display());
  }
}

// Unwraps one layer at a time, each mapper logging its own. An audit error inside an emit error
// inside a backfill error leaves three warnings and ends as the audit mapper's exception.
PyErrRecord backfill_error_to_pyerr(errors::BackfillError e) {
  warn_error_only("federation backfill error", e);
  if (const auto* emit = e.emit_error()) return emit_error_to_pyerr(*emit);
  if (const auto* audit = e.audit_error()) return audit_error_to_pyerr(*audit);
  return PyErrRecord::make(PyExc::ValueError, e.display());
}

// The three variants tested here depend on what the caller supplied or configured; the rest become
// RuntimeError.
PyErrRecord local_signer_error_to_pyerr(errors::LocalSignerError e) {
  using K = errors::LocalSignerError::Kind;
  warn_error_only("local signer error", e);
  const auto v = e.variant();
  const bool caller = v == K::SeedWrongLength || v == K::PqcArgsMismatch || v == K::PqcNotConfigured;
  return PyErrRecord::make(caller ? PyExc::ValueError : PyExc::RuntimeError, e.display());
}

PyErrRecord engine_sign_error_to_pyerr(errors::EngineSignError e) {
  // Returns before the warning below because the inner mapper writes its own, so either path logs
  // once.
  if (const auto* inner = e.local_error()) return local_signer_error_to_pyerr(*inner);
  warn_error_only("local signer error", e);
  return PyErrRecord::make(PyExc::RuntimeError, e.display());
}

PyErrRecord trust_grant_read_error_to_pyerr(errors::TrustGrantReadError e) {
  warn_error_only("federation read error", e);
  if (const auto* audit = e.audit_error()) return audit_error_to_pyerr(*audit);
  // The KeyError names what is missing ("grant {}", "STH for tenant {}", ...), without the
  // "not found: " of the logged display.
  const std::string* what = e.text_field(0);
  return PyErrRecord::make(PyExc::KeyError, what != nullptr ? *what : e.display());
}

// The default case passes the bare token, while the other cases pass the display text; callers
// that read the argument see different forms.
PyErrRecord store_error_to_pyerr(errors::StoreError e) {
  using K = errors::StoreError::Kind;
  warn_with_kind("fountain store error", e, e.kind());
  switch (e.variant()) {
    case K::NotImplemented:
    case K::Backend:
    case K::Migration:
      return PyErrRecord::make(PyExc::RuntimeError, e.display());
    case K::Transient:
      return PyErrRecord::make(PyExc::Transient, e.display());
    default:
      return token_record(PyExc::ValueError, e.kind());
  }
}

PyErrRecord derived_error_to_pyerr(errors::DerivedError e) {
  using K = errors::DerivedError::Kind;
  warn_with_kind("derived error", e, e.kind());
  const bool backend = e.variant() == K::Backend || e.variant() == K::NotImplemented;
  return token_record(backend ? PyExc::RuntimeError : PyExc::ValueError, e.kind());
}

// Builds one or two exception arguments: the kind token first, then a detail for schema, scope and
// pipeline-invariant errors. The variant also tells the real type of the inner error, which is
// what makes the static casts below valid; a case must cast only to the type its variant wraps.
PyErrRecord ingest_error_to_pyerr(errors::IngestError e) {
  using K = errors::IngestError::Kind;
  const std::string token(e.kind());
  std::optional<std::string> detail;
  PyExc cls = PyExc::ValueError;
  switch (e.variant()) {
    case K::Schema:
      detail = schema_detail(*static_cast<const errors::SchemaError*>(e.inner()));
      break;
    case K::Scope:
      detail = std::string(e.inner()->token());
      break;
    case K::Verify:
    case K::Scrub:
      break;
    case K::Store:
      // A write the database gave up for a lock fault is one the collector may simply send again.
      cls = static_cast<const errors::StoreError*>(e.inner())->variant() == errors::StoreError::Kind::Transient
                ? PyExc::Transient
                : PyExc::RuntimeError;
      break;
    case K::Sign:
      cls = PyExc::RuntimeError;
      break;
    case K::PipelineInvariant:
      cls = PyExc::RuntimeError;
      detail = *e.text_field(0);
      break;
  }
  // Runs before the record is built because the detail is copied into the log here and moved out
  // afterwards.
  if (log::enabled(log::Level::Warn, log::kBinding)) {
    std::vector<log::Field> fields{{"error", e.display()}, {"kind", token}};
    if (detail) fields.emplace_back("detail", *detail);
    log::emit(log::Level::Warn, log::kBinding, "ingest rejected", std::move(fields));
  }
  PyErrRecord rec{cls, {token}};
  if (detail) rec.args.push_back(std::move(*detail));
  return rec;
}

// Unlike most mappers here it logs nothing itself; only a wrapped local signer error is logged, by
// its own mapper.
PyErrRecord engine_error_to_pyerr(errors::EngineError e) {
  using K = errors::EngineError::Kind;
  // Must come before the switch: a wrapped signer error may be the caller's fault and become a
  // ValueError, whereas the LocalSigner case below would make it a RuntimeError.
  if (const auto* local = e.local_signer_error()) return local_signer_error_to_pyerr(*local);
  PyExc cls = PyExc::RuntimeError;
  switch (e.variant()) {
    // The caller's arguments.
    case K::UnrecognizedDsn:
    case K::InvalidSigningKeyId:
    case K::LocalIdentity:
    case K::InvalidCacheMode:
    case K::InvalidByteSize:
    case K::DiskPressureNotADict:
    case K::DiskPressureEntryType:
    case K::ThresholdNaN:
    case K::UnknownSubstrate:
    case K::ConsumerNameEmpty:
    case K::ConsumerNameTooLong:
      cls = PyExc::ValueError;
      break;
    // The process's one engine.
    case K::ConfigMismatch:
      cls = PyExc::EngineConfigMismatch;
      break;
    case K::Closed:
      cls = PyExc::EngineClosed;
      break;
    // Everything the caller cannot mend by changing the arguments.
    case K::BackendOpen:
    case K::SignerBootstrap:
    case K::LocalSigner:
    case K::NoEngine:
    case K::ConsumerRegistryFull:
    case K::CloseRefused:
    case K::SubscriptionRegistryFull:
      cls = PyExc::RuntimeError;
      break;
  }
  return PyErrRecord::make(cls, e.display());
}

// Decodes a digest given as hex text and returns failures as ValueError records. 64 characters
// give the 32 bytes wanted; 62 valid ones decode to 31 and are refused with "got 31 bytes".
Result<std::array<std::uint8_t, 32>, PyErrRecord> parse_sha256_hex(std::string_view text) {
  auto bytes = crypto::hex_decode(text);
  if (!bytes) return fail(PyErrRecord::make(PyExc::ValueError, "sha256 hex decode: " + bytes.error().message));
  // Has to precede the copy, which reads exactly 32 bytes whatever the decoded length.
  if (bytes->size() != 32) {
    return fail(PyErrRecord::make(PyExc::ValueError, "sha256 must be 32 bytes (64 hex chars), got " +
                                                         std::to_string(bytes->size()) + " bytes"));
  }
  std::array<std::uint8_t, 32> out{};
  std::copy_n(bytes->begin(), 32, out.begin());
  return out;
}

}  // namespace quarn::ffi
