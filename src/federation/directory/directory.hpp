// FederationDirectory: the one store contract through which every federation record is written and
// read, on either backend. Engine code, the shared federation rules and sibling extension modules
// (through the capsule "quarn_dizoziz::federation_directory") all call these operations.
//
// The operations, their contracts and their kinds are listed once, in slots.def; the class below,
// the dialect implementation (backends.hpp), the slot table and the "not implemented" bodies are
// generated from that list. The 110 slots are declared in slot order and the slot order is part of
// the module's outward contract: a sibling that calls slot 101 must reach record_hard_case, slot 0
// put_public_key. The virtual table therefore lists them in exactly this order, slot N at index N
// (the destructor and the operations that are not slots come after them, so they shift nothing);
// tests/federation/directory checks it.
//
// Two kinds of operation:
//   required: one body per dialect, in DialectDirectory<SqliteDialect> and
//             DialectDirectory<PostgresDialect> (federation/directory/backends.hpp);
//   provided: one body written against this interface, reaching storage only through the other
//             operations; declared `final` so no backend can replace it and both backends answer
//             alike.
// An operation whose subsystem is not built yet (kind *_PENDING in slots.def) answers
// FederationError::backend("not implemented: <operation>").
//
// Calls are synchronous: each runs to completion on the calling thread and returns its result or
// a FederationError. Nothing is stored when an error is returned, except that a provided operation
// keeps what its earlier nested operations already committed. Operations never hold a backend lock
// while they wait for another operation, so any of them may call any other.
//
// Argument conventions: std::string_view is borrowed text, std::string owned text, std::span a
// borrowed list, std::vector an owned one; records are taken by value.
//
// Where the provided bodies live: the federation rules' in federation/rules/, handed the directory
// by federation/directory/provided/rules.cpp; the pending ones are generated in provided/provided.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/federation.hpp"
#include "federation/directory/types.hpp"
#include "federation/records/records.hpp"
#include "federation/rules/delegation_row.hpp"
#include "util/result.hpp"

namespace quarn::engine {
struct BackendDispatch;
class Engine;
}

namespace quarn::federation {

template <class T>
using DirResult = Result<T, FederationError>;

class FederationDirectory {
 public:
  FederationDirectory() = default;
  FederationDirectory(const FederationDirectory&) = delete;
  FederationDirectory& operator=(const FederationDirectory&) = delete;

  // Every operation, declared from slots.def: slots 0-109 in slot order, so that slot N is at
  // virtual-table index N; required operations pure, provided ones `final`.
#define QUARN_DIRECTORY_DECLARE_REQUIRED(ret, name, params) virtual ret name params = 0;
#define QUARN_DIRECTORY_DECLARE_REQUIRED_PENDING(ret, name, params) virtual ret name params = 0;
#define QUARN_DIRECTORY_DECLARE_PROVIDED(ret, name, params) virtual ret name params final;
#define QUARN_DIRECTORY_DECLARE_PROVIDED_PENDING(ret, name, params) virtual ret name params final;
#define DIRECTORY_SLOT(slot, kind, ret, name, params) QUARN_DIRECTORY_DECLARE_##kind(ret, name, params)
#define DIRECTORY_OPERATION(kind, ret, name, params)
#include "federation/directory/slots.def"

  // After the slots, so that slot N stays at virtual-table index N.
  virtual ~FederationDirectory();

  // The operations that are not slots, after the destructor: adding one moves no slot.
#define DIRECTORY_SLOT(slot, kind, ret, name, params)
#define DIRECTORY_OPERATION(kind, ret, name, params) QUARN_DIRECTORY_DECLARE_##kind(ret, name, params)
#include "federation/directory/slots.def"
#undef QUARN_DIRECTORY_DECLARE_REQUIRED
#undef QUARN_DIRECTORY_DECLARE_REQUIRED_PENDING
#undef QUARN_DIRECTORY_DECLARE_PROVIDED
#undef QUARN_DIRECTORY_DECLARE_PROVIDED_PENDING
};

// ---- the slot table ----------------------------------------------------------------------------

enum class SlotKind : std::uint8_t { Required, Provided };

struct DirectorySlot {
  std::uint32_t slot;
  std::string_view operation;
  SlotKind kind;
};

// The number of slots, counted from slots.def.
inline constexpr std::size_t kDirectorySlotCount = 0
#define DIRECTORY_SLOT(slot, kind, ret, name, params) +1
#define DIRECTORY_OPERATION(kind, ret, name, params)
#include "federation/directory/slots.def"
    ;

// The operations in slot order, as sibling modules see them.
extern const std::array<DirectorySlot, kDirectorySlotCount> kDirectorySlots;

// The engine's directory: one per engine, over its backend, built on the first call and shared by
// every handle of the engine and every call after. Engine code reaches the directory through it.
const std::shared_ptr<FederationDirectory>& engine_directory(const engine::Engine& engine);

// A new directory over the backend, of the dialect its kind names. engine_directory builds the
// engine's one directory with it; otherwise only code that has a backend and no engine at all (the
// benchmarks) calls it. Each directory holds state of its own (its evidence policy, its
// axis-schema resolver), so code that runs for an engine, the background post-quantum sweep
// included, takes the engine's directory and never builds another.
std::shared_ptr<FederationDirectory> directory_for(const engine::BackendDispatch& backend);

// The error of a required slot whose body belongs to a subsystem not built yet.
inline FederationError not_implemented(std::string_view operation) {
  return FederationError::backend("not implemented: " + std::string(operation));
}

}  // namespace quarn::federation
