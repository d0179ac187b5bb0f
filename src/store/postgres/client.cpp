/*
 * Runs SQL over one libpq session and decodes binary results into C++ values. A statement goes
 * through bind, which prepares it or finds it in the per-connection cache, checks and encodes the
 * parameters, and then through execution to finish, which turns the raw result into an owned
 * handle or a PgError. Rows read their cells from that handle, and the FromPg decoders interpret
 * the bytes. The cache, the lock-fault flag and the unusable flag are shared by these calls. A
 * transaction borrows the connection, which must outlive it, and rolls back on destruction unless
 * it was finished.
 */
#include "store/postgres/client.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "util/log.hpp"

namespace quarn::store::pg {
namespace {

// Microseconds from the Unix epoch to PostgreSQL's own, 30 years with 7 leap days later: 10,957
// days × 86,400 s × 1,000,000.
constexpr std::int64_t kPgEpochOffsetUs = 946'684'800'000'000;

// An absent field and a null result both read as the empty string, so callers test empty() to
// learn whether the server sent a field.
std::string field(const PGresult* res, int code) {
  const char* v = res != nullptr ? PQresultErrorField(res, code) : nullptr;
  return v != nullptr ? v : "";
}

// libpq's multi-line messages on one line, without the trailing newline.
std::string tidy(std::string msg) {
  std::string out;
  out.reserve(msg.size());
  for (std::size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (c == '\n' || c == '\t') {
      // A run of breaks gives one space, and none at the start: "a\n\tb\n" becomes "a b", the last
      // space being trimmed after the loop.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The wire format is big-endian and values may be unaligned, hence memcpy and then a swap, which
// presumes a little-endian host. Bytes 00 00 01 02 read as 258. The caller must have checked that
// enough bytes are there.
std::uint32_t be32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return std::byteswap(v);
}
std::uint64_t be64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return std::byteswap(v);
}
std::uint16_t be16(const char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return std::byteswap(v);
}

// Fixed-width decoders call this before they touch the data, since the be16, be32 and be64 readers
// check no bounds.
Result<void, std::string> want_len(int have, int want) {
  if (have != want) return fail("invalid length " + std::to_string(have) + ", expected " + std::to_string(want));
  return {};
}

// One-dimensional array of variable-length elements; `strip_version` drops jsonb's leading version byte.
Result<std::vector<std::string>, std::string> decode_array(const char* data, int len, bool strip_version_if_jsonb) {
  // The fixed header is 12 bytes: dimension count, flags and element type. Each dimension then
  // adds 8 bytes, its length and lower bound, so elements of a one-dimensional array start at 20.
  if (len < 12) return fail(std::string("truncated array"));
  const std::int32_t ndim = static_cast<std::int32_t>(be32(data));
  const Oid elem = be32(data + 8);
  std::vector<std::string> out;
  // PostgreSQL sends an empty array with zero dimensions and no dimension header, so this must
  // come before the check for 20 bytes.
  if (ndim == 0) return out;
  if (ndim != 1) return fail("array has " + std::to_string(ndim) + " dimensions, expected 1");
  if (len < 20) return fail(std::string("truncated array"));
  const std::int32_t count = static_cast<std::int32_t>(be32(data + 12));
  if (count < 0) return fail(std::string("negative array length"));
  std::size_t pos = 20;
  // The count comes from the message, so the reservation is capped; a longer array grows as its
  // elements prove to be present.
  out.reserve(static_cast<std::size_t>(count) < 4096 ? count : 4096);
  // Each element is a 4-byte length and its bytes. For {"a","bc"} `pos` goes 20, 24, 25, 29, 31,
  // and 31 is the whole length.
  for (std::int32_t i = 0; i < count; ++i) {
    if (pos + 4 > static_cast<std::size_t>(len)) return fail(std::string("truncated array"));
    const std::int32_t n = static_cast<std::int32_t>(be32(data + pos));
    pos += 4;
    // A length of -1 marks NULL, which a vector of plain strings cannot hold; refusing it also
    // keeps a negative number out of the bounds check below.
    if (n < 0) return fail("array element " + std::to_string(i) + " is NULL");
    if (pos + n > static_cast<std::size_t>(len)) return fail(std::string("truncated array"));
    std::string_view v(data + pos, n);
    // The element type in the header decides, not the caller's flag alone: json elements carry no
    // version byte and pass through whole.
    if (strip_version_if_jsonb && elem == oid::kJsonb) {
      if (v.empty() || v[0] != '\x01') return fail(std::string("unsupported jsonb version"));
      v.remove_prefix(1);
    }
    out.emplace_back(v);
    pos += n;
  }
  return out;
}

// Server notices ("relation ... already exists, skipping", the FATAL of a terminated session) go to the log, never to
// the host process's stderr.
void route_notice(void*, const char* message) {
  if (log::enabled(log::Level::Debug, log::kStore))
    log::debug(log::kStore, "postgres notice", {{"message", tidy(message != nullptr ? message : "")}});
}

}  // namespace

// ---- PgError ------------------------------------------------------------------------------------------------------

PgError PgError::server_from(const pg_result* cres, std::string_view fallback) {
  // libpq's accessors take a non-const PGresult; the result is only read here and stays owned by
  // the caller.
  auto* res = const_cast<PGresult*>(reinterpret_cast<const PGresult*>(cres));
  PgError e;
  e.kind = Kind::Server;
  e.sqlstate = field(res, PG_DIAG_SQLSTATE);
  e.message = field(res, PG_DIAG_MESSAGE_PRIMARY);
  e.constraint = field(res, PG_DIAG_CONSTRAINT_NAME);
  e.detail = field(res, PG_DIAG_MESSAGE_DETAIL);
  e.schema = field(res, PG_DIAG_SCHEMA_NAME);
  e.table = field(res, PG_DIAG_TABLE_NAME);
  e.column = field(res, PG_DIAG_COLUMN_NAME);
  e.severity = field(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  // The untranslated severity is preferred; servers that do not send that field still give the
  // localized one.
  if (e.severity.empty()) e.severity = field(res, PG_DIAG_SEVERITY);
  // A server error carries a primary message, so its absence is what separates a lost connection
  // from a refused statement. The text is then sought in the fallback, in the result itself, and
  // last in a fixed phrase, so `message` is not left empty.
  if (e.message.empty()) {
    // No server fields: the connection failed underneath the statement.
    e.kind = Kind::Connection;
    e.message = tidy(std::string(fallback));
    if (e.message.empty() && res != nullptr) e.message = tidy(PQresultErrorMessage(res));
    if (e.message.empty()) e.message = "connection lost";
    e.display = "connection error: " + e.message;
    return e;
  }
  // For a unique violation this reads like "db error: ERROR: duplicate key value violates unique
  // constraint ...".
  e.display = "db error: " + (e.severity.empty() ? std::string("ERROR") : e.severity) + ": " + e.message;
  return e;
}

// The text is put on one line here because libpq's connection messages often span several.
PgError PgError::connection(std::string message) {
  PgError e;
  e.kind = Kind::Connection;
  e.message = tidy(std::move(message));
  e.display = "connection error: " + e.message;
  return e;
}

PgError PgError::parameter(std::string message) {
  PgError e;
  e.kind = Kind::Parameter;
  e.message = std::move(message);
  e.display = "parameter error: " + e.message;
  return e;
}

PgError PgError::row_count() {
  PgError e;
  e.kind = Kind::RowCount;
  e.message = std::string(kRowCountText);
  e.display = e.message;
  return e;
}

// The column name goes into its own field as well as the display text, so a caller can tell which
// column failed without parsing.
PgError PgError::decode(std::string_view column, std::string_view reason) {
  PgError e;
  e.kind = Kind::Decode;
  e.message = std::string(reason);
  e.column = std::string(column);
  e.display = "decode column " + std::string(column) + ": " + std::string(reason);
  return e;
}

PgError PgError::usage(std::string message) {
  PgError e;
  e.kind = Kind::Usage;
  e.message = std::move(message);
  e.display = e.message;
  return e;
}

// ---- column decoding ----------------------------------------------------------------------------------------------

std::string detail::wrong_type_reason(std::string_view wanted, Oid have) {
  return "cannot read PostgreSQL type " + type_name(have) + " as " + std::string(wanted);
}

// The decoders come in pairs: accepts() judges the column type and decode() relies on that
// verdict, most ignoring the type they are given. SQL NULL has to be handled before decode(),
// which sees just bytes and a length.
bool FromPg<std::string>::accepts(Oid t) {
  return t == oid::kText || t == oid::kVarchar || t == oid::kBpchar || t == oid::kName || t == oid::kUnknown;
}
Result<std::string, std::string> FromPg<std::string>::decode(Oid, const char* d, int n) { return std::string(d, n); }

bool FromPg<std::string_view>::accepts(Oid t) { return FromPg<std::string>::accepts(t); }
// Borrows the bytes of the result, so the view must not outlive the result handle; the std::string
// decoder copies instead.
Result<std::string_view, std::string> FromPg<std::string_view>::decode(Oid, const char* d, int n) {
  return std::string_view(d, static_cast<std::size_t>(n));
}

bool FromPg<std::int16_t>::accepts(Oid t) { return t == oid::kInt2; }
Result<std::int16_t, std::string> FromPg<std::int16_t>::decode(Oid, const char* d, int n) {
  if (auto ok = want_len(n, 2); !ok) return fail(ok.error());
  return static_cast<std::int16_t>(be16(d));
}

bool FromPg<std::int32_t>::accepts(Oid t) { return t == oid::kInt4; }
Result<std::int32_t, std::string> FromPg<std::int32_t>::decode(Oid, const char* d, int n) {
  if (auto ok = want_len(n, 4); !ok) return fail(ok.error());
  return static_cast<std::int32_t>(be32(d));
}

// Integer reads do not widen: an int4 column is refused as std::int64_t, as its value is four
// bytes on the wire and not eight.
bool FromPg<std::int64_t>::accepts(Oid t) { return t == oid::kInt8; }
Result<std::int64_t, std::string> FromPg<std::int64_t>::decode(Oid, const char* d, int n) {
  if (auto ok = want_len(n, 8); !ok) return fail(ok.error());
  return static_cast<std::int64_t>(be64(d));
}

bool FromPg<double>::accepts(Oid t) { return t == oid::kFloat8; }
Result<double, std::string> FromPg<double>::decode(Oid, const char* d, int n) {
  if (auto ok = want_len(n, 8); !ok) return fail(ok.error());
  // Floats travel as their IEEE 754 bits in big-endian order, so the swapped integer is
  // reinterpreted and not converted.
  return std::bit_cast<double>(be64(d));
}

bool FromPg<float>::accepts(Oid t) { return t == oid::kFloat4; }
Result<float, std::string> FromPg<float>::decode(Oid, const char* d, int n) {
  if (auto ok = want_len(n, 4); !ok) return fail(ok.error());
  return std::bit_cast<float>(be32(d));
}

bool FromPg<bool>::accepts(Oid t) { return t == oid::kBool; }
Result<bool, std::string> FromPg<bool>::decode(Oid, const char* d, int n) {
  if (auto ok = want_len(n, 1); !ok) return fail(ok.error());
  return d[0] != 0;
}

bool FromPg<Bytes>::accepts(Oid t) { return t == oid::kBytea; }
Result<Bytes, std::string> FromPg<Bytes>::decode(Oid, const char* d, int n) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(d), reinterpret_cast<const std::uint8_t*>(d) + n);
}

// A view into the result's memory, unlike Bytes above, which owns a copy; it ends with the result.
bool FromPg<std::span<const std::uint8_t>>::accepts(Oid t) { return t == oid::kBytea; }
Result<std::span<const std::uint8_t>, std::string> FromPg<std::span<const std::uint8_t>>::decode(Oid, const char* d,
                                                                                                 int n) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(d), static_cast<std::size_t>(n));
}

