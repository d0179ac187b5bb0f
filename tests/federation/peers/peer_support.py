"""Helpers of the peer and deny-list tests: raw reads of the stored rows in the JSON forms the row
hashes cover, and the hashes recomputed from them."""
import datetime as dt
import hashlib
import json


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def sha(obj):
    return hashlib.sha256(canonical(obj).encode()).hexdigest()


def json_time_from_sqlite(text):
    """A stored SQLite time ("...+00:00") in the JSON form ("...Z")."""
    assert text.endswith("+00:00"), text
    return text[:-6] + "Z"


def json_time_from_pg(text):
    """A `to_char(... 'YYYY-MM-DD"T"HH24:MI:SS.US')` text in the JSON form: 0, 3 or 6 fraction digits."""
    base, frac = text.split(".")
    if frac == "000000":
        return base + "Z"
    if frac.endswith("000"):
        return f"{base}.{frac[:3]}Z"
    return f"{base}.{frac}Z"


def pg_time(col):
    return f"""to_char({col} AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.US')"""


def stored_peer(db, key_id):
    """The stored metadata row as its JSON form (members in field order), or None."""
    times = ["removed_at", "inserted_at", "updated_at"]
    if db.kind == "sqlite":
        cols = ["key_id", "alias", "trust", "notes", "policy_blob", "transport_identity"] + times + ["dizoziz_row_hash"]
        rows = db.sql(f"SELECT {', '.join(cols)} FROM federation_peer_metadata WHERE key_id = ?", key_id)
        conv = json_time_from_sqlite
    else:
        cols = ["key_id", "alias", "trust", "notes", "policy_blob::text", "transport_identity"] + [
            pg_time(t) for t in times] + ["dizoziz_row_hash"]
        rows = db.sql(f"SELECT {', '.join(cols)} FROM quarnvorn.federation_peer_metadata WHERE key_id = $1", key_id)
        conv = json_time_from_pg
    if not rows:
        return None
    names = ["key_id", "alias", "trust", "notes", "policy_blob", "transport_identity"] + times + ["dizoziz_row_hash"]
    out = {}
    for name, value in zip(names, rows[0]):
        if value is None:
            continue
        if name in times:
            value = conv(value)
        if name == "policy_blob":
            value = json.loads(value)
        out[name] = value
    return out


def peer_hash(row):
    return sha({k: v for k, v in row.items() if k != "dizoziz_row_hash"})
