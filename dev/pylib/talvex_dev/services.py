"""Starting, waiting for and stopping the stack's server processes. Each service runs in a
process group of its own, so stopping it ends it and its workers and nothing else."""
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import ssl
from dataclasses import dataclass, field
from pathlib import Path


class StackError(Exception):
    pass


@dataclass
class Service:
    name: str
    command: list
    ready_url: str
    log: Path
    listeners: list  # already bound and listening; the service inherits them (nginx: all, Node: one)
    env: dict = field(default_factory=dict)  # added to the service's environment


def bind_listeners(names, fixed=None):
    """One listening socket on 127.0.0.1 per name: on the given fixed port, else on port 0 (the
    kernel's choice). The socket is bound here and handed to its server, which never binds a port
    of its own: a port picked first and bound later could be taken in between by another stack
    or by an outgoing connection's ephemeral port, and the stack would then wait on, or talk to,
    somebody else's server. Every socket allows address reuse, as servers' own sockets do: the
    connections it accepted then leave no closed ones behind that would keep a service started
    again on its recorded port from binding it. They also allow port sharing, so that a port
    holder (hold_ports) can keep a port bound while its server is stopped."""
    listeners = {}
    try:
        for name in names:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listeners[name] = sock
            port = (fixed or {}).get(name, 0)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            try:
                sock.bind(("127.0.0.1", port))
            except OSError as error:
                raise StackError(f"{name}: cannot listen on 127.0.0.1:{port}: {error.strerror}") from error
            sock.listen(511)
            # nginx takes an inherited socket as it is, and its workers all wait on it: a
            # blocking one would hold a worker in accept() after another took the connection.
            sock.setblocking(False)
        return listeners
    except BaseException:
        for sock in listeners.values():
            sock.close()
        raise


# A process that keeps ports bound without listening on them: connections to them are refused, as
# to a stopped server, but neither another server's bind(0) nor an outgoing connection's ephemeral
# port can take them meanwhile, so the server starts again on its recorded ports.
_HOLDER = """
import signal, socket, sys
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTERM, signal.SIGINT])
held = []
for port in sys.argv[1:]:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("127.0.0.1", int(port)))
    held.append(sock)
print("held", flush=True)
signal.sigwait([signal.SIGTERM, signal.SIGINT])
"""


def hold_ports(ports):
    """Starts a port holder for `ports` (each bound by one of this user's listeners, or free) and
    returns it once it holds them all."""
    # It outlives this command: it keeps none of the caller's output open, or a caller that reads
    # this command's output to its end would wait for the holder too.
    holder = subprocess.Popen([sys.executable, "-c", _HOLDER, *map(str, ports)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        ready = holder.stdout.readline().strip() == b"held"
    finally:
        holder.stdout.close()
    if not ready:
        holder.wait()
        raise StackError(f"could not hold the ports {', '.join(map(str, ports))}")
    return holder


def port_of(listener):
    return listener.getsockname()[1]


def start(service, cwd):
    """Starts the service with its listening sockets: a Node service finds its descriptor in
    TALVEX_LISTEN_FD, nginx all of them in NGINX (its inherited-sockets variable)."""
    fds = tuple(listener.fileno() for listener in service.listeners)
    env = {**os.environ, **service.env, "TALVEX_LISTEN_FD": str(fds[0]), "NGINX": "".join(f"{fd};" for fd in fds)}
    log = open(service.log, "ab")
    try:
        return subprocess.Popen(service.command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True, pass_fds=fds, env=env)
    finally:
        log.close()


def _answers(url, context):
    try:
        with urllib.request.urlopen(url, timeout=1, context=context) as response:
            return 200 <= response.status < 300
    except (urllib.error.URLError, OSError):
        return False


def _log_tail(path, lines=40):
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return "<no log>"


def wait_ready(started, timeout, ca_file=None):
    """Waits until every (service, process) answers its ready URL (https ones checked against
    `ca_file`). Raises StackError with the service's own output when one exits or stays silent."""
    context = ssl.create_default_context(cafile=ca_file) if ca_file else None
    pending = list(started)
    deadline = time.monotonic() + timeout
    while pending:
        for service, process in list(pending):
            if process.poll() is not None:
                raise StackError(f"{service.name} exited with status {process.returncode} before it "
                                 f"answered {service.ready_url}; its output:\n{_log_tail(service.log)}")
            if _answers(service.ready_url, context):
                pending.remove((service, process))
        if pending and time.monotonic() > deadline:
            names = ", ".join(service.name for service, _ in pending)
            tails = "\n".join(f"--- {s.name} ({s.log}):\n{_log_tail(s.log)}" for s, _ in pending)
            raise StackError(f"{names} did not answer within {timeout} s\n{tails}")
        if pending:
            time.sleep(0.03)


def start_time(pid):
    """The process's start time in clock ticks (field 22 of /proc/PID/stat), which tells a
    recorded process apart from a later one that reuses its id."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()[19]


def is_running(pid, recorded_start):
    """True while the recorded process runs (a zombie that nobody reaped yet does not)."""
    return start_time(pid) == recorded_start and bool(_group_members(pid))


def _group_members(pgid):
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text()
        except OSError:
            continue
        rest = fields[fields.rindex(")") + 2:].split()
        state, group = rest[0], int(rest[2])
        if group == pgid and state != "Z":
            members.append(int(entry.name))
    return members


def stop(pid, recorded_start, grace=5.0):
    """Ends the process group led by `pid` if `pid` is still the process that was started.
    Returns True when the group is gone."""
    if recorded_start is not None and start_time(pid) not in (None, recorded_start):
        return True  # the id now belongs to another process: ours is long gone
    if not _group_members(pid):
        return True
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 2.0)):
        try:
            os.killpg(pid, sig)
        except ProcessLookupError:
            return True
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if not _group_members(pid):
                return True
            time.sleep(0.02)
    return not _group_members(pid)
