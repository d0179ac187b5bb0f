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

/* ---- the federation directory ----------------------------------------------------------------
 * "quarn_dizoziz::federation_directory": an interface reference (quarn_interface_ref) to the
 * engine's one directory, whose ops is the quarn_federation_directory_ops table of the engine's
 * backend kind. The table holds one function per directory operation, in slot order: slot N is the
 * N-th quarn_directory_slot of the table, at offset QUARN_DIRECTORY_FIRST_SLOT_OFFSET + 8 * N.
 *
 * Every slot function takes its arguments as one JSON array text, one element per parameter in
 * the operation's order: a record is its JSON object, text a string, an absent optional null, a
 * list an array, an instant RFC 3339 text, a duration {"seconds": S, "nanos": N}, a goal id UUID
 * text, a witness root 64 hex digits, a cohort kind "self", "family" or "community". It answers
 *   QUARN_DIRECTORY_OK (0): *out holds the result as JSON text (null for an absent value or for an
 *       operation that answers nothing);
 *   QUARN_DIRECTORY_FAILED (-1): *out holds {"kind": "<error kind token>", "message": "<text>"};
 *       arguments that do not read are kind "federation_invalid_argument", refused before any
 *       storage work.
 * Give *out back with buffer_free in both cases. A call runs to completion on the calling thread;
 * any thread may call, and the interpreter lock need not (and should not) be held: the directory
 * never takes it. */
#define QUARN_DIRECTORY_OPS_ABI_VERSION 1
#define QUARN_DIRECTORY_SLOT_COUNT 110
#define QUARN_DIRECTORY_OK 0
#define QUARN_DIRECTORY_FAILED (-1)

typedef int32_t (*quarn_directory_slot)(quarn_ref directory, const char* args_json, uint64_t args_len,
                                        quarn_buffer* out);

