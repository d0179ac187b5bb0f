// The certificate columns in table order, which every statement of both dialects selects and
// writes, and the upsert's SET list: every column but the key and `created`, which keeps the first
// store's value.
#pragma once

#define WA_CERT_COLUMNS                                                                                           \
  "wa_id, name, role, pubkey, jwt_kid, password_hash, api_key_hash, oauth_provider, oauth_external_id, "          \
  "oauth_links, veilid_id, auto_minted, parent_wa_id, parent_signature, scopes, custom_permissions, adapter_id, " \
  "adapter_name, adapter_metadata, token_type, created, last_login, active"

#define WA_CERT_UPDATE_SET(NEW)                                                                                    \
  "name = " NEW ".name, role = " NEW ".role, pubkey = " NEW ".pubkey, jwt_kid = " NEW ".jwt_kid, "                 \
  "password_hash = " NEW ".password_hash, api_key_hash = " NEW ".api_key_hash, oauth_provider = " NEW              \
  ".oauth_provider, oauth_external_id = " NEW ".oauth_external_id, oauth_links = " NEW ".oauth_links, "            \
  "veilid_id = " NEW ".veilid_id, auto_minted = " NEW ".auto_minted, parent_wa_id = " NEW ".parent_wa_id, "        \
  "parent_signature = " NEW ".parent_signature, scopes = " NEW ".scopes, custom_permissions = " NEW                \
  ".custom_permissions, adapter_id = " NEW ".adapter_id, adapter_name = " NEW ".adapter_name, "                    \
  "adapter_metadata = " NEW ".adapter_metadata, token_type = " NEW ".token_type, last_login = " NEW                \
  ".last_login, active = " NEW ".active"
