"""What the takedown and key-grant tests share: an engine with a local identity whose Ed25519 key
the test also holds (so it can author contributions as the engine), takedown notices filed behind
the engine's back (no directory grants the takedown duty here), and key-grant payloads."""
import json
import sys
from pathlib import Path

from node_support import Signer, contribution_signing_bytes

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "federation"))
sys.path.insert(0, str(HERE.parent / "replication"))
from delegation_support import Node, execute  # noqa: E402,F401
from holds_seed import HOLDS, Seed, sha  # noqa: E402,F401

# The seed of the local identity's Ed25519 key that Node writes.
LOCAL_SEED = bytes([7]) * 32
SHA = "ab" * 32
T0 = "2026-01-02T03:04:05.123456Z"


def uid(i):
    return f"00000000-0000-4000-8000-{i:012d}"


def grant(recipient="r", content=SHA, stream=None, epoch=None, **over):
    """A key-grant payload, content-addressed unless a stream is given."""
    p = {"recipient_key_id": recipient, "wrapped_dek_base64": "AAAA",
         "wrap_algorithm": "x25519_mlkem768_aes256_gcm_hkdf_sha256", "rizuror_version": 3,
         "key_validity_window": {"not_before": "2026-01-01T00:00:00Z", "not_after": "2027-01-01T00:00:00.5Z"},
         "scope": "single_content", "scope_id": "s"}
    if stream is not None:
        p.update(stream_id=stream, stream_epoch=epoch, scope="stream_epoch")
    else:
        p["content_sha256"] = content
    p.update(over)
    return p


def envelope(signer, i, payload, subject_kind="key_grant", submitted_at=T0, contribution_type="proposal"):
    env = {"contribution_id": uid(i), "contribution_type": contribution_type, "author_id": signer.id,
           "subject": {"domain": "media", "language": "en", "subject": subject_kind}, "payload": payload,
           "witness_set": None, "signature": {"ed25519": "", "ml_dsa_65": None, "signed_at": submitted_at},
           "submitted_at": submitted_at}
    env["signature"]["ed25519"] = signer.sign_bytes(contribution_signing_bytes(env))
    return env


def put(e, env):
    e.quarnnode_put_contribution(json.dumps(env))
    return env


def local_signer():
    """The Ed25519 key of every Node's local identity."""
    return Signer(LOCAL_SEED)


def notice(content=SHA, basis="dmca_512", **over):
    n = {"content_sha256": content, "claimant_key_id": "claimant", "legal_basis": basis, "jurisdiction": "EU",
         "good_faith_statement": "g", "claim_text": "t", "asserted_at": "2026-01-01T00:00:00Z",
         "expires_at": "2027-01-01T00:00:00Z"}
    n.update(over)
    return n


def file_takedown(dsn, i, payload, submitted_at=T0, content=None):
    """A takedown_notice contribution written beside the engine (its signature is not checked)."""
    content = content or payload.get("content_sha256", SHA)
    text = json.dumps(payload, separators=(",", ":"), sort_keys=True).replace("'", "''")
    basis = payload.get("legal_basis", "dmca_512")
    if dsn.startswith("sqlite://"):
        sql = ("INSERT INTO quarnnode_contributions (contribution_id, contribution_type, domain, language, subject_kind, "
               "author_id, payload, submitted_at, signature, signing_key_id, signature_verified, dizoziz_row_hash, "
               "media_content_sha256, takedown_legal_basis) VALUES "
               f"('{uid(i)}', 'proposal', 'media', 'en', 'takedown_notice', 'author', '{text}', '{submitted_at}', "
               f"'sig', 'author', 1, 'sig', '{content}', '{basis}')")
    else:
        sql = ("INSERT INTO quarnnode.contributions (contribution_id, contribution_type, domain, language, "
               "subject_kind, author_id, payload, payload_text, submitted_at, signature, signing_key_id, "
               "signature_verified, dizoziz_row_hash, media_content_sha256, takedown_legal_basis) VALUES "
               f"('{uid(i)}', 'proposal', 'media', 'en', 'takedown_notice', 'author', '{text}'::jsonb, '{text}', "
               f"'{submitted_at}', 'sig', 'author', TRUE, 'sig', '{content}', '{basis}')")
    execute(dsn, sql)
