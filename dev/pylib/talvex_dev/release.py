"""The demo release tree served by the CDN, per channel:

    CHANNEL/manifest.json
    CHANNEL/release-state.json                 what the next bump starts from
    CHANNEL/releases/VERSION/PACKAGE           game package (zip, tar.gz or raw bytes)
    CHANNEL/releases/VERSION/sprites/          appearances.dat, catalog-content.json, files/...
    CHANNEL/releases/VERSION/minimap/          minimap.zip, catalog-minimap.json
    CHANNEL/releases/VERSION/locales/          en-US.toml, pt-BR.toml, es-ES.toml

Every hash and size in the manifest and catalogs is computed from the files written."""
import shutil
from dataclasses import asdict, dataclass, field
from datetime import datetime, timezone
from pathlib import Path

from . import archives, chunked, texts
from .files import (filler, link_or_copy, read_json, sha256_bytes, sha256_file,
                    write_filler_file, write_json)

from .platforms import PLATFORM_KEY, PLATFORM_KEYS
DEFAULT_FORMATS = {"live": "zip", "test": "tar.gz"}
SPRITE_IDS_PER_FILE = 64


@dataclass
class ReleaseParams:
    version: str
    package_format: str
    sprites: int = 64
    sprite_size: int = 2048
    assets: int = 4
    asset_size: int = 4096
    appearances_size: int = 65536
    minimap_chunks: int = 16
    minimap_chunk_size: int = 4096
    package_size: int = 0          # raw: the package size; archives: size of a padding file
    package_name: str = ""          # default: talvex-VERSION-macos-arm64 + the format's ending
    sprite_generations: list = field(default_factory=list)  # per sprite: the bump it changed in
    chunked: bool = False           # also publish the package as a content index and chunks


def default_params(channel, version, **overrides):
    params = ReleaseParams(version=version, package_format=DEFAULT_FORMATS.get(channel, "zip"))
    for key, value in overrides.items():
        if value is not None:
            setattr(params, key, value)
    return params


def _now():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _sprite_file(index):
    first = index * SPRITE_IDS_PER_FILE + 1
    return f"sprites/sprites-{first}-{first + SPRITE_IDS_PER_FILE - 1}.bmp.lzma"


def _write_sprites(folder, channel, params, generation, previous_folder, previous_generations):
    """Writes appearances.dat, the sprite files and their catalog; unchanged sprites of the
    previous release are linked rather than written again."""
    folder.mkdir(parents=True, exist_ok=True)
    appearances = filler(f"{channel}:appearances:{generation}", params.appearances_size)
    (folder / "appearances.dat").write_bytes(appearances)
    catalog = [{"type": "appearances", "file": "appearances.dat"}]
    for index in range(params.sprites):
        name = _sprite_file(index)
        target = folder / "files" / name
        sprite_generation = params.sprite_generations[index]
        unchanged = (previous_folder is not None and index < len(previous_generations)
                     and previous_generations[index] == sprite_generation)
        if unchanged:
            link_or_copy(previous_folder / "files" / name, target)
            data = target.read_bytes()
        else:
            size = params.sprite_size + (index % 7) * 16  # sizes vary a little, as real ones do
            data = filler(f"{channel}:sprite:{index}:{sprite_generation}", size)
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
        entry = {"type": "sprite", "file": name, "spritetype": index % 4,
                 "firstspriteid": index * SPRITE_IDS_PER_FILE + 1,
                 "lastspriteid": (index + 1) * SPRITE_IDS_PER_FILE, "sha256": sha256_bytes(data)}
        # Every tenth entry uses the older "size" key, which readers accept as well.
        entry["size" if index % 10 == 9 else "size_bytes"] = len(data)
        catalog.append(entry)
    write_json(folder / "catalog-content.json", catalog, indent=None)
    fingerprint = sha256_bytes((sha256_file(folder / "appearances.dat")
                                + sha256_file(folder / "catalog-content.json")).encode())
    return fingerprint


def _write_minimap(folder, channel, params, generation):
    folder.mkdir(parents=True, exist_ok=True)
    side = max(1, int(params.minimap_chunks ** 0.5))
    entries, chunks = [], []
    for index in range(params.minimap_chunks):
        x, y = index % side, index // side
        name = f"minimap-{x}-{y}.png"
        data = filler(f"{channel}:minimap:{index}:{generation}", params.minimap_chunk_size)
        entries.append((name, data, 0o644))
        chunks.append({"file": name, "x": x, "y": y, "sha256": sha256_bytes(data), "size_bytes": len(data)})
    archives.write_zip(folder / "minimap.zip", entries)
    write_json(folder / "catalog-minimap.json", {"format": 1, "chunk_pixels": 256, "chunks": chunks})
    return sha256_file(folder / "minimap.zip"), (folder / "minimap.zip").stat().st_size


def _write_locales(folder, version):
    folder.mkdir(parents=True, exist_ok=True)
    joined = b""
    for name in texts.LOCALE_FILES:
        data = texts.locale_toml(name.removesuffix(".toml"), version).encode()
        (folder / name).write_bytes(data)
        joined += data
    return sha256_bytes(joined)


def _package_name(params):
    if params.package_name:
        return params.package_name
    return f"talvex-{params.version}-{PLATFORM_KEY}{archives.EXTENSIONS[params.package_format]}"


