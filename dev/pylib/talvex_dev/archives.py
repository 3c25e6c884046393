"""Game package writers. Each entry is (name in the archive, bytes or a source Path, mode).
Zip entries carry Unix permission bits in their external attributes so the client stays
executable; tar entries carry them in the header."""
import io
import tarfile
import time
import zipfile
from pathlib import Path

def write_zip(path, entries):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, allowZip64=True) as archive:
        for name, source, mode in entries:
            info = zipfile.ZipInfo(name, date_time=time.gmtime()[:6])
            info.create_system = 3  # Unix, so the reader takes the mode from the upper 16 bits
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            if isinstance(source, Path):
                with open(source, "rb") as src, archive.open(info, "w", force_zip64=True) as dst:
                    while block := src.read(1 << 20):
                        dst.write(block)
            else:
                archive.writestr(info, source)

def write_tar_gz(path, entries):
    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for name, source, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            info.mtime = int(time.time())
            if isinstance(source, Path):
                info.size = source.stat().st_size
                with open(source, "rb") as src:
                    archive.addfile(info, src)
            else:
                info.size = len(source)
                archive.addfile(info, io.BytesIO(source))

WRITERS = {"zip": write_zip, "tar.gz": write_tar_gz}
EXTENSIONS = {"zip": ".zip", "tar.gz": ".tar.gz", "raw": ""}
