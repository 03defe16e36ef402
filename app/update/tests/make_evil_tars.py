#!/usr/bin/python3
"""Writes packages whose entries try to leave the folder they are unpacked in:
make_evil_tars.py DIR makes DIR/<case>.tar.gz for each case below."""
import io
import sys
import tarfile


def add(tar, name, kind=tarfile.REGTYPE, data=b'x', link=''):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.mode = 0o755
    if kind == tarfile.REGTYPE:
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    else:
        tar.addfile(info)


CASES = {
    'dotdot': lambda t: add(t, 'bin/../../escaped'),
    'absolute': lambda t: add(t, '/tmp/quorl-escaped'),
    'symlink-out': lambda t: add(t, 'bin/out', tarfile.SYMTYPE, link='../../outside'),
    'symlink-absolute': lambda t: add(t, 'bin/out', tarfile.SYMTYPE, link='/etc'),
    'hardlink-out': lambda t: add(t, 'bin/out', tarfile.LNKTYPE, link='../outside'),
    'device': lambda t: add(t, 'bin/tty', tarfile.CHRTYPE),
    'fifo': lambda t: add(t, 'bin/pipe', tarfile.FIFOTYPE),
    # A link inside the folder, then a file written through it.
    'through-link': lambda t: (add(t, 'bin/up', tarfile.SYMTYPE, link='..'), add(t, 'bin/up/../x')),
}

for name, build in CASES.items():
    with tarfile.open('%s/%s.tar.gz' % (sys.argv[1], name), 'w:gz', format=tarfile.GNU_FORMAT) as tar:
        add(tar, 'bin/quorl-app')
        build(tar)