typedef struct quarn_federation_directory_ops {
  uint64_t abi_version;  /* QUARN_DIRECTORY_OPS_ABI_VERSION */
  uint64_t backend_kind; /* QUARN_BACKEND_POSTGRES or QUARN_BACKEND_SQLITE */
  uint64_t slot_count;   /* QUARN_DIRECTORY_SLOT_COUNT */
  /* A new counted reference to the same directory, and the release of one. Each reference keeps the
     engine's storage open after its close(); releasing the last one of a closed engine closes the
     database and waits for its connection, so call release without the interpreter lock. */
  quarn_ref (*clone)(quarn_ref object);
  void (*release)(quarn_ref object);
  void (*buffer_free)(quarn_buffer* buffer);
  quarn_directory_slot put_public_key; /* 0 */
  quarn_directory_slot lookup_public_key; /* 1 */
  quarn_directory_slot lookup_keys_for_identity; /* 2 */
  quarn_directory_slot list_keys_by_identity_type; /* 3 */
  quarn_directory_slot put_attestation; /* 4 */
  quarn_directory_slot attestation_upsert_local; /* 5 */
  quarn_directory_slot attestation_insert_local; /* 6 */
  quarn_directory_slot attestation_upsert_local_many; /* 7 */
  quarn_directory_slot attestation_insert_local_many; /* 8 */
  quarn_directory_slot list_attestations_for; /* 9 */
  quarn_directory_slot list_attestations_by; /* 10 */
  quarn_directory_slot trusted_publisher_scores_for_content; /* 11 */
  quarn_directory_slot attestations_binding_content; /* 12 */
  quarn_directory_slot put_revocation; /* 13 */
  quarn_directory_slot revocations_for; /* 14 */
  quarn_directory_slot put_identity_occurrence; /* 15 */
  quarn_directory_slot list_identity_occurrences_for; /* 16 */
  quarn_directory_slot lookup_identity_for_occurrence; /* 17 */
  quarn_directory_slot identity_for_occurrence_at; /* 18 */
  quarn_directory_slot put_family; /* 19 */
  quarn_directory_slot add_family_member; /* 20 */
  quarn_directory_slot lookup_family; /* 21 */
  quarn_directory_slot list_families_for_member; /* 22 */
  quarn_directory_slot put_community; /* 23 */
  quarn_directory_slot lookup_community; /* 24 */
  quarn_directory_slot list_communities_for_member; /* 25 */
  quarn_directory_slot put_identity_occurrence_revocation; /* 26 */
  quarn_directory_slot put_family_membership_revocation; /* 27 */
  quarn_directory_slot put_community_membership_revocation; /* 28 */
  quarn_directory_slot list_identity_occurrence_revocations_for; /* 29 */
  quarn_directory_slot list_family_membership_revocations_for; /* 30 */
  quarn_directory_slot list_community_membership_revocations_for; /* 31 */
  quarn_directory_slot put_location_proof; /* 32 */
  quarn_directory_slot list_location_proofs_for; /* 33 */
  quarn_directory_slot communities_containing; /* 34 */
  quarn_directory_slot put_organization; /* 35 */
  quarn_directory_slot put_org_membership; /* 36 */
  quarn_directory_slot put_partner_record; /* 37 */
  quarn_directory_slot list_organizations_for; /* 38 */
  quarn_directory_slot list_org_memberships_for; /* 39 */
  quarn_directory_slot list_partner_records_for; /* 40 */
  quarn_directory_slot list_organizations_since; /* 41 */
  quarn_directory_slot list_org_memberships_since; /* 42 */
  quarn_directory_slot list_partner_records_since; /* 43 */
  quarn_directory_slot list_signed_partner_records_since; /* 44 */
  quarn_directory_slot list_identity_occurrences_active; /* 45 */
  quarn_directory_slot list_families_for_member_active; /* 46 */
  quarn_directory_slot list_communities_for_member_active; /* 47 */
  quarn_directory_slot active_family_members; /* 48 */
  quarn_directory_slot active_community_members; /* 49 */
  quarn_directory_slot add_community_member; /* 50 */
  quarn_directory_slot active_members; /* 51 */
  quarn_directory_slot active_member_keys; /* 52 */
  quarn_directory_slot lookup_group; /* 53 */
  quarn_directory_slot groups_of; /* 54 */
  quarn_directory_slot add_member; /* 55 */
  quarn_directory_slot revoke_member; /* 56 */
  quarn_directory_slot swap_member; /* 57 */
  quarn_directory_slot supersede; /* 58 */
  quarn_directory_slot list_group_versions; /* 59 */
  quarn_directory_slot supersede_family; /* 60 */
  quarn_directory_slot supersede_community; /* 61 */
  quarn_directory_slot group_history; /* 62 */
  quarn_directory_slot group_at; /* 63 */
  quarn_directory_slot verify_membership_quorum; /* 64 */
  quarn_directory_slot membership_change_basis; /* 65 */
  quarn_directory_slot build_membership_change_envelope; /* 66 */
  quarn_directory_slot supersede_family_with_quorum; /* 67 */
  quarn_directory_slot supersede_community_with_quorum; /* 68 */
  quarn_directory_slot delegations_to; /* 69 */
  quarn_directory_slot check_write_scope; /* 70 */
  quarn_directory_slot attach_key_pqc_signature; /* 71 */
  quarn_directory_slot attach_attestation_pqc_signature; /* 72 */
  quarn_directory_slot attach_revocation_pqc_signature; /* 73 */
  quarn_directory_slot get_attestation; /* 74 */
  quarn_directory_slot promote_attestation; /* 75 */
  quarn_directory_slot list_hybrid_pending_keys; /* 76 */
  quarn_directory_slot list_hybrid_pending_attestations; /* 77 */
  quarn_directory_slot list_hybrid_pending_revocations; /* 78 */
  quarn_directory_slot grant_trust; /* 79 */
  quarn_directory_slot revoke_trust; /* 80 */
  quarn_directory_slot lookup_trust; /* 81 */
  quarn_directory_slot list_trusted_keys; /* 82 */
  quarn_directory_slot put_goal; /* 83 */
  quarn_directory_slot get_goal; /* 84 */
  quarn_directory_slot list_goals; /* 85 */
  quarn_directory_slot retire_goal; /* 86 */
  quarn_directory_slot add_peer_record; /* 87 */
  quarn_directory_slot remove_peer_record; /* 88 */
  quarn_directory_slot update_peer_alias; /* 89 */
  quarn_directory_slot update_peer_trust; /* 90 */
  quarn_directory_slot update_peer_notes; /* 91 */
  quarn_directory_slot update_peer_policy; /* 92 */
  quarn_directory_slot peer_metadata_for; /* 93 */
  quarn_directory_slot try_acquire_shared_instance; /* 94 */
  quarn_directory_slot heartbeat_shared_instance; /* 95 */
  quarn_directory_slot lookup_shared_instance_lease; /* 96 */
  quarn_directory_slot release_shared_instance_lease; /* 97 */
  quarn_directory_slot put_transport_destination; /* 98 */
  quarn_directory_slot list_transport_destinations_for; /* 99 */
  quarn_directory_slot remove_transport_destination; /* 100 */
  quarn_directory_slot record_hard_case; /* 101 */
  quarn_directory_slot list_hard_case_events; /* 102 */
  quarn_directory_slot put_wholeness_witness; /* 103 */
  quarn_directory_slot list_wholeness_witnesses_for_peer; /* 104 */
  quarn_directory_slot last_witness_epoch_for_peer; /* 105 */
  quarn_directory_slot detect_witness_equivocation; /* 106 */
  quarn_directory_slot consent_state_for; /* 107 */
  quarn_directory_slot list_consent_revocations; /* 108 */
  quarn_directory_slot sweep_consent_sla; /* 109 */
} quarn_federation_directory_ops;

#define QUARN_DIRECTORY_FIRST_SLOT_OFFSET 48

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
