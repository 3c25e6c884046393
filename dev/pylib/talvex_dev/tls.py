"""Throwaway certificates for the stack, made with openssl at every start: a certificate
authority and a server certificate for the names the stack serves, plus the certificates of the
fault servers (another authority, a wrong host name, an expired certificate).

    DIR/tls/ca.pem                 the stack's authority (what a trusting client adds)
    DIR/tls/server.{pem,key}       localhost, 127.0.0.1 and the test host names, signed by ca.pem
    DIR/tls/wrong-host.{pem,key}   signed by ca.pem for a name the stack never serves
    DIR/tls/expired.{pem,key}      the server's names, signed by ca.pem, valid only in 2020
    DIR/tls/untrusted.{pem,key}    the server's names, signed by an authority nobody trusts"""
import shutil
import subprocess
from pathlib import Path

from .services import StackError

HOST_NAMES = ["localhost", "cdn.talvex.test", "id.talvex.test", "api.talvex.test", "cms.talvex.test"]
IP_ADDRESSES = ["127.0.0.1"]
WRONG_HOST = "wrong-host.talvex.invalid"
DAYS = 30


def _openssl(*args, cwd):
    openssl = shutil.which("openssl")
    if openssl is None:
        raise StackError("openssl is not installed: the stack makes its certificates with it")
    result = subprocess.run([openssl, *args], cwd=cwd, capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise StackError(f"openssl {args[0]} failed: {result.stderr.strip()}")


def _authority(folder, name, subject):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", str(DAYS), "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
             cwd=folder)


def _extensions(folder, file_name, names, ips=()):
    alt = ",".join([f"DNS:{name}" for name in names] + [f"IP:{ip}" for ip in ips])
    path = folder / file_name
    path.write_text("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    f"extendedKeyUsage=serverAuth\nsubjectAltName={alt}\n", encoding="ascii")
    return path


def _request(folder, name, common_name):
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={common_name}", cwd=folder)


def _sign(folder, name, authority, extensions):
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{authority}.pem", "-CAkey", f"{authority}.key",
             "-CAcreateserial", "-days", str(DAYS), "-extfile", str(extensions), "-out", f"{name}.pem", cwd=folder)


def _sign_expired(folder, name, authority, extensions):
    """`openssl x509` cannot date a certificate in the past; `openssl ca` can."""
    (folder / "index.txt").write_text("", encoding="ascii")
    (folder / "serial").write_text("1000\n", encoding="ascii")
    config = folder / "expired.cnf"
    config.write_text(f"""[ca]
default_ca = expired
[expired]
database = {folder}/index.txt
serial = {folder}/serial
new_certs_dir = {folder}
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
""", encoding="ascii")
    _openssl("ca", "-batch", "-notext", "-config", str(config), "-in", f"{name}.csr", "-cert", f"{authority}.pem",
             "-keyfile", f"{authority}.key", "-startdate", "20200101000000Z", "-enddate", "20200201000000Z",
             "-extfile", str(extensions), "-out", f"{name}.pem", cwd=folder)


def make_certificates(stack_dir):
    """Makes every certificate afresh in DIR/tls and returns their paths."""
    folder = Path(stack_dir) / "tls"
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    folder.chmod(0o700)
    right = _extensions(folder, "server.ext", HOST_NAMES, IP_ADDRESSES)
    wrong = _extensions(folder, "wrong-host.ext", [WRONG_HOST])
    _authority(folder, "ca", "/CN=Talvex local stack test authority")
    _authority(folder, "other-ca", "/CN=Unknown test authority")
    for name in ("server", "wrong-host", "expired", "untrusted"):
        _request(folder, name, WRONG_HOST if name == "wrong-host" else "localhost")
    _sign(folder, "server", "ca", right)
    _sign(folder, "wrong-host", "ca", wrong)
    _sign(folder, "untrusted", "other-ca", right)
    _sign_expired(folder, "expired", "ca", right)
    pair = lambda name: {"cert": str(folder / f"{name}.pem"), "key": str(folder / f"{name}.key")}  # noqa: E731
    return {"ca": str(folder / "ca.pem"), "server": pair("server"),
            "faults": {"untrusted": pair("untrusted"), "wrongHost": pair("wrong-host"),
                       "expired": pair("expired"), "tls10": pair("server")}}