bool FromPg<Timestamp>::accepts(Oid t) { return t == oid::kTimestamptz || t == oid::kTimestamp; }
Result<Timestamp, std::string> FromPg<Timestamp>::decode(Oid, const char* d, int n) {
  if (auto ok = want_len(n, 8); !ok) return fail(ok.error());
  const auto us = static_cast<std::int64_t>(be64(d));
  // PostgreSQL encodes infinity and -infinity as the extreme 64-bit values. They must be caught
  // before the epoch shift, which would overflow on the largest one.
  if (us == INT64_MAX || us == INT64_MIN) return fail(std::string("timestamp is infinite"));
  return Timestamp(std::chrono::microseconds(us + kPgEpochOffsetUs));
}

bool FromPg<Json>::accepts(Oid t) { return t == oid::kJson || t == oid::kJsonb; }
Result<Json, std::string> FromPg<Json>::decode(Oid t, const char* d, int n) {
  // Binary jsonb is a version byte, 1, followed by the JSON text; json is the text alone. The
  // length is tested first so that an empty value is not indexed. The JSON itself is not parsed
  // here.
  if (t == oid::kJsonb) {
    if (n < 1 || d[0] != '\x01') return fail(std::string("unsupported jsonb version"));
    return Json{std::string(d + 1, n - 1)};
  }
  return Json{std::string(d, n)};
}

