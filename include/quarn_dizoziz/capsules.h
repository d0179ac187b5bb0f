/* The payloads of the capsules that quarn_dizoziz.Engine hands to sibling extension modules.
 *
 * Every capsule is named "quarn_dizoziz::<service>"; check the name (PyCapsule_GetPointer does)
 * before reading the payload. All fields are 8 bytes wide, little-endian. A capsule owns the counts
 * it carries and gives them back when it is destroyed: keep the capsule alive for as long as you
 * use what it designates, or take counts of your own through the operation tables.
 *
 * A counted reference ("quarn_ref") is the address of a reference block owning one count on a
 * shared object. Siblings built from the same sources as this module can read the block (it is a
 * std::shared_ptr of the designated type); C code reaches the object through an operation table
 * instead. */
#ifndef QUARN_DIZOZIZ_CAPSULES_H
#define QUARN_DIZOZIZ_CAPSULES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUARN_CAPSULE_FEDERATION_DIRECTORY "quarn_dizoziz::federation_directory"
#define QUARN_CAPSULE_OUTBOUND_QUEUE "quarn_dizoziz::outbound_queue"
#define QUARN_CAPSULE_KEYRING_SIGNER "quarn_dizoziz::keyring_signer"
#define QUARN_CAPSULE_RUNTIME_HANDLE "quarn_dizoziz::runtime_handle"
#define QUARN_CAPSULE_EXECUTOR "quarn_dizoziz::executor_capsule_v1"
#define QUARN_CAPSULE_BLOB_STORAGE "quarn_dizoziz::blob_storage"
#define QUARN_CAPSULE_LOCAL_SIGNER "quarn_dizoziz::local_signer"
#define QUARN_CAPSULE_TRUST_SCORING "quarn_dizoziz::trust_scoring"

typedef void* quarn_ref;

/* Bytes or an error text handed out by an operation; give it back with the table's buffer_free. */
typedef struct quarn_buffer {
  uint8_t* data;
  uint64_t len;
} quarn_buffer;

/* ---- operation tables of the signer interfaces ------------------------------------------------
 * Operations answer 0 on success (out holds the result) or -1 (out holds the error's display
 * text). `object` is the counted reference of the interface reference. */
#define QUARN_SIGNER_OPS_ABI_VERSION 1

typedef struct quarn_hardware_signer_ops {
  uint64_t abi_version;
  int32_t (*public_key)(quarn_ref object, quarn_buffer* out);
  int32_t (*sign)(quarn_ref object, const uint8_t* message, uint64_t len, quarn_buffer* out);
  /* The alias text, borrowed from the signer (not NUL-terminated). */
  const char* (*key_alias)(quarn_ref object, uint64_t* len);
  /* A new counted reference to the same signer, and the release of one. */
  quarn_ref (*clone)(quarn_ref object);
  void (*release)(quarn_ref object);
  void (*buffer_free)(quarn_buffer* buffer);
} quarn_hardware_signer_ops;

typedef struct quarn_pqc_signer_ops {
  uint64_t abi_version;
  int32_t (*public_key)(quarn_ref object, quarn_buffer* out);
  int32_t (*sign)(quarn_ref object, const uint8_t* message, uint64_t len, quarn_buffer* out);
  const char* (*key_alias)(quarn_ref object, uint64_t* len);
  quarn_ref (*clone)(quarn_ref object);
  void (*release)(quarn_ref object);
  void (*buffer_free)(quarn_buffer* buffer);
} quarn_pqc_signer_ops;

/* ---- operation table of the trust scorer --------------------------------------------------------
 * "quarn_dizoziz::trust_scoring": the scorer of the admission gate installed on the engine's backend.
 * score answers QUARN_TRUST_SCORE_OK with the score in *score, QUARN_TRUST_SCORE_KEY_NOT_FOUND when
 * the scorer does not know the key id, or QUARN_TRUST_SCORE_FAILED when it could not answer; on the
 * last two, *error holds the scorer's message (give it back with buffer_free). */
#define QUARN_TRUST_SCORING_OPS_ABI_VERSION 1
#define QUARN_TRUST_SCORE_OK 0
#define QUARN_TRUST_SCORE_KEY_NOT_FOUND 1
#define QUARN_TRUST_SCORE_FAILED (-1)

