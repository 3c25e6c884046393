"""Chunked releases built from a folder: the game package as the manifest has always named it,
plus a content index and the channel's chunk store, so that launchers that know the index fetch
only the chunks they do not hold yet.

    CHANNEL/manifest.json                       releases for every platform key, no modules
    CHANNEL/chunks/AB/ABCDEF...                 the channel's chunk store, shared by its releases
    CHANNEL/releases/VERSION/PACKAGE            zip or tar.gz of the folder
    CHANNEL/releases/VERSION/content-index.json

The chunking, compression and index are written by the build's `talvex-content-index`, the same
code the launcher reads them with."""
import json
import os
import shutil
import subprocess
import tempfile
from datetime import datetime, timezone
from pathlib import Path

from . import archives
from .files import sha256_file, write_json
from .platforms import PLATFORM_KEYS

REPO_DIR = Path(__file__).resolve().parents[3]


def content_index_tool(build_dir=None):
    build = Path(build_dir or os.environ.get("TALVEX_BUILD_DIR") or REPO_DIR / "build")
    tool = build / "talvex-content-index"
    if not tool.is_file():
        raise FileNotFoundError(f"{tool} not found: build the project first (or pass --build-dir)")
    return tool


def _run_tool(tool, folder, channel_dir, base, index_path):
    result = subprocess.run(
        [str(tool), "build", "--folder", str(folder), "--store", str(channel_dir / "chunks"),
         "--chunk-store-url", f"{base}/chunks/", "--out", str(index_path)],
        check=False, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"talvex-content-index failed: {result.stderr.strip()}")
    return json.loads(result.stdout)


def _index_ref(url, summary):
    return {"url": url, "sha256": summary["indexSha256"], "size_bytes": summary["indexBytes"]}


def add_content_index(entries, channel_dir, release_dir, base, build_dir=None):
    """Publishes package `entries` ((name, bytes or Path, mode), as the archive writers take them)
    as a content index beside the package; returns the release target's `content_index`."""
    with tempfile.TemporaryDirectory(prefix="talvex-release-") as scratch:
        folder = Path(scratch)
        for name, source, mode in entries:
            path = folder / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(source, Path):
                shutil.copyfile(source, path)
            else:
                path.write_bytes(source)
            path.chmod(mode)
        index_path = release_dir / "content-index.json"
        summary = _run_tool(content_index_tool(build_dir), folder, channel_dir, base, index_path)
    return _index_ref(f"{base}/releases/{release_dir.name}/{index_path.name}", summary)


def _folder_entries(folder):
    """(name in the archive, source path, mode) for every regular file, in byte order of names."""
    entries = []
    for path in sorted(p for p in folder.rglob("*") if not p.is_dir()):
        if path.is_symlink() or not path.is_file():
            raise ValueError(f"not a regular file: {path.relative_to(folder)}")
        entries.append((path.relative_to(folder).as_posix(), path, path.stat().st_mode & 0o777))
    return entries


def build_from_folder(root, cdn_url, channel, version, folder, package_format="zip", build_dir=None):
    root, folder = Path(root), Path(folder)
    if not folder.is_dir():
        raise FileNotFoundError(f"not a folder: {folder}")
    channel_dir = root / channel
    release_dir = channel_dir / "releases" / version
    release_dir.mkdir(parents=True, exist_ok=True)
    base = f"{cdn_url.rstrip('/')}/{channel}"

    package = release_dir / f"talvex-{version}{archives.EXTENSIONS[package_format]}"
    archives.WRITERS[package_format](package, _folder_entries(folder))

    index_path = release_dir / "content-index.json"
    index = _run_tool(content_index_tool(build_dir), folder, channel_dir, base, index_path)

    target = {
        "file_name": package.name,
        "url": f"{base}/releases/{version}/{package.name}",
        "sha256": sha256_file(package),
        "size_bytes": package.stat().st_size,
        "content_index": _index_ref(f"{base}/releases/{version}/{index_path.name}", index),
    }
    manifest = {
        "schema_version": "1.0",
        "game_version": version,
        "tag": f"v{version}-{channel}",
        "published_at": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "is_prerelease": channel == "test",
        "releases": {key: target for key in PLATFORM_KEYS},
    }
    write_json(channel_dir / "manifest.json", manifest)
    return {"channel": channel, "version": version, "manifest": str(channel_dir / "manifest.json"),
            "package": str(package), "packageBytes": target["size_bytes"], "contentIndex": str(index_path),
            "indexBytes": index["indexBytes"], "files": index["files"], "chunks": index["chunks"],
            "newChunks": index["newChunks"], "newChunkBytes": index["newChunkBytes"]}
