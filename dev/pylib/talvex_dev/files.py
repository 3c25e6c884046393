"""File helpers: hashing, deterministic filler bytes, atomic JSON writes."""
import hashlib
import json
import os
import random
from pathlib import Path

CHUNK = 1 << 20


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while block := handle.read(CHUNK):
            digest.update(block)
    return digest.hexdigest()


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


def filler(seed, size):
    """Deterministic pseudo-random bytes: the same seed gives the same content."""
    return random.Random(seed).randbytes(size)


def write_filler_file(path, seed, size):
    """Streams `size` deterministic bytes to `path` (for packages far larger than memory)."""
    generator = random.Random(seed)
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as handle:
        left = size
        while left > 0:
            step = min(CHUNK, left)
            handle.write(generator.randbytes(step))
            left -= step


def write_json(path, value, indent=2):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    temp = path.with_name(path.name + f".tmp.{os.getpid()}")
    temp.write_text(json.dumps(value, indent=indent, ensure_ascii=False) + "\n", encoding="utf-8")
    os.replace(temp, path)


def read_json(path):
    return json.loads(Path(path).read_text(encoding="utf-8"))


def link_or_copy(source, target):
    """Hard-links an unchanged file into a new release (20,000 sprites copy slowly)."""
    target.parent.mkdir(parents=True, exist_ok=True)
    try:
        os.link(source, target)
    except OSError:
        target.write_bytes(Path(source).read_bytes())