typedef struct quarn_trust_scoring_ops {
  uint64_t abi_version;
  int32_t (*score)(quarn_ref object, const char* key_id, uint64_t key_id_len, uint8_t score_kind, double* score,
                   quarn_buffer* error);
  quarn_ref (*clone)(quarn_ref object);
  void (*release)(quarn_ref object);
  void (*buffer_free)(quarn_buffer* buffer);
} quarn_trust_scoring_ops;

/* ---- payloads ---------------------------------------------------------------------------------- */

/* Interface reference (16 bytes): federation directory, trust scoring, signers. */
typedef struct quarn_interface_ref {
  quarn_ref object;  /* 0 when absent */
  const void* ops;   /* the interface's operation table */
} quarn_interface_ref;

/* Backend dispatch (16 bytes): outbound queue, blob storage. The blob-storage capsule's backend is
 * where the engine's blobs, its admission gate and its content matcher live. */
#define QUARN_BACKEND_POSTGRES 0
#define QUARN_BACKEND_SQLITE 1
typedef struct quarn_backend_dispatch {
  uint64_t kind;
  quarn_ref backend;
} quarn_backend_dispatch;

/* An owned text (24 bytes). Not NUL-terminated. */
typedef struct quarn_owned_text {
  uint64_t capacity;
  const char* data;
  uint64_t len;
} quarn_owned_text;

/* "quarn_dizoziz::keyring_signer" (56 bytes): the engine's signing key id, its key-store signer
 * (ops: quarn_hardware_signer_ops) and the local identity's ML-DSA-65 signer when it has one
 * (ops: quarn_pqc_signer_ops; object 0 when absent). */
typedef struct quarn_keyring_signer_handle {
  quarn_owned_text key_id;
  quarn_interface_ref signer;
  quarn_interface_ref pqc_signer;
} quarn_keyring_signer_handle;

/* "quarn_dizoziz::runtime_handle" (16 bytes): the scheduler kind (1: multi-threaded) and a
 * reference to the scheduler's shared state that does not keep the runtime running. */
#define QUARN_RUNTIME_MULTI_THREAD 1
typedef struct quarn_runtime_handle {
  uint64_t kind;
  quarn_ref shared;
} quarn_runtime_handle;

/* "quarn_dizoziz::local_signer" (8 bytes): a counted reference to the engine's local identity. */
typedef struct quarn_local_signer_ref {
  quarn_ref signer;
} quarn_local_signer_ref;

/* ---- the executor ------------------------------------------------------------------------------ */

#define QUARN_ASYNC_EXECUTOR_ABI_VERSION 1

/* What a task's poll answers. */
#define QUARN_TASK_READY 0
#define QUARN_TASK_PENDING 1

/* The operation table of a boxed task (made by the sibling). `poll` advances the task and is
 * called again later while it answers QUARN_TASK_PENDING; once it answered QUARN_TASK_READY the
 * task is released with `release`, which frees the task object. */
typedef struct quarn_task_vtable {
  void (*release)(void* task);
  uint64_t size;
  uint64_t align;
  int32_t (*poll)(void* task);
} quarn_task_vtable;

/* Made by the sibling with malloc and handed to spawn, which takes ownership and frees it. */
typedef struct quarn_task_opaque {
  void* task;
  const quarn_task_vtable* vtable;
} quarn_task_opaque;

typedef struct quarn_async_executor_vtable {
  uint64_t abi_version; /* QUARN_ASYNC_EXECUTOR_ABI_VERSION */
  /* Starts the task detached on the engine's runtime; any thread, no interpreter lock needed. */
  void (*spawn)(void* data, quarn_task_opaque* task);
  /* Gives back one count on the runtime (the capsule's release does this once). */
  void (*drop)(void* data);
} quarn_async_executor_vtable;

typedef struct quarn_async_executor {
  void* data;
  const quarn_async_executor_vtable* vtable;
} quarn_async_executor;

/* "quarn_dizoziz::executor_capsule_v1" (24 bytes): the capsule's pointer is the holder; read its
 * first field to reach the executor. */
typedef struct quarn_executor_holder {
  quarn_async_executor* executor;
  uint64_t reserved0; /* always 0 */
  uint64_t reserved1; /* not set */
} quarn_executor_holder;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUARN_DIZOZIZ_CAPSULES_H */
