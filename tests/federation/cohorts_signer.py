"""A signing process for the cohort tests: a process hosts one engine, whose local identity holds
one hybrid key, so the keys of many group members are held here, one after another, and each
request is answered by an engine built over that member's seeds.

Requests and answers are JSON lines: {"seed": n, "messages": [Base64...]} gives {"ed_pub", "pq_pub",
"signatures": [[Ed25519 Base64, ML-DSA-65 Base64 over the message and the Ed25519 signature]...]}."""
import base64
import json
import os
import sys

import quarn_dizoziz as q


def main(workdir):
    engine, current = None, None
    for line in sys.stdin:
        request = json.loads(line)
        seed = request["seed"]
        if seed != current:
            if engine is not None:
                engine.close()
            ed, pq = os.path.join(workdir, f"ed{seed}"), os.path.join(workdir, f"pq{seed}")
            with open(ed, "wb") as f:
                f.write(bytes([seed]) * 32)
            with open(pq, "wb") as f:
                f.write(bytes([seed + 100]) * 32)
            engine = q.Engine(f"sqlite://{workdir}/signer.db", "signer", local_key_id=f"signer-{seed}",
                              local_key_path=ed, local_pqc_key_id="spk", local_pqc_key_path=pq)
            current = seed
        answer = {"ed_pub": engine.local_public_key_b64(), "pq_pub": engine.local_pqc_public_key_b64(),
                  "signatures": []}
        for text in request["messages"]:
            body = base64.b64decode(text)
            classical = engine.local_sign(body)
            answer["signatures"].append([base64.b64encode(classical).decode(),
                                         base64.b64encode(engine.local_pqc_sign(body + classical)).decode()])
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1])
