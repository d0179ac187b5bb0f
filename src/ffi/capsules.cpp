/*
 * Packs parts of an engine into plain C structs that native code can use through function tables,
 * without sharing C++ types. The make functions box counted references behind opaque pointers, and
 * the matching release functions give them back. Calls through a table unbox the object, run the
 * C++ method and return bytes or error text in a malloc'd buffer that the same table frees. The
 * executor table works the other way round: it takes a foreign task and polls it on the engine's
 * runner until it finishes.
 */
#include "ffi/capsules.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/lifecycle.hpp"
#include "engine/tasks.hpp"
#include "federation/replication/admission_gate.hpp"
#include "quarn/keyring/signer.hpp"
#include "signing/local_signer.hpp"

namespace quarn::ffi::capsules {
namespace {

// These checks stop the build if a struct's layout shifts, since the consumer reads the fields by
// offset.
static_assert(sizeof(void*) == 8, "the capsule layouts are those of a 64-bit process");
static_assert(sizeof(quarn_interface_ref) == 16);
static_assert(sizeof(quarn_backend_dispatch) == 16);
static_assert(sizeof(quarn_keyring_signer_handle) == 56);
// The key id text fills bytes 0 to 23, the signer reference 24 to 39 and the post-quantum one 40
// to 55, which makes the 56 bytes checked above.
static_assert(offsetof(quarn_keyring_signer_handle, signer) == 24);
static_assert(offsetof(quarn_keyring_signer_handle, pqc_signer) == 40);
static_assert(sizeof(quarn_runtime_handle) == 16);
static_assert(sizeof(quarn_local_signer_ref) == 8);
static_assert(sizeof(quarn_executor_holder) == 24);
static_assert(sizeof(quarn_async_executor) == 16);
static_assert(sizeof(quarn_async_executor_vtable) == 24);
static_assert(sizeof(quarn_task_opaque) == 16);
static_assert(sizeof(quarn_task_vtable) == 32);

// A payload that cannot be allocated cannot be reported from a release or a spawn: like any other
// failure there, it ends the process.
template <class T>
T* allocate() {
  // The zeroed memory matters: a reference that is never filled in stays null, and the release
  // functions test for that. Memory from here is returned with std::free, not delete.
  void* p = std::calloc(1, sizeof(T));
  if (!p) std::abort();
  return static_cast<T*>(p);
}

// Moves a shared_ptr to the heap so that one opaque pointer stands for one count. The object lives
// at least until give_back is called on that pointer.
template <class T>
quarn_ref counted(std::shared_ptr<T> p) {
  return new std::shared_ptr<T>(std::move(p));
}
// T has to be the type that counted was given, const included, because the opaque pointer carries
// no type to check against.
template <class T>
void give_back(quarn_ref r) {
  delete static_cast<std::shared_ptr<T>*>(r);
}

// Allocates one byte for empty data, so a null pointer here means that allocation failed and an
// empty answer still has a buffer to free. The copy is skipped at length 0, when data may be null.
void fill_bytes(quarn_buffer* out, const std::uint8_t* data, std::size_t len) {
  out->data = static_cast<std::uint8_t*>(std::malloc(len ? len : 1));
  if (!out->data) std::abort();
  if (len) std::memcpy(out->data, data, len);
  out->len = len;
}
void fill_text(quarn_buffer* out, const std::string& text) {
  fill_bytes(out, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
// Frees the contents but not the struct, which belongs to the caller. Clearing the fields makes a
// second call harmless.
void buffer_free(quarn_buffer* b) {
  if (!b) return;
  std::free(b->data);
  b->data = nullptr;
  b->len = 0;
}

// Fills the buffer on both outcomes, with the bytes at 0 and the error text at -1, so the caller
// has to free it either way.
template <class S>
int32_t answer(const keyring::KeyringResult<crypto::Bytes>& r, quarn_buffer* out) {
  if (!r) {
    fill_text(out, r.error().display());
    return -1;
  }
  fill_bytes(out, r->data(), r->size());
  return 0;
}

template <class S>
int32_t op_public_key(quarn_ref o, quarn_buffer* out) {
  return answer<S>(deref<S>(o)->public_key(), out);
}
template <class S>
int32_t op_sign(quarn_ref o, const uint8_t* message, uint64_t len, quarn_buffer* out) {
  return answer<S>(deref<S>(o)->sign(crypto::ByteView(message, len)), out);
}
// The text is not copied, so it must not go to buffer_free and lasts no longer than what
// key_alias() views. Use the length, as no terminating NUL is promised.
template <class S>
const char* op_key_alias(quarn_ref o, uint64_t* len) {
  std::string_view alias = deref<S>(o)->key_alias();
  if (len) *len = alias.size();
  return alias.data();
}
// The clone is one more count on the same signer, and it needs a release of its own.
template <class S>
quarn_ref op_clone(quarn_ref o) {
  return counted(deref<S>(o));
}
template <class S>
void op_release(quarn_ref o) {
  give_back<S>(o);
}

// The entries are positional and have to follow the field order of the struct.
const quarn_hardware_signer_ops kHardwareOps = {
    QUARN_SIGNER_OPS_ABI_VERSION,         &op_public_key<keyring::HardwareSigner>,
    &op_sign<keyring::HardwareSigner>,    &op_key_alias<keyring::HardwareSigner>,
    &op_clone<keyring::HardwareSigner>,   &op_release<keyring::HardwareSigner>,
    &buffer_free,
};
const quarn_pqc_signer_ops kPqcOps = {
    QUARN_SIGNER_OPS_ABI_VERSION,     &op_public_key<keyring::PqcSigner>, &op_sign<keyring::PqcSigner>,
    &op_key_alias<keyring::PqcSigner>, &op_clone<keyring::PqcSigner>,      &op_release<keyring::PqcSigner>,
    &buffer_free,
};

// ---- the trust scorer ----------------------------------------------------------------------------

using Scorer = federation::replication::TrustScoring;

// Writes the score on success and the error text on failure, never both. Either output pointer may
// be null, and the return code still tells an unknown key from other failures.
int32_t op_score(quarn_ref o, const char* key_id, uint64_t len, uint8_t kind, double* score, quarn_buffer* error) {
  auto r = deref<const Scorer>(o)->score(std::string_view(key_id, len), kind);
  if (r) {
    if (score) *score = *r;
    return QUARN_TRUST_SCORE_OK;
  }
  if (error) fill_text(error, r.error().message);
  return r.error().kind == federation::replication::TrustScoringError::Kind::KeyIdNotFound ? QUARN_TRUST_SCORE_KEY_NOT_FOUND
                                                                                         : QUARN_TRUST_SCORE_FAILED;
}
quarn_ref op_scorer_clone(quarn_ref o) { return counted(deref<const Scorer>(o)); }
void op_scorer_release(quarn_ref o) { give_back<const Scorer>(o); }

const quarn_trust_scoring_ops kScoringOps = {QUARN_TRUST_SCORING_OPS_ABI_VERSION, &op_score, &op_scorer_clone,
                                             &op_scorer_release, &buffer_free};

// ---- the executor -------------------------------------------------------------------------------

using Runner = std::shared_ptr<engine::TaskRunner>;

// Owns the foreign task and releases it once, when the last shared_ptr to the box goes. That
// covers a finished task, one dropped from the queue and one refused by executor_spawn.
struct TaskBox {
  void* task;
  const quarn_task_vtable* vtable;
  ~TaskBox() {
    if (task && vtable && vtable->release) vtable->release(task);
  }
};

// Polls once; a task still pending goes to the back of the queue so that it never holds a worker
// while it waits. A runner that is shutting down drops it, releasing the task.
void poll_on(engine::RunnerHandle runner, std::shared_ptr<TaskBox> box) {
  // Any answer but pending ends the task. One that is pending twice and then ready is polled three
  // times and queued again twice, then released with its box.
  if (box->vtable->poll(box->task) != QUARN_TASK_PENDING) return;
  runner.spawn_detached([runner, box] { poll_on(runner, box); });
}

void executor_spawn(void* data, quarn_task_opaque* opaque) {
  if (!data || !opaque) return;
  Runner runner = *static_cast<Runner*>(data);  // the call's own count
  auto box = std::make_shared<TaskBox>();
  box->task = opaque->task;
  box->vtable = opaque->vtable;
  // The wrapper is freed as soon as its two fields are copied out. The task itself now belongs to
  // the box.
  std::free(opaque);
  // A task that cannot be polled is not queued. The box goes out of scope here and releases it if
  // the table has a release entry.
  if (!box->vtable || !box->vtable->poll) return;
  engine::RunnerHandle handle = runner->handle();
  // Captures the handle, not the Runner, so tasks waiting in the queue do not keep their own
  // runner alive.
  handle.spawn_detached([handle, box] { poll_on(handle, box); });
}

void executor_drop(void* data) { delete static_cast<Runner*>(data); }

const quarn_async_executor_vtable kExecutorVTable = {QUARN_ASYNC_EXECUTOR_ABI_VERSION, &executor_spawn,
                                                     &executor_drop};

}  // namespace

const quarn_hardware_signer_ops* hardware_signer_ops() { return &kHardwareOps; }
const quarn_pqc_signer_ops* pqc_signer_ops() { return &kPqcOps; }
const quarn_async_executor_vtable* executor_vtable() { return &kExecutorVTable; }

// Copies the key id and takes a count on the signers the engine has. A missing signer leaves its
// reference null.
quarn_keyring_signer_handle* make_keyring_signer(const engine::Engine& e) {
  auto* p = allocate<quarn_keyring_signer_handle>();
  const std::string& id = e.signing_key_id();
  char* text = static_cast<char*>(std::malloc(id.size() ? id.size() : 1));
  if (!text) std::abort();
  std::memcpy(text, id.data(), id.size());
  // Capacity, pointer, length: "abc" gives 3 and 3, an empty id gives 1 and 0. The text has no
  // terminating NUL.
  p->key_id = quarn_owned_text{id.size() ? id.size() : 1, text, id.size()};
  if (e.signer()) p->signer = quarn_interface_ref{counted(e.signer()), &kHardwareOps};
  const auto& local = e.local_signer();
  if (local && local->pqc_signer()) p->pqc_signer = quarn_interface_ref{counted(local->pqc_signer()), &kPqcOps};
  return p;
}

void release_keyring_signer(quarn_keyring_signer_handle* p) {
  if (!p) return;
  std::free(const_cast<char*>(p->key_id.data));
  // A null object marks a signer the engine did not have, so there is no count to give back.
  if (p->signer.object) give_back<keyring::HardwareSigner>(p->signer.object);
  if (p->pqc_signer.object) give_back<keyring::PqcSigner>(p->pqc_signer.object);
  std::free(p);
}

// Returns null when the engine has no local signer, which release_local_signer accepts.
quarn_local_signer_ref* make_local_signer(const engine::Engine& e) {
  if (!e.local_signer()) return nullptr;
  auto* p = allocate<quarn_local_signer_ref>();
  p->signer = counted(e.local_signer());
  return p;
}

void release_local_signer(quarn_local_signer_ref* p) {
  if (!p) return;
  give_back<const signing::LocalSigner>(p->signer);
  std::free(p);
}

// Takes two things, a count on the backend and an engine-level hold, and release_backend_dispatch
// has to undo both. kind records which shared_ptr type lies behind the untyped pointer.
quarn_backend_dispatch* make_backend_dispatch(const engine::Engine& e) {
  auto* p = allocate<quarn_backend_dispatch>();
  const engine::BackendDispatch& b = e.backend();
  if (b.kind == engine::BackendKind::Sqlite) {
    p->kind = QUARN_BACKEND_SQLITE;
    p->backend = new std::shared_ptr<store::SqliteBackend>(b.sqlite);
  } else {
    p->kind = QUARN_BACKEND_POSTGRES;
    p->backend = new std::shared_ptr<store::pg::PostgresBackend>(b.postgres);
  }
  // The capsule keeps the backend usable after the engine's close().
  engine::hold_backend(b);
  return p;
}

void release_backend_dispatch(quarn_backend_dispatch* p) {
  if (!p) return;
  // Rebuilds a dispatch because release_backend_hold takes one. Its own count keeps the backend
  // alive after the box is deleted, until the hold has been released.
  engine::BackendDispatch b;
  if (p->kind == QUARN_BACKEND_SQLITE) {
    auto* held = static_cast<std::shared_ptr<store::SqliteBackend>*>(p->backend);
    b.kind = engine::BackendKind::Sqlite;
    b.sqlite = *held;
    delete held;
  } else {
    auto* held = static_cast<std::shared_ptr<store::pg::PostgresBackend>*>(p->backend);
    b.kind = engine::BackendKind::Postgres;
    b.postgres = *held;
    delete held;
  }
  engine::release_backend_hold(b);
  std::free(p);
}

const quarn_trust_scoring_ops* trust_scoring_ops() { return &kScoringOps; }

// Returns null when there is no admission gate or the gate has no scorer.
quarn_interface_ref* make_trust_scoring(const engine::Engine& e) {
  auto gate = e.backend().admission_gate().get();
  if (!gate || !gate->scorer) return nullptr;
  auto* p = allocate<quarn_interface_ref>();
  p->object = counted(gate->scorer);
  p->ops = &kScoringOps;
  return p;
}

void release_trust_scoring(quarn_interface_ref* p) {
  if (!p) return;
  give_back<const Scorer>(p->object);
  std::free(p);
}

quarn_runtime_handle* make_runtime_handle(const engine::Engine& e) {
  auto* p = allocate<quarn_runtime_handle>();
  p->kind = QUARN_RUNTIME_MULTI_THREAD;
  // A runner handle refers to the scheduler without keeping it running.
  engine::RunnerHandle handle;
  if (e.shared()->runtime) handle = e.shared()->runtime->handle();
  // Without a runtime this boxes a default-constructed handle, so shared is set in both cases.
  p->shared = new engine::RunnerHandle(std::move(handle));
  return p;
}

void release_runtime_handle(quarn_runtime_handle* p) {
  if (!p) return;
  delete static_cast<engine::RunnerHandle*>(p->shared);
  std::free(p);
}

// Builds a holder that points to an executor, which in turn owns a boxed Runner. That box is a
// real count, so unlike the runtime handle it keeps the runner object alive.
quarn_executor_holder* make_executor(const engine::Engine& e) {
  auto* exec = allocate<quarn_async_executor>();
  exec->data = new Runner(e.shared()->runtime);
  exec->vtable = &kExecutorVTable;
  auto* holder = allocate<quarn_executor_holder>();
  holder->executor = exec;
  holder->reserved0 = 0;
  return holder;
}

void release_executor(quarn_executor_holder* p) {
  if (!p) return;
  // Read before the holder is freed. The executor's data is then dropped through its table, which
  // has to happen before the executor struct itself is freed.
  quarn_async_executor* exec = p->executor;
  std::free(p);
  if (exec) {
    exec->vtable->drop(exec->data);
    std::free(exec);
  }
}

}  // namespace quarn::ffi::capsules
