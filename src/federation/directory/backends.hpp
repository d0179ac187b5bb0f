// DialectDirectory<Dialect>: the implementation of FederationDirectory, one class over either
// dialect: SqliteFederationDirectory over the engine's SQLite connection, PostgresFederationDirectory
// over its PostgreSQL pool. It holds a counted reference to its backend, so a directory handle keeps
// the connection or pool alive for as long as it lives.
//
// Where a body lives. Every required operation of slots.def is declared below, for both dialects,
// generated from that list.
//   - An operation that is built (kind REQUIRED) has either
//     (a) one body for both dialects, a generic definition in its feature's store.cpp that makes the
//         checks and decisions and runs one dialect step, a free function overloaded on the backend
//         type (declared in the feature's store.hpp, defined in <feature>/sqlite.cpp and
//         <feature>/postgres.cpp); store.cpp explicitly instantiates the member for both dialects
//         (key_registration/store.cpp is the model); or
//     (b) one body per dialect, an explicit specialisation of the member written in the dialect's
//         file of its feature folder (<feature>/sqlite.cpp and <feature>/postgres.cpp, same order,
//         same names):
//             template <>
//             DirResult<void> SqliteFederationDirectory::record_hard_case(HardCaseEvent event) { ... }
//     Either way no definition of it is visible in dialect_directory.cpp.
//   - An operation whose subsystem is not built yet (kind REQUIRED_PENDING) has one generic
//     definition, for every dialect, generated in dialect_directory.cpp; it answers "not
//     implemented: <operation>".
// dialect_directory.cpp also holds the explicit instantiations of both classes. An explicit
// instantiation instantiates only the members defined at that point, so it produces the generic
// bodies and never a member that has dialect bodies: no generic body can stand in for a dialect
// body, and a missing dialect body is a link error rather than a silent "not implemented". To build
// an operation, change its kind in slots.def to REQUIRED (which removes its generic body) and write
// its body in one of the two forms above.
//
// The language asks that an explicit specialisation be declared before any use that would
// instantiate the member. Within a file the compiler enforces it ("specialization after
// instantiation"): a file declares a body before its own bodies call it. Across files the compiler
// cannot check it, and does not need to: a built member has no generic definition outside its own
// store.cpp, so no other file can instantiate anything in place of its body. There is deliberately no `extern template`
// here: it would count as an instantiation of every member in the files that define the
// specialisations.
#pragma once

#include <memory>

#include "engine/backend.hpp"
#include "federation/directory/directory.hpp"
#include "federation/directory/key_registration/key_registration.hpp"
#include "federation/replication/admission_gate.hpp"
#include "federation/rules/axis_schema.hpp"
#include "store/postgres/backend.hpp"
#include "store/sqlite/backend.hpp"

namespace quarn::federation {

// The two dialects, the engine's own: each names the backend its bodies run on, so a directory
// member over one dialect can build a table store (`Store<Dialect>`) of the same dialect.
using engine::PostgresDialect;
using engine::SqliteDialect;

template <class Dialect>
class DialectDirectory final : public FederationDirectory {
 public:
  using Backend = typename Dialect::Backend;

  explicit DialectDirectory(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  const std::shared_ptr<Backend>& backend() const { return backend_; }
  // The evidence policy of tovrel-holder keys this directory admits with.
  std::shared_ptr<const AttestationEvidencePolicy> evidence_policy() const { return evidence_policy_.snapshot(); }
  // The axis-schema resolver the attestation write path asks (NoAxisSchemas until replaced), and the
  // tier-ingest step that reads it at each write.
  const std::shared_ptr<rules::AxisSchemaSlot>& axis_schemas() const { return axis_schemas_; }
  rules::AttestationStep axis_schema_step() const { return rules::axis_schema_step(axis_schemas_); }
  // The host's trust admission gate on this directory's backend, for its attestation and revocation
  // writes: admits when none is installed.
  DirResult<void> admission_check(std::string_view attesting_key_id) const {
    return replication::check_directory_write(*backend_, attesting_key_id);
  }

  // Every required operation of slots.def, built or not (the provided ones are `final` in the
  // interface).
#define QUARN_DIALECT_DECLARE_REQUIRED(ret, name, params) ret name params override;
#define QUARN_DIALECT_DECLARE_REQUIRED_PENDING(ret, name, params) ret name params override;
#define QUARN_DIALECT_DECLARE_PROVIDED(ret, name, params)
#define QUARN_DIALECT_DECLARE_PROVIDED_PENDING(ret, name, params)
#define DIRECTORY_SLOT(slot, kind, ret, name, params) QUARN_DIALECT_DECLARE_##kind(ret, name, params)
#define DIRECTORY_OPERATION(kind, ret, name, params) QUARN_DIALECT_DECLARE_##kind(ret, name, params)
#include "federation/directory/slots.def"
#undef QUARN_DIALECT_DECLARE_REQUIRED
#undef QUARN_DIALECT_DECLARE_REQUIRED_PENDING
#undef QUARN_DIALECT_DECLARE_PROVIDED
#undef QUARN_DIALECT_DECLARE_PROVIDED_PENDING

 private:
  std::shared_ptr<Backend> backend_;
  EvidencePolicyCell evidence_policy_;
  std::shared_ptr<rules::AxisSchemaSlot> axis_schemas_ = std::make_shared<rules::AxisSchemaSlot>();
};

using SqliteFederationDirectory = DialectDirectory<SqliteDialect>;
using PostgresFederationDirectory = DialectDirectory<PostgresDialect>;

}  // namespace quarn::federation
