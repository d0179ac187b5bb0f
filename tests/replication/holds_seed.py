"""Rows written beside the engine, without its checks, for the tests of blob holders: federation keys,
stored blobs, holds-bytes attestations and their withdrawals."""
import datetime
import hashlib
import json
import sys
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "federation"))
from delegation_support import execute  # noqa: E402

HOLDS = "holds_bytes:sha256:"


def sha(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


def at(seconds_ago):
    """An RFC 3339 UTC text `seconds_ago` before now (negative: in the future)."""
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%f+00:00")


class Seed:
    """Rows written beside the engine, without its checks: keys, blobs and attestations."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.sqlite = dsn.startswith("sqlite://")
        self.statements = []

    def t(self, name):
        return name if self.sqlite else "quarnvorn." + name

    def bytes_literal(self, hex_text):
        return f"X'{hex_text}'" if self.sqlite else f"'\\x{hex_text}'::bytea"

    def key(self, key_id):
        self.statements.append(
            f"INSERT INTO {self.t('federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
            "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
            f"scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('{key_id}', 'AA==', 'hybrid', 'agent', 'r', "
            f"'2026-01-01T00:00:00+00:00', '{{}}', {self.bytes_literal('00')}, 'sig', '{key_id}', "
            "'2026-01-01T00:00:00+00:00', 'h') ON CONFLICT DO NOTHING")
        return key_id

    def blob(self, hex_text, size=10, count=0, accessed=None):
        accessed = accessed or at(3600)
        self.statements.append(
            f"INSERT INTO {self.t('federation_blobs')} (sha256, storage_kind, external_ref, size_bytes, access_count, "
            f"last_accessed_at, first_seen_at) VALUES ({self.bytes_literal(hex_text)}, 'external_url', "
            f"'https://x/{hex_text[:8]}', {size}, {count}, '{accessed}', '{at(0)}')")
        return hex_text

    def attestation(self, by, kind, envelope, asserted=None, attestation_id=None):
        attestation_id = attestation_id or str(uuid.uuid4())
        text = envelope if isinstance(envelope, str) else json.dumps(envelope)
        text = text.replace("'", "''")
        self.statements.append(
            f"INSERT INTO {self.t('federation_attestations')} (attestation_id, attesting_key_id, attested_key_id, "
            "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
            f"scrub_key_id, scrub_timestamp, dizoziz_row_hash) VALUES ('{attestation_id}', '{by}', '{by}', '{kind}', "
            f"'{asserted or at(60)}', '{text}', {self.bytes_literal('00')}, 'sig', '{by}', '{at(0)}', 'h')")
        return attestation_id

    def hold(self, by, hex_text, asserted=None, refs=None):
        refs = refs if refs is not None else [hex_text]
        return self.attestation(by, HOLDS + hex_text[:8], {"kind": "holds_bytes", "evidence_refs": refs}, asserted)

    def withdraw(self, by, attestation_id, asserted=None):
        return self.attestation(by, "withdraws", {"kind": "withdraws", "references_attestation_id": attestation_id},
                                asserted)

    def run(self):
        if self.statements:
            execute(self.dsn, ";\n".join(self.statements) + ";")
        self.statements = []
