"""What the consensus-substrate tests share: their tables in a fresh database (an engine on it, raw
SQL behind the engine's back), and Ed25519 signers that sign node records the way
the engine checks them (canonical JSON: sorted members, no blanks, ASCII with \\u escapes)."""
import base64
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


class NodeDb:
    """The consensus-substrate tables of one fresh database (the `fresh_db` fixture): an engine on it
    and raw SQL behind the engine's back."""

    def __init__(self, db):
        self.db = db

    @property
    def sqlite(self):
        return self.db.kind == "sqlite"

    def table(self, name):
        return f"quarnnode_{name}" if self.sqlite else f"quarnnode.{name}"

    def engine(self):
        import quarn_dizoziz as q

        return q.Engine(self.db.dsn, "k")

    def script(self, sql):
        """Runs one statement without results (values written inline)."""
        self.db.sql(sql)

    def rows(self, sql):
        """Every row as a list of texts (None for NULL)."""
        return [list(r) for r in self.db.sql(sql)]

    def count(self, table):
        return int(self.rows(f"SELECT COUNT(*) FROM {self.table(table)}")[0][0])


def canonical(value):
    """The canonical bytes of a JSON value whose numbers Python writes as the engine does."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


class Signer:
    """An Ed25519 key whose public key, in Base64, is the record's signer id."""

    def __init__(self, seed=None):
        self.key = Ed25519PrivateKey.from_private_bytes(seed) if seed else Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.id = base64.b64encode(raw).decode()

    def sign_bytes(self, data):
        return base64.b64encode(self.key.sign(data)).decode()

    def verify(self, signature_b64, data):
        self.key.public_key().verify(base64.b64decode(signature_b64), data)


def contribution_signing_bytes(env):
    """The seven signed members of a contribution envelope, as the engine writes them."""
    subject = dict(env["subject"])
    subject.setdefault("subject", None)
    body = {k: env[k] for k in ("contribution_id", "contribution_type", "author_id", "payload", "submitted_at")}
    body["subject"] = {"domain": subject["domain"], "language": subject["language"], "subject": subject["subject"]}
    body["witness_set"] = env.get("witness_set")
    return canonical(body)


def vote_signing_bytes(vote):
    cell = dict(vote["cell"])
    cell.setdefault("subject", None)
    body = {k: vote[k] for k in ("vote_id", "voter_id", "score", "cast_at")}
    body["contribution_id"] = vote.get("contribution_id")
    body["rationale"] = vote.get("rationale")
    body["cell"] = {"domain": cell["domain"], "language": cell["language"], "subject": cell["subject"]}
    return canonical(body)


IDENTITY_SEED = bytes([7]) * 32  # the Ed25519 seed of identity_engine's local identity


def identity_engine(db, tmp_path):
    """An engine on the NodeDb `db` whose local hybrid identity has the Ed25519 key of IDENTITY_SEED."""
    import quarn_dizoziz as q

    (tmp_path / "ed").write_bytes(IDENTITY_SEED)
    (tmp_path / "pq").write_bytes(bytes([9]) * 32)
    return q.Engine(db.db.dsn, "k", local_key_id="local-node", local_key_path=str(tmp_path / "ed"),
                    local_pqc_key_id="lpk", local_pqc_key_path=str(tmp_path / "pq"))