// Same layout rules as Json, but the text is borrowed from the result and must not outlive it.
bool FromPg<JsonView>::accepts(Oid t) { return FromPg<Json>::accepts(t); }
Result<JsonView, std::string> FromPg<JsonView>::decode(Oid t, const char* d, int n) {
  if (t == oid::kJsonb) {
    if (n < 1 || d[0] != '\x01') return fail(std::string("unsupported jsonb version"));
    return JsonView{std::string_view(d + 1, static_cast<std::size_t>(n - 1))};
  }
  return JsonView{std::string_view(d, static_cast<std::size_t>(n))};
}

bool FromPg<Numeric>::accepts(Oid t) { return t == oid::kNumeric; }
// The wire form is an 8-byte header and then base-10000 digits, where `weight` is the power of
// 10000 of the first digit and `dscale` the number of decimals to show. 1234567.89 arrives as
// digits 123, 4567, 8900 with weight 1 and dscale 2.
Result<Numeric, std::string> FromPg<Numeric>::decode(Oid, const char* d, int n) {
  if (n < 8) return fail(std::string("truncated numeric"));
  const int ndigits = static_cast<std::int16_t>(be16(d));
  const int weight = static_cast<std::int16_t>(be16(d + 2));
  const std::uint16_t sign = be16(d + 4);
  const int dscale = static_cast<std::int16_t>(be16(d + 6));
  // The exact length check lets the digit reader below index by `ndigits` without a further bounds
  // test.
  if (ndigits < 0 || n != 8 + 2 * ndigits || dscale < 0) return fail(std::string("malformed numeric"));
  if (sign == 0xC000) return Numeric{"NaN"};
  if (sign == 0xD000) return Numeric{"Infinity"};
  if (sign == 0xF000) return Numeric{"-Infinity"};
  // Positions outside the stored digits count as zero, because PostgreSQL leaves out leading and
  // trailing zero groups.
  auto digit = [&](int i) -> int { return i >= 0 && i < ndigits ? be16(d + 8 + 2 * i) : 0; };
  auto pad4 = [](int v) {
    std::string s = std::to_string(v);
    return std::string(4 - s.size(), '0') + s;
  };
  std::string out;
  if (sign == 0x4000) out.push_back('-');
  if (weight < 0) {
    out.push_back('0');
  } else {
    // The first group is written unpadded and later ones with four places: 123 and 4567 give
    // "1234567", while 1 and 5 give "10005".
    for (int i = 0; i <= weight; ++i) out += i == 0 ? std::to_string(digit(i)) : pad4(digit(i));
  }
  if (dscale > 0) {
    std::string frac;
    // Starts with the group just after the decimal point, which may lie before the first stored
    // digit. For 0.00001234 the weight is -2, so i = -1 gives "0000" and i = 0 gives "1234".
    for (int i = weight + 1; static_cast<int>(frac.size()) < dscale; ++i) frac += pad4(digit(i));
    // Whole groups may overshoot the scale: "8900" with dscale 2 is cut to "89".
    frac.resize(dscale);
    out += '.' + frac;
  }
  return Numeric{std::move(out)};
}

