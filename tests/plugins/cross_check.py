#!/usr/bin/env python3
"""Recomputes the digests, identities and component ids of the golden plugin inspections from
the fixture trees, independently of the daemon's code. Usage: cross_check.py <fixtures dir>."""
import hashlib
import json
import os
import struct
import sys
import uuid

KINDS = {"skill": "skill", "mcp_connector": "mcp", "display_asset": "asset"}


def tree_of(root):
    files = {}
    for directory, dirs, names in os.walk(root):
        rel_dir = os.path.relpath(directory, root)
        if rel_dir == ".":
            dirs[:] = [d for d in dirs if d != ".git"]
        for name in names:
            rel = name if rel_dir == "." else rel_dir + "/" + name
            if rel == ".velmor-inspection.json":
                continue
            with open(os.path.join(directory, name), "rb") as f:
                files[rel] = f.read()
    return files


def file_digest(files):
    h = hashlib.sha256()
    for path in sorted(files, key=lambda p: p.encode()):
        data = path.encode()
        h.update(struct.pack(">Q", len(data)) + data)
        h.update(struct.pack(">Q", len(files[path])) + files[path])
    return h.hexdigest()


def json_digest(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode()).hexdigest()


def component_id(identity, kind, name):
    b = bytearray(hashlib.sha256(f"{identity}:{kind}:{name}".encode()).digest()[:16])
    b[6] = (b[6] & 0x0F) | 0x50
    b[8] = (b[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(b)))


def check(fixtures, name, failures):
    with open(os.path.join(fixtures, name + ".inspection.json"), encoding="utf-8") as f:
        inspection = json.load(f)
    files = tree_of(os.path.join(fixtures, name))

    def expect(what, got, want):
        if got != want:
            failures.append(f"{name}: {what}: {got!r} != {want!r}")

    expect("content_digest", inspection["content_digest"], file_digest(files))
    expect("file_count", inspection["file_count"], len(files))
    expect("total_bytes", inspection["total_bytes"], sum(len(b) for b in files.values()))
    source = inspection["source"]
    kind_name = "".join(p.capitalize() for p in source["kind"].split("_"))
    direct = hashlib.sha256(kind_name.encode() + b"\0" + source["location"].encode()).hexdigest()
    expect("identity", inspection["identity"], f"direct:{direct[:16]}/{inspection['name']}")
    paths = {"agent-plugins": "plugin.json", "claude": ".claude-plugin/plugin.json",
             "codex": ".codex-plugin/plugin.json"}
    manifests = [paths[f] for f in inspection["manifest_formats"]]
    if len(manifests) == 1:
        want = json_digest(json.loads(files[manifests[0]]))
    else:
        want = file_digest({p: files[p] for p in manifests})
    expect("manifest_digest", inspection["manifest_digest"], want)
    for c in inspection["components"]:
        short = KINDS[c["kind"]]
        id_name = c["relative_path"] if short == "asset" else c["name"]
        expect(c["identity"] + " id", c["id"], component_id(inspection["identity"], short, id_name))
        if short == "skill":
            prefix = c["relative_path"] + "/"
            skill = {p[len(prefix):]: b for p, b in files.items() if p.startswith(prefix)}
            expect(c["identity"] + " digest", c["content_digest"], file_digest(skill))
        elif short == "asset":
            expect(c["identity"] + " digest", c["content_digest"],
                   hashlib.sha256(files[c["relative_path"]]).hexdigest())


def main():
    fixtures = sys.argv[1]
    failures = []
    names = [f[: -len(".inspection.json")] for f in os.listdir(fixtures) if f.endswith(".inspection.json")]
    if len(names) < 4:
        failures.append(f"expected four golden inspections, found {sorted(names)}")
    for name in sorted(names):
        check(fixtures, name, failures)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
