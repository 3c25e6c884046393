"""The launcher update feed (launcher/latest.json) and its minisign signatures.

The key pair lives in the stack folder and is made on first use; no private key is ever part of
the repository. A feed entry's `signature` is the base64 text of the minisign signature file of
the download, and the public key handed to the launcher is the base64 text of the public key
file (152 characters)."""
import base64
import platform
import shutil
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path

from .files import write_json

PUBLIC_KEY_FILE = "minisign.pub"
SECRET_KEY_FILE = "minisign.key"


DEFAULT_TARGETS = ("darwin-aarch64",)
_MACHINE_NAMES = {"amd64": "x86_64", "arm64": "aarch64"}


def this_machine_target():
    """The target name of this machine in the feed's OS-arch form, e.g. "linux-x86_64"."""
    machine = platform.machine().lower()
    return "linux-" + _MACHINE_NAMES.get(machine, machine)


def _run(command):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {result.stderr.strip() or result.stdout.strip()}")
    return result.stdout


def ensure_keypair(key_dir):
    """Returns (public key path, secret key path), generating an unencrypted pair when missing."""
    key_dir = Path(key_dir)
    key_dir.mkdir(parents=True, exist_ok=True)
    public, secret = key_dir / PUBLIC_KEY_FILE, key_dir / SECRET_KEY_FILE
    if not (public.exists() and secret.exists()):
        _run(["minisign", "-G", "-f", "-W", "-p", str(public), "-s", str(secret)])
        secret.chmod(0o600)
    return public, secret


def public_key_base64(public_path):
    return base64.b64encode(Path(public_path).read_bytes()).decode()


def sign_file(path, secret_path, trusted_comment):
    """Signs `path` next to itself (PATH.minisig) and returns the signature file as base64."""
    signature = Path(f"{path}.minisig")
    _run(["minisign", "-S", "-s", str(secret_path), "-m", str(path), "-x", str(signature),
          "-t", trusted_comment])
    return base64.b64encode(signature.read_bytes()).decode()


def trusted_comment(version, file_name, artifact_target, timestamp=None):
    """The signature's trusted comment, which binds the file to its release: the launcher accepts a
    download only when `version:` equals the version the feed offers and `target:` is its own."""
    when = int(time.time()) if timestamp is None else int(timestamp)
    return f"timestamp:{when} file:{file_name} version:{version} target:{artifact_target}"


def build_feed(root, cdn_url, version, artifact, secret_path, notes=None, targets=None,
               form="both", pub_date=None, artifact_target=None):
    """Publishes `artifact` as launcher `version`: copies it to launcher/VERSION/, signs it and
    writes launcher/latest.json. `form` is "both" (top-level url/signature and `platforms`),
    "platforms" or "top-level". `artifact_target` is the platform the file runs on (default this
    machine's); the signature names it."""
    if form not in ("both", "platforms", "top-level"):
        raise ValueError(f"unknown feed form '{form}'")
    artifact = Path(artifact)
    if not artifact.is_file():
        raise FileNotFoundError(f"feed artifact not found: {artifact}")
    folder = Path(root) / "launcher" / version
    folder.mkdir(parents=True, exist_ok=True)
    published = folder / artifact.name
    shutil.copyfile(artifact, published)
    published.chmod(artifact.stat().st_mode & 0o777)
    comment = trusted_comment(version, artifact.name, artifact_target or this_machine_target())
    signature = sign_file(published, secret_path, comment)
    url = f"{cdn_url.rstrip('/')}/launcher/{version}/{artifact.name}"
    feed = {
        "version": version,
        "notes": notes or f"Talvex Launcher {version}",
        "pub_date": pub_date or datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    }
    if form in ("both", "top-level"):
        feed.update({"url": url, "signature": signature})
    if form in ("both", "platforms"):
        names = list(targets) if targets else [*DEFAULT_TARGETS, this_machine_target()]
        feed["platforms"] = {name: {"url": url, "signature": signature} for name in names}
    write_json(Path(root) / "launcher" / "latest.json", feed)
    return {"feed": str(Path(root) / "launcher" / "latest.json"), "artifact": str(published),
            "url": url, "signature": signature}
