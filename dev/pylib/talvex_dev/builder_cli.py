"""dev/release-builder: builds the demo release tree that the CDN serves, bumps a channel to a
new release, and publishes a signed launcher update feed. Each command prints a JSON summary."""
import argparse
import json
import sys
from pathlib import Path

from . import chunked, feed, release


def _build(args):
    summaries = {}
    for channel in args.channels.split(","):
        params = release.default_params(
            channel, args.version or "1.0.0", package_format=args.package_format, sprites=args.sprites,
            sprite_size=args.sprite_size, assets=args.assets, asset_size=args.asset_size,
            appearances_size=args.appearances_size, minimap_chunks=args.minimap_chunks,
            minimap_chunk_size=args.minimap_chunk_size, package_size=args.package_size,
            package_name=args.package_name)
        summaries[channel] = release.build_release(args.out, args.cdn_url, channel, params, args.client)
    return summaries


def _bump(args):
    return release.bump_release(args.out, args.channel, args.version, args.changed_sprites, args.client)


def _from_folder(args):
    return chunked.build_from_folder(args.out, args.cdn_url, args.channel, args.version, args.folder,
                                     args.package_format, args.build_dir)


def _feed(args):
    secret = Path(args.secret_key) if args.secret_key else feed.ensure_keypair(args.key_dir)[1]
    targets = args.target or None
    return feed.build_feed(args.out, args.cdn_url, args.version, args.artifact, secret, args.notes,
                           targets, args.form, artifact_target=args.artifact_target)


def _keygen(args):
    public, secret = feed.ensure_keypair(args.key_dir)
    return {"publicKeyFile": str(public), "secretKeyFile": str(secret),
            "publicKey": feed.public_key_base64(public)}


def parse(argv):
    parser = argparse.ArgumentParser(prog="dev/release-builder", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)

    build = commands.add_parser("build", help="write a release per channel and its manifest")
    build.add_argument("--out", required=True, type=Path, help="CDN root folder")
    build.add_argument("--cdn-url", required=True, help="base URL the CDN serves --out under")
    build.add_argument("--client", type=Path, help="demo client executable (packed as 'talvex')")
    build.add_argument("--channels", default="live,test")
    build.add_argument("--version")
    build.add_argument("--package-format", choices=["zip", "tar.gz", "raw"],
                       help="default: zip for live, tar.gz for test; raw = filler bytes, no archive")
    build.add_argument("--package-size", type=int, help="raw: package bytes; archives: padding file bytes")
    build.add_argument("--package-name", help="package file name (default talvex-VERSION-macos-arm64.EXT)")
    for name, default in (("sprites", 64), ("sprite-size", 2048), ("assets", 4), ("asset-size", 4096),
                          ("appearances-size", 65536), ("minimap-chunks", 16), ("minimap-chunk-size", 4096)):
        build.add_argument(f"--{name}", type=int, help=f"default {default}")
    build.set_defaults(run=_build)

    bump = commands.add_parser("bump", help="publish the next release of a channel")
    bump.add_argument("--out", required=True, type=Path)
    bump.add_argument("--channel", required=True)
    bump.add_argument("--version", help="default: the next patch version")
    bump.add_argument("--changed-sprites", type=int, help="sprites given new content (default a tenth)")
    bump.add_argument("--client", type=Path, help="default: the client of the previous release")
    bump.set_defaults(run=_bump)

    from_folder = commands.add_parser("from-folder", help="publish FOLDER as a chunked release of a channel")
    from_folder.add_argument("--out", required=True, type=Path, help="CDN root folder")
    from_folder.add_argument("--cdn-url", required=True, help="base URL the CDN serves --out under")
    from_folder.add_argument("--channel", required=True)
    from_folder.add_argument("--version", required=True)
    from_folder.add_argument("--folder", required=True, type=Path, help="the unpacked game")
    from_folder.add_argument("--package-format", choices=["zip", "tar.gz"], default="zip")
    from_folder.add_argument("--build-dir", type=Path, help="where talvex-content-index is "
                             "(default $TALVEX_BUILD_DIR, else REPO/build)")
    from_folder.set_defaults(run=_from_folder)

    publish = commands.add_parser("feed", help="sign ARTIFACT and write launcher/latest.json")
    publish.add_argument("--out", required=True, type=Path)
    publish.add_argument("--cdn-url", required=True)
    publish.add_argument("--version", required=True)
    publish.add_argument("--artifact", required=True, type=Path)
    publish.add_argument("--secret-key", help="minisign secret key (default: KEY_DIR/minisign.key)")
    publish.add_argument("--key-dir", type=Path, default=Path("keys"))
    publish.add_argument("--notes")
    publish.add_argument("--target", action="append",
                         help=f"platform target (repeatable; default darwin-aarch64 and {feed.this_machine_target()})")
    publish.add_argument("--form", choices=["both", "platforms", "top-level"], default="both")
    publish.add_argument("--artifact-target",
                         help=f"platform the artifact runs on, named in its signature (default {feed.this_machine_target()})")
    publish.set_defaults(run=_feed)

    keygen = commands.add_parser("keygen", help="make the minisign key pair if missing")
    keygen.add_argument("--key-dir", type=Path, required=True)
    keygen.set_defaults(run=_keygen)
    return parser.parse_args(argv)


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    try:
        print(json.dumps(args.run(args), indent=2))
    except (OSError, RuntimeError, ValueError, KeyError) as error:
        print(f"dev/release-builder {args.command}: {error}", file=sys.stderr)
        return 1
    return 0