bool FromPg<Uuid>::accepts(Oid t) { return t == oid::kUuid; }
Result<Uuid, std::string> FromPg<Uuid>::decode(Oid, const char* d, int n) {
  if (auto ok = want_len(n, 16); !ok) return fail(ok.error());
  Uuid u;
  // A UUID is sent as 16 bytes in their printed order, so nothing is swapped.
  std::memcpy(u.bytes.data(), d, 16);
  return u;
}

bool FromPg<std::vector<std::string>>::accepts(Oid t) {
  return t == oid::kTextArray || t == oid::kVarcharArray || t == oid::kBpcharArray;
}
// The flag is false because text elements have no version byte to drop.
Result<std::vector<std::string>, std::string> FromPg<std::vector<std::string>>::decode(Oid, const char* d, int n) {
  return decode_array(d, n, false);
}

bool FromPg<std::vector<Json>>::accepts(Oid t) { return t == oid::kJsonbArray || t == oid::kJsonArray; }
// Takes both json[] and jsonb[]; decode_array removes the version byte from jsonb elements, so
// either way each Json holds bare text.
Result<std::vector<Json>, std::string> FromPg<std::vector<Json>>::decode(Oid, const char* d, int n) {
  auto items = decode_array(d, n, true);
  if (!items) return fail(items.error());
  std::vector<Json> out;
  out.reserve(items->size());
  for (auto& s : *items) out.push_back(Json{std::move(s)});
  return out;
}

// ---- rows ---------------------------------------------------------------------------------------------------------

namespace {
// Casts constness away for libpq's accessors, which take a non-const pointer even to read.
PGresult* res_of(const ResultHandle& h) { return const_cast<PGresult*>(reinterpret_cast<const PGresult*>(h.get())); }
}  // namespace

int PgRow::column_count() const { return PQnfields(res_of(res_)); }
std::string_view PgRow::column_name(int i) const {
  const char* n = PQfname(res_of(res_), i);
  return n != nullptr ? n : "";
}
Oid PgRow::column_type(int i) const { return PQftype(res_of(res_), i); }

// The search starts where the last one ended and wraps, so reading columns in result order hits on
// the first comparison. With 3 columns and the hint at 2 it tries 2, 0, 1. A result without
// columns skips the loop, so `% n` never divides by zero. A miss returns -1 and leaves the hint
// alone.
int PgRow::column_index(std::string_view name) const {
  // Exact, case-sensitive match (PQfnumber would fold case and interpret quotes).
  PGresult* r = res_of(res_);
  const int n = PQnfields(r);
  for (int k = 0; k < n; ++k) {
    const int i = (hint_ + k) % n;
    if (name == PQfname(r, i)) {
      hint_ = i + 1 == n ? 0 : i + 1;
      return i;
    }
  }
  return -1;
}

// Prefers the column's name even when it was asked for by index; an index past the end has no name
// and is shown as a number.
std::string PgRow::name_for_error(ColumnRef col) const {
  if (col.by_name()) return std::string(col.name());
  if (col.index() < column_count()) return std::string(column_name(col.index()));
  return std::to_string(col.index());
}

// Resolves a column and checks its range before any libpq accessor sees the index. SQL NULL comes
// back as a success with a null data pointer, whereas an empty value has a non-null pointer and
// length 0.
Result<PgRow::Cell, PgError> PgRow::cell(ColumnRef col) const {
  PGresult* r = res_of(res_);
  int i = col.by_name() ? column_index(col.name()) : col.index();
  if (i < 0 || i >= PQnfields(r)) {
    if (col.by_name()) return fail(PgError::decode(col.name(), "no such column"));
    return fail(PgError::decode(std::to_string(col.index()), "column index out of range"));
  }
  Cell c{i, PQftype(r, i), nullptr, 0};
  if (!PQgetisnull(r, row_, i)) {
    c.data = PQgetvalue(r, row_, i);
    c.length = PQgetlength(r, row_, i);
  }
  return c;
}

// Skips the range check and the error report that cell() makes, so the index must already be known
// to be valid.
PgRow::Raw PgRow::raw(int index) const {
  PGresult* r = res_of(res_);
  const int length = PQgetlength(r, row_, index);
  // Only an empty value can be SQL NULL: the null flag is asked for those alone.
  if (length == 0 && PQgetisnull(r, row_, index)) return Raw{nullptr, 0};
  return Raw{PQgetvalue(r, row_, index), length};
}

// A column that cannot be resolved answers false, the same as a value that is present; only cell()
// tells the two apart.
bool PgRow::is_null(ColumnRef col) const {
  auto c = cell(col);
  return c && c->data == nullptr;
}

PgRows::PgRows(ResultHandle res) : res_(std::move(res)) {
  rows_ = static_cast<std::size_t>(PQntuples(res_of(res_)));
}

// libpq gives the count as text, "3" after an UPDATE of three rows, and an empty string for
// commands that have none, such as CREATE TABLE; those fall back to the row count of the result.
std::uint64_t PgRows::affected() const {
  const char* n = PQcmdTuples(res_of(res_));
  if (n == nullptr || *n == '\0') return rows_;
  return std::strtoull(n, nullptr, 10);
}

