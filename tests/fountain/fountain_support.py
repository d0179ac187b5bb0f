"""Helpers of the fountain tests: a producer of signed fountain content and composites (an engine
whose local hybrid identity signs manifests and AGG-META-v1 statements), the wholeness root and the
AGG-META-v1 bytes as a producer computes them."""
import base64
import hashlib
import json
import struct


SIGNED = ["content_id", "corpus_kind", "envelope", "k_repair", "min_viable_symbols", "n_source",
          "original_content_length", "symbol_hashes", "symbol_size"]


def b64(data):
    return base64.b64encode(data).decode()


def canon(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def sha_hex(data):
    return hashlib.sha256(data).hexdigest()


def wholeness_root(ids):
    if not ids:
        return hashlib.sha256(b"WW-v1-empty").digest()
    level = [hashlib.sha256(i.encode()).digest() for i in sorted(ids, key=lambda s: s.encode())]
    while len(level) > 1:
        level = [hashlib.sha256(level[i] + (level[i + 1] if i + 1 < len(level) else level[i])).digest()
                 for i in range(0, len(level), 2)]
    return level[0]


def agg_meta_bytes(v):
    def lp(text):
        raw = text.encode()
        return struct.pack(">I", len(raw)) + raw
    return (b"AGG-META-v1" + b"\0" * 5 + struct.pack(">I", v["version"]) + lp(v["content_id"]) + lp(v["corpus_kind"])
            + struct.pack(">I", v["tier"]) + lp(v["aggregation_algorithm_id"]) + struct.pack(">I", v["source_count"])
            + bytes.fromhex(v["member_commitment_hex"]) + lp(v["noise_floor_descriptor"]))


class Producer:
    def __init__(self, engine, db):
        self.e = engine
        self.db = db
        self.ed = engine.local_public_key_b64()
        self.pq = engine.local_pqc_public_key_b64()

    def sign(self, body):
        classical = self.e.local_sign(body)
        return b64(classical), b64(self.e.local_pqc_sign(body + classical))

    def signing_bytes(self, manifest):
        return canon({**{k: manifest[k] for k in SIGNED}, "manifest_version": 1}).encode()

    def sign_manifest(self, manifest):
        manifest["signature"], manifest["signature_ml_dsa_65"] = self.sign(self.signing_bytes(manifest))
        return manifest

    def unit(self, cid, kind="k", n=4, k=2, m=2, size=8, pqc_key_id="pub", seed=0, priorities=None, **fields):
        data = [bytes([(seed * 31 + i) % 256]) * size for i in range(n + k)]
        manifest = {
            "content_id": cid, "corpus_kind": kind, "manifest_version": 1, "n_source": n, "k_repair": k,
            "symbol_size": size, "original_content_length": size * n, "min_viable_symbols": m,
            "symbol_hashes": [sha_hex(d) for d in data],
            "envelope": {"pubkey_ed25519": self.ed, "pubkey_ml_dsa_65": self.pq, "producer": "p"},
            "signature": "", "signature_ml_dsa_65": "", "pqc_key_id": pqc_key_id,
        }
        manifest.update(fields)
        self.sign_manifest(manifest)
        priorities = priorities or [0] * len(data)
        symbols = [{"content_id": cid, "symbol_id": i, "retention_priority": priorities[i], "symbol_bytes": list(d)}
                   for i, d in enumerate(data)]
        return manifest, symbols

    def put(self, manifest, symbols):
        return self.e.put_fountain_content(json.dumps(manifest), json.dumps(symbols))

    def get(self, cid, kind="k"):
        text = self.e.get_fountain_content(cid, kind)
        return None if text is None else json.loads(text)

    def composite(self, agg_id, sources, kind="src", level=1, fan_in=None, meta=b"meta", commitment=None, **unit):
        manifest, symbols = self.unit(agg_id, kind="aggregate:" + kind, **unit)
        commit = commitment if commitment is not None else wholeness_root(sources).hex()
        v = {"version": 1, "content_id": agg_id, "corpus_kind": "aggregate:" + kind, "tier": level,
             "aggregation_algorithm_id": "mean", "source_count": len(sources), "member_commitment_hex": commit,
             "noise_floor_descriptor": "nf"}
        v["sig_ed25519_b64"], v["sig_ml_dsa_65_b64"] = self.sign(agg_meta_bytes(v))
        agg = {"aggregate_content_id": agg_id, "source_corpus_kind": kind, "aggregation_level": level,
               "fan_in": len(sources) if fan_in is None else fan_in, "member_commitment": commit,
               "aggregation_meta": b64(meta), "verification": v}
        return manifest, symbols, agg

    def put_composite(self, manifest, symbols, agg, at=1000):
        return self.e.put_aggregated_tier(json.dumps(manifest), json.dumps(symbols), json.dumps(agg), at)

    def count(self, table, where="1=1", *params):
        return int(self.db.sql(f"SELECT COUNT(*) FROM {self.db.table(table)} WHERE {where}", *params)[0][0])

    def counts(self):
        return tuple(self.count(t) for t in ("content_manifest", "content_symbols", "content_aggregation"))
