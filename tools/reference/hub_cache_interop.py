#!/usr/bin/env python3
"""Checks that our model-hub cache and the official huggingface_hub client's cache are interchangeable.

Run by developers, not by the test suite, in an environment that has huggingface_hub:

    scripts/build --target sonvera_hub_cache_tool
    <python with huggingface_hub> tools/reference/hub_cache_interop.py [build/release]

Both clients talk to the scripted hub of the download tests on the loopback interface:
  1. our client fetches two files (one in a subfolder) into a cache; huggingface_hub then finds them
     offline, scans the cache without warnings and, online, downloads nothing again;
  2. huggingface_hub fetches the files into a fresh cache; our lookup finds them and our client,
     online, downloads nothing again.
Prints the huggingface_hub version and one line per check; exits 1 when any check fails.
"""

import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
FAKE_HUB = ROOT / "src/managers/model/download/tests/fake_hub.py"
REPO = "org/model"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
FILES = {"m.gguf": (300_000, 3), "sub/config.json": (1_234, 4)}

failures = []


def check(name, ok, detail=""):
    print(("ok    " if ok else "FAIL  ") + name + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(name)


def expected(name):
    size, seed = FILES[name]
    return random.Random(seed).randbytes(size)


def start_hub(workdir):
    scenario = {"repos": {REPO: {"commit": COMMIT,
                                 "files": {n: {"size": s, "seed": seed} for n, (s, seed) in FILES.items()}}},
                "lifetime": 300}
    path = workdir / "scenario.json"
    path.write_text(json.dumps(scenario))
    process = subprocess.Popen([sys.executable, str(FAKE_HUB), str(path)], stdout=subprocess.PIPE, text=True)
    _, hub_port, files_port = process.stdout.readline().split()
    return process, f"http://127.0.0.1:{hub_port}"


def file_gets(endpoint):
    with urllib.request.urlopen(endpoint + "/_log") as answer:
        return sum(1 for entry in json.load(answer) if entry["server"] == "files")


def main():
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build/release"
    tool = build / "src/managers/model/tests/sonvera_hub_cache_tool"
    if not tool.exists():
        sys.exit(f"{tool} is missing: scripts/build --target sonvera_hub_cache_tool")
    with tempfile.TemporaryDirectory() as scratch:
        workdir = pathlib.Path(scratch)
        hub, endpoint = start_hub(workdir)
        try:
            os.environ["HF_ENDPOINT"] = endpoint
            os.environ["HF_HOME"] = str(workdir / "hf-home")
            os.environ["HF_HUB_DISABLE_TELEMETRY"] = "1"
            import huggingface_hub
            from huggingface_hub import hf_hub_download, scan_cache_dir, try_to_load_from_cache

            print(f"huggingface_hub {huggingface_hub.__version__}")

            # 1. Ours writes, the official client reads.
            ours = workdir / "ours" / "hub"
            for name in FILES:
                fetched = subprocess.run([str(tool), "fetch", endpoint, str(ours), REPO, "main", name],
                                         capture_output=True, text=True)
                check(f"our client fetches {name}", fetched.returncode == 0, fetched.stderr.strip())
            for name in FILES:
                try:
                    path = hf_hub_download(REPO, name, revision="main", cache_dir=ours, local_files_only=True)
                    check(f"huggingface_hub finds our {name} offline",
                          pathlib.Path(path).read_bytes() == expected(name))
                except Exception as error:  # noqa: BLE001 - the check reports any failure
                    check(f"huggingface_hub finds our {name} offline", False, repr(error))
                cached = try_to_load_from_cache(REPO, name, cache_dir=ours, revision="main")
                check(f"try_to_load_from_cache sees our {name}", isinstance(cached, str))
            info = scan_cache_dir(ours)
            repos = list(info.repos)
            check("scan_cache_dir reads our cache without warnings", not info.warnings, str(info.warnings))
            check("scan_cache_dir sees our repository, its ref and both files",
                  len(repos) == 1 and repos[0].repo_id == REPO and repos[0].nb_files == len(FILES)
                  and {ref for rev in repos[0].revisions for ref in rev.refs} == {"main"},
                  str(repos))
            before = file_gets(endpoint)
            for name in FILES:
                hf_hub_download(REPO, name, revision="main", cache_dir=ours)
            check("huggingface_hub online downloads nothing already in our cache", file_gets(endpoint) == before)

            # 2. The official client writes, ours reads.
            theirs = workdir / "theirs" / "hub"
            for name in FILES:
                hf_hub_download(REPO, name, revision="main", cache_dir=theirs)
            for name in FILES:
                found = subprocess.run([str(tool), "find", str(theirs), REPO, "main", name],
                                       capture_output=True, text=True)
                check(f"our lookup finds their {name}",
                      found.returncode == 0 and pathlib.Path(found.stdout.strip()).read_bytes() == expected(name),
                      found.stderr.strip())
            before = file_gets(endpoint)
            for name in FILES:
                fetched = subprocess.run([str(tool), "fetch", endpoint, str(theirs), REPO, "main", name],
                                         capture_output=True, text=True)
                check(f"our client accepts their {name}", fetched.returncode == 0, fetched.stderr.strip())
            check("our client online downloads nothing already in their cache", file_gets(endpoint) == before)
            check("their cache has no leftovers of ours",
                  not any(p.name.endswith(".incomplete") for p in theirs.rglob("*")))
        finally:
            hub.terminate()
            hub.wait()
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
