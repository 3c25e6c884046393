"""dev/stack: starts and stops the local service stack and describes it in DIR/stack.json."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

from . import feed, nginx, release, tls
from .files import read_json, write_json
from .services import (Service, StackError, bind_listeners, hold_ports, is_running, port_of, start, start_time, stop,
                       wait_ready)

DEV_DIR = Path(__file__).resolve().parents[2]
REPO_DIR = DEV_DIR.parent
FIXED_PORTS = {"cdn": 47800, "idp": 47801, "api": 47802, "cms": 47803}
READY_TIMEOUT = 15.0
CLIENT_NAME = "talvex-fake-client"
RELEASE_VERSIONS = {"live": "1.0.0", "test": "1.1.0"}
CLIENT_ID = "talvex-launcher"
ACCOUNTS = ["alice", "bob"]
SERVICES = ("cdn", "idp", "api", "cms")
# Listeners beside the four services: the CDN tree over plain HTTP/1.1, and with TLS one server
# per certificate fault.
PLAIN_CDN = "cdnPlain"
TLS_FAULTS = ("untrusted", "wrongHost", "expired", "tls10")


def launcher_version():
    """The launcher version from the build settings, so the default feed offers no update."""
    text = (REPO_DIR / "cmake" / "settings.cmake").read_text(encoding="utf-8")
    match = re.search(r'set\(TALVEX_VERSION "([^"]+)"', text)
    return match.group(1) if match else "0.0.0"


def find_client(args):
    if args.client:
        return Path(args.client).resolve()
    build = Path(args.build_dir or os.environ.get("TALVEX_BUILD_DIR") or REPO_DIR / "build")
    return (build / CLIENT_NAME).resolve()


def recorded_alive(info):
    return any(start_time(pid) == info.get("pidStartTimes", {}).get(name)
               for name, pid in info.get("pids", {}).items())


def wants_tls(args):
    """TLS when the clients started beside the stack can trust its authority: inside
    scripts/loopback-only's namespace, where the authority joins the system bundle. Elsewhere
    plain HTTP, and the stack says why (--tls forces TLS; clients then need the authority file)."""
    if args.plain:
        return False
    if args.tls or os.environ.get("TALVEX_LOOPBACK_CA_TRUST") == "1":
        return True
    print("dev/stack: outside scripts/loopback-only's private namespace the stack's test authority "
          "cannot join the system trust store; serving plain HTTP", file=sys.stderr)
    return False


def trust_in_namespace(ca_file):
    """Adds the authority to the namespace's system bundle (scripts/loopback-only --trust-ca)."""
    if os.environ.get("TALVEX_LOOPBACK_CA_TRUST") != "1":
        return
    result = subprocess.run([str(REPO_DIR / "scripts" / "loopback-only"), "--trust-ca", ca_file],
                            capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise StackError(f"cannot add the stack's authority to the namespace's trust store: {result.stderr.strip()}")


def build_release_tree(stack_dir, cdn_url, client, args):
    root = stack_dir / "cdn"
    if root.exists():
        shutil.rmtree(root)
    summaries = {}
    for channel, version in RELEASE_VERSIONS.items():
        params = release.default_params(channel, version, sprites=args.sprites, chunked=args.chunked or None)
        summaries[channel] = release.build_release(root, cdn_url, channel, params, client)
    public, secret = feed.ensure_keypair(stack_dir / "keys")
    artifact = Path(args.feed_artifact) if args.feed_artifact else None
    if artifact is None:
        artifact = stack_dir / "feed-artifact" / "talvex-launcher"
        artifact.parent.mkdir(parents=True, exist_ok=True)
        artifact.write_text("placeholder launcher build offered by the demo feed\n")
    feed_summary = feed.build_feed(root, cdn_url, args.feed_version or launcher_version(), artifact, secret)
    return root, summaries, public, secret, feed_summary


def cdn_listener_names(known):
    return [name for name in ("cdn", PLAIN_CDN, *TLS_FAULTS) if name in known]


def cdn_service(stack_dir, config, cdn_url, listeners):
    logs = stack_dir / "logs"
    return Service("cdn", [shutil.which("nginx") or "/usr/sbin/nginx", "-e", str(logs / "cdn-error.log"),
                           "-p", str(stack_dir / "nginx"), "-c", str(config)],
                   f"{cdn_url}/live/manifest.json", logs / "cdn.log", listeners)


def services_for(stack_dir, ports, urls, listeners, certificates, args):
    logs = stack_dir / "logs"
    node = shutil.which("node") or "node"
    config = nginx.write_config(stack_dir, ports, certificates)
    nginx_listeners = [listeners[name] for name in cdn_listener_names(listeners)]
    # Node services serve HTTPS with the server certificate and trust the stack's authority for
    # their own requests (the API fetches the provider's keys).
    node_env = {} if certificates is None else {
        "TALVEX_TLS_CERT": certificates["server"]["cert"], "TALVEX_TLS_KEY": certificates["server"]["key"],
        "NODE_EXTRA_CA_CERTS": certificates["ca"]}
    scheme = "http" if certificates is None else "https"
    return [
        cdn_service(stack_dir, config, urls["cdn"], nginx_listeners),
        Service("idp", [node, str(DEV_DIR / "idp" / "server.mjs"), "--port", str(ports["idp"]), "--scheme", scheme,
                        "--api-resource", urls["api"], "--access-token-ttl", str(args.access_token_ttl)],
                f"{urls['idp']}/.well-known/openid-configuration", logs / "idp.log", [listeners["idp"]], node_env),
        Service("api", [node, str(DEV_DIR / "api" / "server.mjs"), "--port", str(ports["api"]),
                        "--issuer", urls["idp"], "--audience", urls["api"]],
                f"{urls['api']}/__control/state", logs / "api.log", [listeners["api"]], node_env),
        Service("cms", [node, str(DEV_DIR / "cms" / "server.mjs"), "--port", str(ports["cms"])],
                f"{urls['cms']}/__control/state", logs / "cms.log", [listeners["cms"]], node_env),
    ]


def describe(stack_dir, ports, urls, processes, client, root, summaries, public, secret, feed_summary, certificates,
             args):
    return {
        "dir": str(stack_dir),
        **{name: urls[name] for name in SERVICES},
        "scheme": "http" if certificates is None else "https",
        "caFile": None if certificates is None else certificates["ca"],
        "serverCertFile": None if certificates is None else certificates["server"]["cert"],
        PLAIN_CDN: urls[PLAIN_CDN],
        "tlsFaults": {name: urls[name] for name in TLS_FAULTS if name in urls},
        "apiLive": f"{urls['api']}/realms/live",
        "apiTest": f"{urls['api']}/realms/test",
        "cdnChunked": f"{urls['cdn']}/chunked",
        "cdnSlow": f"{urls['cdn']}/slow",
        "cdnNoRange": f"{urls['cdn']}/norange",
        "control": {name: f"{urls[name]}/__control" for name in ("idp", "api", "cms")},
        "clientId": CLIENT_ID,
        "accounts": ACCOUNTS,
        "accessTokenTtl": args.access_token_ttl,
        "feedUrl": f"{urls['cdn']}/launcher/latest.json",
        "feedPublicKey": feed.public_key_base64(public),
        "feedPublicKeyFile": str(public),
        "feedSecretKeyFile": str(secret),
        "feedArtifact": feed_summary["artifact"],
        "feedTarget": feed.this_machine_target(),
        "releaseRoot": str(root),
        "releases": {channel: {**summary, "manifestUrl": f"{urls['cdn']}/{channel}/manifest.json"}
                     for channel, summary in summaries.items()},
        "demoClient": str(client),
        "loginDriver": str(DEV_DIR / "idp" / "login.mjs"),
        "releaseBuilder": str(DEV_DIR / "release-builder"),
        "logs": str(stack_dir / "logs"),
        "fixedPorts": args.fixed_ports,
        "ports": ports,
        "pids": {name: process.pid for name, process in processes.items()},
        "pidStartTimes": {name: start_time(process.pid) for name, process in processes.items()},
    }


def start_warden(stack_dir, owner):
    owner_start = start_time(owner)
    if owner_start is None:
        raise StackError(f"--owner-pid {owner}: no such process")
    log = open(stack_dir / "logs" / "warden.log", "ab")
    try:
        return subprocess.Popen(
            [sys.executable, "-B", "-m", "talvex_dev.warden", str(stack_dir), str(owner), owner_start],
            cwd=DEV_DIR / "pylib", stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
    finally:
        log.close()


def up(args):
    begun = time.monotonic()
    stack_dir = Path(args.dir).resolve()
    info_path = stack_dir / "stack.json"
    if info_path.exists() and recorded_alive(read_json(info_path)):
        raise StackError(f"a stack is already running in {stack_dir}; run dev/stack down --dir {stack_dir}")
    if not (DEV_DIR / "node_modules" / "oidc-provider").is_dir():
        raise StackError(f"{DEV_DIR}/node_modules is missing: run scripts/bootstrap (npm ci in dev/)")
    client = find_client(args)
    if not client.is_file():
        raise StackError(f"demo client not found at {client}: build the target {CLIENT_NAME} "
                         "(or pass --build-dir / --client, or set TALVEX_BUILD_DIR)")
    (stack_dir / "logs").mkdir(parents=True, exist_ok=True)
    certificates = tls.make_certificates(stack_dir) if wants_tls(args) else None
    if certificates:
        trust_in_namespace(certificates["ca"])
    names = [*SERVICES, PLAIN_CDN, *(TLS_FAULTS if certificates else ())]
    listeners = bind_listeners(names, FIXED_PORTS if args.fixed_ports else None)
    processes = {}
    try:
        ports = {name: port_of(listener) for name, listener in listeners.items()}
        scheme = "http" if certificates is None else "https"
        urls = {name: f"{'http' if name == PLAIN_CDN else scheme}://127.0.0.1:{port}" for name, port in ports.items()}
        root, summaries, public, secret, feed_summary = build_release_tree(stack_dir, urls["cdn"], client, args)
        for service in services_for(stack_dir, ports, urls, listeners, certificates, args):
            processes[service.name] = (service, start(service, DEV_DIR))
        wait_ready(processes.values(), READY_TIMEOUT, certificates and certificates["ca"])
    except BaseException:
        for name, (_, process) in processes.items():
            stop(process.pid, start_time(process.pid))
        raise
    finally:
        # The servers hold their own copies now.
        for listener in listeners.values():
            listener.close()
    procs = {name: process for name, (_, process) in processes.items()}
    if args.owner_pid:
        procs["warden"] = start_warden(stack_dir, args.owner_pid)
    info = describe(stack_dir, ports, urls, procs, client, root, summaries, public, secret, feed_summary, certificates,
                    args)
    write_json(info_path, info)
    print(f"stack up in {time.monotonic() - begun:.1f} s: {info_path}")
    for name in (*SERVICES, PLAIN_CDN):
        print(f"  {name:4} {urls[name]}")


def down(args):
    stack_dir = Path(args.dir).resolve()
    info_path = stack_dir / "stack.json"
    if not info_path.exists():
        print(f"no stack.json in {stack_dir}: nothing to stop")
        return
    info = read_json(info_path)
    # The warden goes first so that it cannot race this stop.
    pids = sorted(info.get("pids", {}).items(), key=lambda item: item[0] != "warden")
    left = [name for name, pid in pids if not stop(pid, info.get("pidStartTimes", {}).get(name))]
    if left:
        raise StackError(f"could not stop: {', '.join(left)}")
    info_path.unlink()
    print(f"stack down: {stack_dir}")


def cdn(args):
    """`cdn stop` ends the CDN alone, as a network cut would; `cdn start` serves it again on the
    same ports with the same configuration."""
    stack_dir = Path(args.dir).resolve()
    info_path = stack_dir / "stack.json"
    if not info_path.exists():
        raise StackError(f"no stack.json in {stack_dir}")
    info = read_json(info_path)
    pid, recorded = info["pids"]["cdn"], info["pidStartTimes"].get("cdn")
    names = cdn_listener_names(info["ports"])
    if args.action == "stop":
        if is_running(pid, recorded) and "cdnPorts" not in info["pids"]:
            # Its ports stay bound while it is stopped, so that it can start on them again.
            holder = hold_ports([info["ports"][name] for name in names])
            info["pids"]["cdnPorts"] = holder.pid
            info["pidStartTimes"]["cdnPorts"] = start_time(holder.pid)
            write_json(info_path, info)
        if not stop(pid, recorded):
            raise StackError("could not stop the CDN")
        return
    if is_running(pid, recorded):
        raise StackError("the CDN is running")
    listeners = bind_listeners(names, info["ports"])
    try:
        service = cdn_service(stack_dir, stack_dir / "nginx" / "nginx.conf", info["cdn"], list(listeners.values()))
        process = start(service, DEV_DIR)
        try:
            wait_ready([(service, process)], READY_TIMEOUT, info.get("caFile"))
        except BaseException:
            stop(process.pid, start_time(process.pid))
            raise
    finally:
        for listener in listeners.values():
            listener.close()
    info["pids"]["cdn"] = process.pid
    info["pidStartTimes"]["cdn"] = start_time(process.pid)
    if "cdnPorts" in info["pids"]:
        stop(info["pids"].pop("cdnPorts"), info["pidStartTimes"].pop("cdnPorts", None))
    write_json(info_path, info)


def parse(argv):
    default_dir = os.environ.get("TALVEX_STACK_DIR") or "/tmp/talvex-stack"
    parser = argparse.ArgumentParser(prog="dev/stack", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    up_parser = commands.add_parser("up", help="start every service and write DIR/stack.json")
    up_parser.add_argument("--dir", default=default_dir)
    up_parser.add_argument("--fixed-ports", action="store_true",
                           help=f"use the demo ports {FIXED_PORTS} instead of free random ones")
    up_parser.add_argument("--build-dir", help="build folder holding talvex-fake-client "
                                               "(default $TALVEX_BUILD_DIR, else REPO/build)")
    up_parser.add_argument("--client", help="demo client executable to pack (overrides --build-dir)")
    scheme = up_parser.add_mutually_exclusive_group()
    scheme.add_argument("--plain", action="store_true", help="serve plain HTTP only")
    scheme.add_argument("--tls", action="store_true",
                        help="serve HTTPS even outside scripts/loopback-only (clients need caFile)")
    up_parser.add_argument("--access-token-ttl", type=int, default=300, metavar="SECONDS")
    up_parser.add_argument("--sprites", type=int, default=None, help="sprite files per release")
    up_parser.add_argument("--chunked", action="store_true",
                           help="publish each release's package as a content index and chunks too")
    up_parser.add_argument("--feed-version", help="launcher version offered by the feed "
                                                  "(default: this build's, i.e. no update)")
    up_parser.add_argument("--feed-artifact", help="file the feed offers (default: a placeholder)")
    up_parser.add_argument("--owner-pid", type=int, help="stop the stack by itself once this process "
                                                         "has exited (tests pass their own pid)")
    down_parser = commands.add_parser("down", help="stop the processes recorded in DIR/stack.json")
    down_parser.add_argument("--dir", default=default_dir)
    cdn_parser = commands.add_parser("cdn", help="stop the CDN alone, or start it again on its ports")
    cdn_parser.add_argument("action", choices=["stop", "start"])
    cdn_parser.add_argument("--dir", default=default_dir)
    return parser.parse_args(argv)


def main(argv=None):
    args = parse(sys.argv[1:] if argv is None else argv)
    try:
        {"up": up, "down": down, "cdn": cdn}[args.command](args)
    except (StackError, OSError, RuntimeError) as error:
        print(f"dev/stack {args.command}: {error}", file=sys.stderr)
        return 1
    return 0