// ---- connection ---------------------------------------------------------------------------------------------------

PgConnection::PgConnection(pg_conn* conn, std::string secret)
    : conn_(conn), secret_(std::move(secret)), owner_pid_(getpid()) {}

PgConnection::~PgConnection() {
  if (conn_ == nullptr) return;
  // In a child after fork() the socket is shared with the parent: closing the session here (Terminate message,
  // TLS close) would end the parent's session. Leave it to the parent.
  if (getpid() != owner_pid_) return;
  // Also frees the PGconn, so messages obtained from PQerrorMessage are gone after this.
  PQfinish(conn_);
}

Result<std::unique_ptr<PgConnection>, PgError> PgConnection::open(const PgConnectConfig& config) {
  // Two parallel arrays of borrowed pointers into `config`, each closed by a null as libpq
  // requires; they are needed just for the connect call.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : config.options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
  if (conn == nullptr) return fail(PgError::connection("out of memory"));
  // libpq returns an object even when connecting fails, and it holds the reason. The message is
  // copied and masked first, then PQfinish frees the object.
  if (PQstatus(conn) != CONNECTION_OK) {
    PgError e = PgError::connection(mask_secret(PQerrorMessage(conn), config.password));
    e.display = mask_secret(e.display, config.password);
    PQfinish(conn);
    return fail(std::move(e));
  }
  PQsetNoticeProcessor(conn, route_notice, nullptr);
  return std::unique_ptr<PgConnection>(new PgConnection(conn, config.password));
}

// The session's password is masked out because libpq's text may quote connection settings; errors
// of a lost connection therefore go through here.
PgError PgConnection::connection_error() const {
  PgError e = PgError::connection(mask_secret(PQerrorMessage(conn_), secret_));
  return e;
}

// `unusable_` covers a session whose socket still looks healthy but whose protocol state is
// unknown, as after an abandoned pipeline.
bool PgConnection::is_broken() const {
  return conn_ == nullptr || unusable_ || PQstatus(conn_) != CONNECTION_OK;
}

int PgConnection::backend_pid() const { return conn_ != nullptr ? PQbackendPID(conn_) : 0; }

PgConnection::TxState PgConnection::tx_state() const {
  switch (PQtransactionStatus(conn_)) {
    case PQTRANS_IDLE: return TxState::Idle;
    case PQTRANS_INTRANS: return TxState::InTransaction;
    case PQTRANS_INERROR: return TxState::Failed;
    case PQTRANS_ACTIVE: return TxState::Active;
    default: return TxState::Unknown;
  }
}

// Meant for an idle session: one in a transaction answers false even if the server is there. The
// poll has a zero timeout, so it does not wait.
bool PgConnection::check_alive() {
  if (is_broken() || tx_state() != TxState::Idle) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r == 0) return true;  // nothing arrived while idle: the usual case, no round trip
  // An interrupted poll proves nothing either way, so it falls through to the round trip.
  if (r < 0 && errno != EINTR) return false;
  // The server spoke while we were idle: typically the FATAL message and EOF of a terminated session. Read it, then
  // prove the session with an empty round trip.
  if (PQconsumeInput(conn_) == 0 || is_broken()) return false;
  while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  PGresult* res = PQexec(conn_, "");
  // Empty SQL has its own result status, so anything else, such as a pending FATAL error, counts
  // as dead.
  const bool ok = res != nullptr && PQresultStatus(res) == PGRES_EMPTY_QUERY;
  PQclear(res);
  return ok && !is_broken() && tx_state() == TxState::Idle;
}

void PgConnection::forget(const std::string& sql) {
  // Drops the cache entry even when the server-side statement cannot be closed. Pointers to the
  // entry become invalid here.
  auto it = statements_.find(sql);
  if (it == statements_.end()) return;
  // Closing the statement needs an idle, healthy session outside a pipeline; otherwise the name is simply never
  // used again.
  if (!is_broken() && tx_state() == TxState::Idle && PQpipelineStatus(conn_) == PQ_PIPELINE_OFF) {
    const std::string sql_text = "DEALLOCATE " + it->second.name;
    PQclear(PQexec(conn_, sql_text.c_str()));
  }
  statements_.erase(it);
}

// Returns a pointer into the cache, valid until the entry is forgotten or the cache is emptied. A
// miss costs two round trips, prepare and describe, and a hit none.
Result<const PgConnection::Prepared*, PgError> PgConnection::prepare(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) return &it->second;
  std::string key(sql);

  // A full cache is emptied as a whole and not entry by entry. The server goes first: if
  // DEALLOCATE ALL fails, the local map still matches what the server holds.
  if (statements_.size() >= kStatementCacheLimit) {
    PGresult* r = PQexec(conn_, "DEALLOCATE ALL");
    if (r == nullptr || PQresultStatus(r) != PGRES_COMMAND_OK) {
      // The error is read from the result before the result is freed.
      PgError e = is_broken() || r == nullptr ? connection_error() : PgError::server_from(r, PQerrorMessage(conn_));
      PQclear(r);
      return fail(std::move(e));
    }
    PQclear(r);
    statements_.clear();
    // Tells pipeline() that statement pointers taken earlier are now dangling.
    ++cache_generation_;
  }

  Prepared p;
  // The counter does not go back when preparing fails or the cache is cleared, so a name is not
  // reused within the session: "quarn_s1", then "quarn_s2".
  p.name = "quarn_s" + std::to_string(++next_statement_);
  // No parameter types are given, so the server infers them from the SQL.
  PGresult* r = PQprepare(conn_, p.name.c_str(), key.c_str(), 0, nullptr);
  if (r == nullptr || PQresultStatus(r) != PGRES_COMMAND_OK) {
    PgError e = r == nullptr ? connection_error() : PgError::server_from(r, PQerrorMessage(conn_));
    PQclear(r);
    return fail(std::move(e));
  }
  PQclear(r);
  // Fetches the inferred types, which bind() needs to check and encode each parameter.
  r = PQdescribePrepared(conn_, p.name.c_str());
  if (r == nullptr || PQresultStatus(r) != PGRES_COMMAND_OK) {
    PgError e = r == nullptr ? connection_error() : PgError::server_from(r, PQerrorMessage(conn_));
    PQclear(r);
    return fail(std::move(e));
  }
  const int n = PQnparams(r);
  p.param_types.reserve(n);
  for (int i = 0; i < n; ++i) p.param_types.push_back(PQparamtype(r, i));
  PQclear(r);
  // Stored after both round trips have succeeded, so a cached entry always has its parameter
  // types.
  auto [it, _] = statements_.emplace(std::move(key), std::move(p));
  return &it->second;
}

