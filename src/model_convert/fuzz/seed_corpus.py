#!/usr/bin/env python3
# Writes the converter fuzz targets' seeds from the test fixtures: seed_corpus.py FIXTURES CHECKPOINT_DIR
# SAFETENSORS_DIR. A checkpoint seed starts with the byte that picks its reader in checkpoint_fuzz.cpp;
# the pickles, YAML configurations and gzip archives are taken out of (or made from) the fixtures' files.
import gzip
import hashlib
import io
import os
import sys
import tarfile
import zipfile

PICKLE, YAML, SENTENCEPIECE, TORCH, NEMO, TOKENIZER, TEKKEN = range(7)


def write(folder, data):
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def seeds(fixtures):
    for root, _, files in sorted(os.walk(fixtures)):
        for name in sorted(files):
            path = os.path.join(root, name)
            with open(path, 'rb') as f:
                data = f.read()
            if name.endswith(('.pt', '.ckpt')):
                yield 'checkpoint', bytes([TORCH]) + data
                with zipfile.ZipFile(path) as z:
                    for member in z.namelist():
                        if member.endswith('/data.pkl'):
                            yield 'checkpoint', bytes([PICKLE]) + z.read(member)
            elif name.endswith('.nemo'):
                yield 'checkpoint', bytes([NEMO]) + data
                yield 'checkpoint', bytes([NEMO]) + gzip.compress(data, mtime=0)
                with tarfile.open(fileobj=io.BytesIO(data)) as t:
                    for member in t.getmembers():
                        if member.name.endswith('.yaml'):
                            yield 'checkpoint', bytes([YAML]) + t.extractfile(member).read()
                        elif member.name.endswith(('.pt', '.ckpt')):
                            yield 'checkpoint', bytes([TORCH]) + t.extractfile(member).read()
                        elif member.name.endswith('.model'):
                            yield 'checkpoint', bytes([SENTENCEPIECE]) + t.extractfile(member).read()
            elif name.endswith('.yaml'):
                yield 'checkpoint', bytes([YAML]) + data
            elif name.endswith('.model'):
                yield 'checkpoint', bytes([SENTENCEPIECE]) + data
            elif name == 'tokenizer.json':
                yield 'checkpoint', bytes([TOKENIZER]) + data
            elif name == 'tekken.json':
                yield 'checkpoint', bytes([TEKKEN]) + data
            elif name.endswith('.safetensors'):
                yield 'safetensors', data


def main():
    fixtures, checkpoint_dir, safetensors_dir = sys.argv[1:4]
    folders = {'checkpoint': checkpoint_dir, 'safetensors': safetensors_dir}
    for folder in folders.values():
        os.makedirs(folder, exist_ok=True)
    for target, data in seeds(fixtures):
        write(folders[target], data)


main()