def _write_package(folder, channel, params, client):
    """The package file and, for an archive, its entries."""
    path = folder / _package_name(params)
    if params.package_format == "raw":
        write_filler_file(path, f"{channel}:package:{params.version}", params.package_size)
        return path, []
    if client is None or not Path(client).is_file():
        raise FileNotFoundError(f"demo client executable not found: {client}")
    entries = [
        ("talvex", Path(client), 0o755),
        ("talvex.version", f"{params.version}\n".encode(), 0o644),
        ("client.toml", texts.PACKAGED_CLIENT_TOML.encode(), 0o644),
        ("assets/README.txt", texts.package_readme(params.version, channel).encode(), 0o644),
    ]
    for index in range(params.assets):
        data = filler(f"{channel}:asset:{index}:{params.version}", params.asset_size)
        entries.append((f"assets/data/asset-{index:03d}.bin", data, 0o644))
    padding = None
    if params.package_size > 0:
        padding = folder / ".padding.bin"
        write_filler_file(padding, f"{channel}:padding:{params.version}", params.package_size)
        entries.append(("assets/data/padding.bin", padding, 0o644))
    archives.WRITERS[params.package_format](path, entries)
    return path, entries


def build_release(root, cdn_url, channel, params, client, previous=None):
    """Writes one release of a channel and makes it current; returns a summary."""
    root = Path(root)
    channel_dir = root / channel
    folder = channel_dir / "releases" / params.version
    previous_folder = None
    previous_generations = []
    if previous is not None and previous["version"] != params.version:
        previous_folder = channel_dir / "releases" / previous["version"] / "sprites"
        previous_generations = previous["params"]["sprite_generations"]
    if folder.exists():
        shutil.rmtree(folder)
    if len(params.sprite_generations) < params.sprites:
        params.sprite_generations += [0] * (params.sprites - len(params.sprite_generations))
    params.sprite_generations = params.sprite_generations[:params.sprites]
    generation = (previous or {}).get("generation", -1) + 1

    base = f"{cdn_url.rstrip('/')}/{channel}/releases/{params.version}"
    sprites_sha = _write_sprites(folder / "sprites", channel, params, generation,
                                 previous_folder, previous_generations)
    minimap_sha, minimap_size = _write_minimap(folder / "minimap", channel, params, generation)
    locales_sha = _write_locales(folder / "locales", params.version)
    package, entries = _write_package(folder, channel, params, client)

    manifest = {
        "schema_version": "1.0",
        "game_version": params.version,
        "tag": f"v{params.version}-{channel}",
        "published_at": _now(),
        "is_prerelease": channel == "test",
        "releases": {key: {
            "file_name": package.name,
            "url": f"{base}/{package.name}",
            "sha256": sha256_file(package),
            "size_bytes": package.stat().st_size,
        } for key in PLATFORM_KEYS},
        "modules": {
            "sprites": {
                "sha256": sprites_sha,
                "appearances_url": f"{base}/sprites/appearances.dat",
                "catalog_url": f"{base}/sprites/catalog-content.json",
                "base_url": f"{base}/sprites/files",
                "manifest_url": f"{cdn_url.rstrip('/')}/{channel}/manifest.json",
            },
            "minimap": {
                "sha256": minimap_sha,
                "size_bytes": minimap_size,
                "zip_url": f"{base}/minimap/minimap.zip",
                "catalog_url": f"{base}/minimap/catalog-minimap.json",
            },
            "locales": {"sha256": locales_sha, "base_url": f"{base}/locales"},
        },
    }
    if params.chunked and entries:
        index_ref = chunked.add_content_index(entries, channel_dir, folder, f"{cdn_url.rstrip('/')}/{channel}",
                                              Path(client).parent)
        for target in manifest["releases"].values():
            target["content_index"] = index_ref
    padding = folder / ".padding.bin"
    if padding.exists():
        padding.unlink()
    write_json(channel_dir / "manifest.json", manifest)
    state = {"channel": channel, "version": params.version, "generation": generation,
             "cdnUrl": cdn_url, "client": str(client) if client else None, "params": asdict(params)}
    write_json(channel_dir / "release-state.json", state)
    return {"channel": channel, "version": params.version, "manifest": str(channel_dir / "manifest.json"),
            "package": str(package), "releaseDir": str(folder)}


def next_version(version):
    core = version.split("-", 1)[0].split("+", 1)[0]
    parts = (core.split(".") + ["0", "0", "0"])[:3]
    parts[2] = str(int(parts[2]) + 1)
    return ".".join(parts)


def bump_release(root, channel, version=None, changed_sprites=None, client=None):
    """Publishes the next release of a channel: new version and fingerprints, a new package,
    and `changed_sprites` sprites (default a tenth) with new content; the rest stay identical."""
    previous = read_json(Path(root) / channel / "release-state.json")
    params = ReleaseParams(**{**previous["params"],  # a copy: `previous` must keep the old list
                              "sprite_generations": list(previous["params"]["sprite_generations"])})
    params.version = version or next_version(previous["version"])
    if params.package_name:
        params.package_name = params.package_name.replace(previous["version"], params.version)
    count = params.sprites
    changes = max(1, count // 10) if changed_sprites is None else changed_sprites
    changes = min(changes, count)
    generation = previous["generation"] + 1
    step = count // changes if changes else 0
    changed = [index * step for index in range(changes)]
    for index in changed:
        params.sprite_generations[index] = generation
    summary = build_release(root, previous["cdnUrl"], channel, params, client or previous["client"], previous)
    summary["changedSprites"] = [_sprite_file(index) for index in changed]
    return summary