Result<PgConnection::Bound, PgError> PgConnection::bind(std::string_view sql, Params params) {
  // Content checks need no server; do them before preparing anything.
  for (std::size_t i = 0; i < params.size(); ++i)
    if (std::string why = params[i].check_content(); !why.empty())
      return fail(PgError::parameter("$" + std::to_string(i + 1) + ": " + why));

  auto prepared = prepare(sql);
  if (!prepared) return fail(std::move(prepared.error()));
  const Prepared& st = **prepared;
  // Checked here so that a wrong count is a parameter error naming both numbers and never reaches
  // execution.
  if (st.param_types.size() != params.size())
    return fail(PgError::parameter("statement expects " + std::to_string(st.param_types.size()) +
                                   " parameters, got " + std::to_string(params.size())));

  Bound bound{&st, std::vector<std::optional<std::string>>(params.size())};
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Oid want = st.param_types[i];
    // The type check applies to NULL parameters too; encoding follows for the others, and a NULL
    // keeps its empty optional.
    if (!params[i].accepts(want))
      return fail(PgError::parameter("$" + std::to_string(i + 1) + ": cannot send " +
                                     std::string(params[i].kind_name()) + " as PostgreSQL type " + type_name(want)));
    if (!params[i].is_null()) bound.values[i] = params[i].encode(want);
  }
  return bound;
}

namespace {

// The argument arrays libpq takes, pointing into a bound statement's values (which must stay put meanwhile).
struct WireParams {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  // The format array is all 1, meaning binary, to match what encode() produced.
  explicit WireParams(const std::vector<std::optional<std::string>>& bound)
      : values(bound.size()), lengths(bound.size()), formats(bound.size(), 1) {
    for (std::size_t i = 0; i < bound.size(); ++i) {
      // Leaves the pointer null, which is how libpq takes SQL NULL. An empty string instead has a
      // non-null pointer with length 0.
      if (!bound[i]) continue;
      values[i] = bound[i]->data();
      lengths[i] = static_cast<int>(bound[i]->size());
    }
  }
  int count() const { return static_cast<int>(values.size()); }
};

}  // namespace

// Takes ownership of `r` on each path: a good result passes to the handle, whose deleter calls
// PQclear, and a bad one is freed after its fields have been copied.
Result<ResultHandle, PgError> PgConnection::finish(std::string_view sql, PGresult* r) {
  if (r == nullptr) return fail(connection_error());
  const ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
    return ResultHandle(reinterpret_cast<const pg_result*>(r), [](const pg_result* p) {
      PQclear(const_cast<PGresult*>(reinterpret_cast<const PGresult*>(p)));
    });
  PgError e = PgError::server_from(r, PQerrorMessage(conn_));
  PQclear(r);
  // The flag stays set after this error has been returned; begin() resets it.
  if (e.lock_fault()) lock_fault_ = true;
  // A cached plan the server can no longer use (the table changed shape), or a statement the session lost:
  // prepare afresh next time.
  if (e.is("0A000") || e.is("26000")) forget(std::string(sql));
  // Replaces the text with the connection's own message, passed through the password mask.
  if (e.kind == PgError::Kind::Connection) e = connection_error();
  return fail(std::move(e));
}

Result<ResultHandle, PgError> PgConnection::run(std::string_view sql, Params params) {
  if (is_broken()) return fail(connection_error());
  auto bound = bind(sql, params);
  if (!bound) return fail(std::move(bound.error()));
  // Points into `bound`, so both must live until the execute call returns.
  const WireParams wire(bound->values);
  // The last argument asks for binary results, the form the FromPg decoders read.
  PGresult* r = PQexecPrepared(conn_, bound->statement->name.c_str(), wire.count(), wire.values.data(),
                               wire.lengths.data(), wire.formats.data(), 1);
  return finish(sql, r);
}

