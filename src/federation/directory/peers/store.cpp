// The seven peer operations of the directory, written once over the dialect: the checks before
// storage, then one dialect step (store.hpp). Instantiated for both dialects below.
#include "federation/directory/peers/store.hpp"

#include "federation/directory/backends.hpp"
#include "federation/directory/key_registration/key_registration.hpp"

namespace quarn::federation {
namespace {

// Builds the update for the two nullable text fields, alias and notes. An empty optional is passed
// on as it is, so it stays distinct from an empty string.
PeerFieldUpdate text_update(PeerFieldUpdate::Field field, std::optional<std::string> text) {
  PeerFieldUpdate u;
  u.field = field;
  u.text = std::move(text);
  return u;
}

// Common path of the four field updates. A refused argument returns before the clock is read or a
// connection is taken. The unqualified choice of backend is made by overload: the type of
// `backend` selects the SQLite or PostgreSQL step.
template <class Backend>
DirResult<void> run_field_update(Backend& backend, std::string_view key_id, const PeerFieldUpdate& update) {
  if (auto ok = check_field_update(key_id, update); !ok) return ok;
  return peer_rows::update_field(backend, key_id, update, json::now_utc());
}

}  // namespace

// The arguments are checked and both rows built by prepare_peer_add before storage is touched, so
// no lock is held during that work. The clock is read once and the time travels inside the
// prepared value.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::add_peer_record(std::string_view key_id,
                                                           std::string_view pubkey_ed25519_base64,
                                                           std::string_view identity_type,
                                                           std::optional<std::string> transport_identity) {
  auto prepared =
      prepare_peer_add(key_id, pubkey_ed25519_base64, identity_type, std::move(transport_identity), json::now_utc());
  if (!prepared) return fail(std::move(prepared.error()));
  return peer_rows::add(*backend_, *prepared);
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::remove_peer_record(std::string_view key_id, bool hard) {
  // PostgreSQL text cannot hold a NUL byte, so such a key id is refused here and both backends
  // answer alike.
  if (auto ok = refuse_nul("key_id", key_id); !ok) return ok;
  return peer_rows::remove(*backend_, key_id, hard, json::now_utc());
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::update_peer_alias(std::string_view key_id, std::optional<std::string> alias) {
  return run_field_update(*backend_, key_id, text_update(PeerFieldUpdate::Field::Alias, std::move(alias)));
}

// Trust travels as its enum value in its own member, not through text_update; `text` stays at its
// default.
template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::update_peer_trust(std::string_view key_id, TrustClass trust) {
  PeerFieldUpdate u;
  u.field = PeerFieldUpdate::Field::Trust;
  u.trust = trust;
  return run_field_update(*backend_, key_id, u);
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::update_peer_notes(std::string_view key_id, std::optional<std::string> notes) {
  return run_field_update(*backend_, key_id, text_update(PeerFieldUpdate::Field::Notes, std::move(notes)));
}

template <class Dialect>
DirResult<void> DialectDirectory<Dialect>::update_peer_policy(std::string_view key_id, json::Value policy_blob) {
  PeerFieldUpdate u;
  u.field = PeerFieldUpdate::Field::Policy;
  // Both backends store the compact text, so both return the same text (numbers keep their digits).
  u.policy_text = json::to_text(policy_blob);
  // Must come after the to_text call: once moved from, policy_blob no longer reliably holds the
  // value to be serialised. The update carries both forms, the parsed value and the text that is
  // stored.
  u.policy = std::move(policy_blob);
  return run_field_update(*backend_, key_id, u);
}

// The check yields a DirResult<void>, so its error is moved into a new failure of this function's
// own result type.
template <class Dialect>
DirResult<std::optional<PeerMetadataRow>> DialectDirectory<Dialect>::peer_metadata_for(std::string_view key_id) {
  if (auto ok = refuse_nul("key_id", key_id); !ok) return fail(std::move(ok.error()));
  return peer_rows::lookup(*backend_, key_id);
}

// These members have one body for both dialects; instantiate it for each.
#define QUARN_PEER_MEMBERS(D)                                                                                      \
  template DirResult<void> DialectDirectory<D>::add_peer_record(std::string_view, std::string_view,              \
                                                                std::string_view, std::optional<std::string>);   \
  template DirResult<void> DialectDirectory<D>::remove_peer_record(std::string_view, bool);                      \
  template DirResult<void> DialectDirectory<D>::update_peer_alias(std::string_view, std::optional<std::string>);  \
  template DirResult<void> DialectDirectory<D>::update_peer_trust(std::string_view, TrustClass);                 \
  template DirResult<void> DialectDirectory<D>::update_peer_notes(std::string_view, std::optional<std::string>);  \
  template DirResult<void> DialectDirectory<D>::update_peer_policy(std::string_view, json::Value);               \
  template DirResult<std::optional<PeerMetadataRow>> DialectDirectory<D>::peer_metadata_for(std::string_view);
// The member bodies are visible only in this source file, so other files can link to them only
// through these instantiations. A new peer member defined here must be added to the macro too, or
// its callers fail at link time.
QUARN_PEER_MEMBERS(SqliteDialect)
QUARN_PEER_MEMBERS(PostgresDialect)
#undef QUARN_PEER_MEMBERS

}  // namespace quarn::federation
