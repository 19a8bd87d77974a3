"""The licence check scripts/fetch-models makes of every package it takes weights from, on small packages
made here."""

import io
import json
import os
import subprocess
import tarfile
import unittest

import support

ROOT = os.path.dirname(os.path.dirname(support.TOOLS))
LIBRARY = os.path.join(ROOT, "scripts", "lib", "npm-tarball.sh")


def package(folder, name, manifest):
    """A .tgz laid out as npm packs it, with `manifest` (bytes) as package/package.json."""
    path = os.path.join(folder, name)
    with tarfile.open(path, "w:gz") as tar:
        info = tarfile.TarInfo("package/package.json")
        info.size = len(manifest)
        tar.addfile(info, io.BytesIO(manifest))
    return path


def check(tarball, licence):
    return subprocess.run(["bash", "-c", '. "$0" && require_package_licence "$1" "$2"', LIBRARY, tarball,
                           licence], capture_output=True, text=True, timeout=60)


class PackageLicences(unittest.TestCase):
    def test_only_the_declared_licence_passes(self):
        with support.TemporaryFolder() as folder:
            mit = package(folder, "mit.tgz", json.dumps({"name": "a", "license": "MIT"}).encode())
            cases = [
                (mit, "MIT", 0, ""),
                (mit, "ISC", 1, "mit.tgz declares the licence 'MIT', not ISC"),
                (package(folder, "none.tgz", b'{"name": "b"}'), "MIT", 1, "declares the licence 'none'"),
                (package(folder, "object.tgz", b'{"license": {"type": "MIT"}}'), "MIT", 1, "'none'"),
                (package(folder, "broken.tgz", b"{not json"), "MIT", 1, "'none'"),
                (package(folder, "dual.tgz", b'{"license": "MIT OR Apache-2.0"}'), "MIT", 1,
                 "'MIT OR Apache-2.0', not MIT"),
                (os.path.join(folder, "missing.tgz"), "MIT", 1, "'none'"),
            ]
            for tarball, licence, status, message in cases:
                with self.subTest(tarball=os.path.basename(tarball), licence=licence):
                    result = check(tarball, licence)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertIn(message, result.stderr)



if __name__ == "__main__":
    unittest.main()