// Sends the statements in one batch and returns one PgRows per statement, in order, or the first
// failure with its statement's index. An empty span sends just the Sync and returns no rows.
Result<std::vector<PgRows>, PgPipelineError> PgConnection::pipeline(std::span<const PgPipelineStatement> statements) {
  auto refuse = [](std::size_t i, PgError e) { return fail(PgPipelineError{i, std::move(e)}); };
  if (is_broken()) return refuse(0, connection_error());
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) return refuse(0, PgError::usage("a pipeline is already open"));
  // Taken before anything is sent; it decides whether a transaction found open after a failure is
  // this call's to end.
  const bool began_idle = tx_state() == TxState::Idle;

  // Everything is prepared and checked before the first byte is sent. Preparing a statement may empty a full
  // cache, taking earlier statements of this pipeline with it: then bind them all once more.
  std::vector<Bound> bound;
  // Say one cache slot is free and two statements are new: the second empties the cache, so the
  // first one's pointer dangles. The second pass finds the second statement cached and prepares
  // the first again. If the cache is emptied on that pass too, they do not fit together and the
  // call is refused.
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t generation = cache_generation_;
    bound.clear();
    bound.reserve(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
      auto b = bind(statements[i].sql, statements[i].params);
      if (!b) return refuse(i, std::move(b.error()));
      bound.push_back(std::move(*b));
    }
    if (generation == cache_generation_) break;
    if (attempt > 0) return refuse(0, PgError::usage("pipeline holds more statements than the statement cache"));
  }

  // A send fails only on a broken connection or without memory; the session's state is then unknown.
  auto abandon = [&](std::size_t i) {
    // Half a batch may be on the wire, so the connection must not be used again.
    unusable_ = true;
    return refuse(i, connection_error());
  };
  // From here until the pipeline is left, PQexec is not allowed, which is why preparing had to
  // come first.
  if (PQenterPipelineMode(conn_) != 1) return refuse(0, connection_error());
  for (std::size_t i = 0; i < bound.size(); ++i) {
    // May be a loop-local because libpq copies the values into its send buffer before the call
    // returns.
    const WireParams wire(bound[i].values);
    if (PQsendQueryPrepared(conn_, bound[i].statement->name.c_str(), wire.count(), wire.values.data(),
                            wire.lengths.data(), wire.formats.data(), 1) != 1) {
      return abandon(i);
    }
  }
  // Sync ends the batch and makes the server flush its answers. Its failure belongs to no
  // statement, hence the index one past the last.
  if (PQpipelineSync(conn_) != 1) return abandon(statements.size());

  // Each statement answers its result, then a null; a statement after a failure answers PIPELINE_ABORTED; the
  // Sync answers PIPELINE_SYNC last.
  std::vector<PgRows> rows;
  rows.reserve(statements.size());
  std::optional<PgPipelineError> failure;
  std::size_t index = 0;
  bool synced = false;
  // If the first of two statements fails, the reads are: error, null, ABORTED, null, SYNC. `index`
  // moves on at each null, so it names the statement whose answer is being read.
  while (!synced && !is_broken()) {
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) {
      if (index >= statements.size()) break;  // no Sync where one is due: the session is lost
      ++index;
      continue;
    }
    switch (PQresultStatus(r)) {
      case PGRES_PIPELINE_SYNC:
        synced = true;
        PQclear(r);
        break;
      case PGRES_PIPELINE_ABORTED:
        PQclear(r);
        break;
      default: {
        // The first failure is the one reported; later results are freed unread but must still be
        // drained to reach the Sync.
        if (index >= statements.size() || failure) {
          PQclear(r);
          break;
        }
        // finish() owns `r` from here. A stale statement is dropped from the cache, but no
        // DEALLOCATE is sent while the pipeline is open.
        auto handle = finish(statements[index].sql, r);
        if (handle) {
          rows.emplace_back(std::move(*handle));
        } else {
          failure = PgPipelineError{index, std::move(handle.error())};
        }
      }
    }
  }
  // Leaving pipeline mode works only once the results have been consumed. A statement's own
  // failure is reported in preference to the lost connection that followed it.
  if (!synced || PQexitPipelineMode(conn_) != 1) {
    unusable_ = true;
    return refuse(failure ? failure->statement : index, failure ? failure->error : connection_error());
  }
  // No error was seen, yet a statement went unanswered: the answers can't be matched to
  // statements, so the session is given up.
  if (!failure && rows.size() != statements.size()) {
    unusable_ = true;
    return refuse(rows.size(), connection_error());
  }
  if (failure) {
    // Leave as we came: a transaction the pipeline opened does not outlive its failure.
    if (began_idle && tx_state() != TxState::Idle) {
      if (!batch_execute("ROLLBACK") || tx_state() != TxState::Idle) unusable_ = true;
    }
    return fail(std::move(*failure));
  }
  return rows;
}

Result<std::uint64_t, PgError> PgConnection::execute(std::string_view sql, Params params) {
  auto r = run(sql, params);
  if (!r) return fail(std::move(r.error()));
  return PgRows(std::move(*r)).affected();
}

Result<PgRows, PgError> PgConnection::query(std::string_view sql, Params params) {
  auto r = run(sql, params);
  if (!r) return fail(std::move(r.error()));
  return PgRows(std::move(*r));
}

// No row gives an empty optional, one row is returned, and more are an error. The count is checked
// after the statement has run, so an INSERT ... RETURNING two rows has taken effect although the
// call fails.
Result<std::optional<PgRow>, PgError> PgConnection::query_opt(std::string_view sql, Params params) {
  auto rows = query(sql, params);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->size() > 1) return fail(PgError::row_count());
  if (rows->empty()) return std::optional<PgRow>();
  return std::optional<PgRow>((*rows)[0]);
}

