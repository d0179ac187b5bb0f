"""What the consensus-substrate tests share: a database of its own per test on either backend (an
engine on it, raw SQL behind the engine's back), and Ed25519 signers that sign node records the way
the engine checks them (canonical JSON: sorted members, no blanks, ASCII with \\u escapes)."""
import base64
import json
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


_SQLITE_SCRIPT = r"""
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
if sys.argv[3] == "script":
    con.executescript(sys.argv[2])
else:
    print(json.dumps([[None if v is None else str(v) for v in r] for r in con.execute(sys.argv[2]).fetchall()]))
con.commit()
con.close()
"""


class NodeDb:
    """One fresh database: its kind, an engine on it and raw SQL."""

    def __init__(self, kind, dsn, path=None):
        self.kind = kind
        self.dsn = dsn
        self.path = path

    @property
    def sqlite(self):
        return self.kind == "sqlite"

    def table(self, name):
        return f"quarnnode_{name}" if self.sqlite else f"quarnnode.{name}"

    def engine(self):
        import quarn_dizoziz as q

        return q.Engine(self.dsn, "k")

    def script(self, sql):
        """Runs statements without results (values written inline)."""
        if self.sqlite:
            subprocess.run([sys.executable, "-c", _SQLITE_SCRIPT, self.path, sql, "script"], check=True,
                           capture_output=True, text=True)
        else:
            subprocess.run(["psql", self.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-c", sql], check=True,
                           capture_output=True, text=True)

    def rows(self, sql):
        """Every row as a list of texts (None for NULL)."""
        if self.sqlite:
            out = subprocess.run([sys.executable, "-c", _SQLITE_SCRIPT, self.path, sql, "rows"], check=True,
                                 capture_output=True, text=True).stdout
            return json.loads(out)
        out = subprocess.run(["psql", self.dsn, "-v", "ON_ERROR_STOP=1", "-X", "-q", "-tA", "-F", "\x1f", "-R",
                              "\x1e", "-P", "null=<NULL>", "-c", sql], check=True, capture_output=True,
                             text=True).stdout
        return [[None if v == "<NULL>" else v for v in line.strip("\n").split("\x1f")]
                for line in out.split("\x1e") if line.strip("\n")]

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