Result<PgRow, PgError> PgConnection::query_one(std::string_view sql, Params params) {
  auto rows = query(sql, params);
  if (!rows) return fail(std::move(rows.error()));
  if (rows->size() != 1) return fail(PgError::row_count());
  // The row outlives the local `rows`, so it relies on its own hold on the result.
  return (*rows)[0];
}

// For SQL that should not enter the statement cache; it takes no parameters.
Result<PgRows, PgError> PgConnection::query_unprepared(std::string_view sql) {
  if (is_broken()) return fail(connection_error());
  const std::string text(sql);
  // libpq takes a C string, so an embedded zero byte would cut the SQL short without an error.
  if (text.find('\0') != std::string::npos) return fail(PgError::parameter("SQL text contains U+0000"));
  // The extended protocol's unnamed statement, results in binary format as for every other statement.
  PGresult* r = PQexecParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  auto handle = finish(sql, r);
  if (!handle) return fail(std::move(handle.error()));
  return PgRows(std::move(*handle));
}

Result<void, PgError> PgConnection::batch_execute(std::string_view sql) {
  if (is_broken()) return fail(connection_error());
  const std::string text(sql);
  if (text.find('\0') != std::string::npos) return fail(PgError::parameter("SQL text contains U+0000"));
  // The simple protocol allows several statements separated by semicolons, which prepared
  // statements do not. Rows they return are thrown away.
  PGresult* r = PQexec(conn_, text.c_str());
  if (r == nullptr) return fail(connection_error());
  const ExecStatusType status = PQresultStatus(r);
  // SQL that is empty or holds just comments counts as success.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    PQclear(r);
    return {};
  }
  PgError e = PgError::server_from(r, PQerrorMessage(conn_));
  PQclear(r);
  if (e.lock_fault()) lock_fault_ = true;
  if (e.kind == PgError::Kind::Connection) e = connection_error();
  return fail(std::move(e));
}

// Nested transactions are refused, since the server would answer a second BEGIN with a mere
// warning and the inner commit would end the outer transaction.
Result<PgTransaction, PgError> PgConnection::begin() {
  if (is_broken()) return fail(connection_error());
  if (tx_state() != TxState::Idle) return fail(PgError::usage("a transaction is already open on this connection"));
  if (auto r = batch_execute("BEGIN"); !r) return fail(std::move(r.error()));
  // Cleared so that the flag speaks for this transaction and not for an earlier one.
  lock_fault_ = false;
  return PgTransaction(this);
}

// ---- transaction --------------------------------------------------------------------------------------------------

PgTransaction::PgTransaction(PgTransaction&& other) noexcept : conn_(other.conn_), open_(other.open_) {
  // The moved-from object must not roll back on destruction a transaction that now belongs to the
  // new one.
  other.open_ = false;
}

PgTransaction::~PgTransaction() {
  // The outcome is dropped because a destructor has nobody to report it to.
  if (open_) (void)rollback();
}

Result<void, PgError> PgTransaction::commit() {
  if (!open_) return fail(PgError::usage("transaction already finished"));
  // Cleared before COMMIT is tried: the object is finished whatever happens, so neither the
  // destructor nor a second call sends another command.
  open_ = false;
  if (conn_->is_broken()) return fail(conn_->connection_error());
  // A failed transaction answers COMMIT with "ROLLBACK" and no error; report that instead of success.
  const bool was_failed = conn_->tx_state() == PgConnection::TxState::Failed;
  // Sent directly and not through batch_execute because the command tag of the result is needed
  // below.
  PGresult* r = PQexec(conn_->raw(), "COMMIT");
  const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
  // The tag tells what the server really did: "COMMIT" or "ROLLBACK".
  const bool rolled_back = ok && std::strcmp(PQcmdStatus(r), "ROLLBACK") == 0;
  PgError err;
  if (!ok) err = r == nullptr ? conn_->connection_error() : PgError::server_from(r, PQerrorMessage(conn_->raw()));
  PQclear(r);
  if (ok && !rolled_back && !was_failed) return {};
  if (ok) {
    err = PgError::usage("transaction rolled back: an earlier statement failed");
    err.kind = PgError::Kind::Server;
    // The SQLSTATE PostgreSQL uses for commands in an aborted transaction, so callers see an
    // ordinary server error although COMMIT itself raised none.
    err.sqlstate = "25P02";
    err.severity = "ERROR";
    err.display = "db error: ERROR: " + err.message;
    return fail(std::move(err));
  }
  if (err.kind == PgError::Kind::Connection) err = conn_->connection_error();
  // COMMIT failed with an error. The server normally ends the transaction then; if the session
  // still reports one open, it is rolled back, and the COMMIT error remains the one returned.
  const auto st = conn_->tx_state();
  if (st == PgConnection::TxState::InTransaction || st == PgConnection::TxState::Failed)
    (void)conn_->batch_execute("ROLLBACK");
  return fail(std::move(err));
}

Result<void, PgError> PgTransaction::rollback() {
  if (!open_) return fail(PgError::usage("transaction already finished"));
  open_ = false;
  if (conn_->is_broken()) return fail(conn_->connection_error());
  const auto st = conn_->tx_state();
  // Nothing is sent if the session reports no open transaction, for instance because the caller's
  // own SQL already ended it; the call then succeeds.
  if (st != PgConnection::TxState::InTransaction && st != PgConnection::TxState::Failed) return {};
  return conn_->batch_execute("ROLLBACK");
}

}  // namespace quarn::store::pg
