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
    # Links harmless one by one that leave the folder through each other,
    # whichever comes first.
    'link-chain': lambda t: (add(t, 'share/quorl/a/b', tarfile.SYMTYPE, link='..'),
                             add(t, 'share/quorl/esc', tarfile.SYMTYPE, link='a/b/../../..')),
    'link-chain-later': lambda t: (add(t, 'share/quorl/esc', tarfile.SYMTYPE, link='a/b/../../..'),
                                   add(t, 'share/quorl/a/b', tarfile.SYMTYPE, link='..')),
    # A hard link to a link: the same text, read from a folder nearer the top.
    'hardlink-to-link': lambda t: (add(t, 'share/quorl/top', tarfile.SYMTYPE, link='../..'),
                                   add(t, 'bin/top', tarfile.LNKTYPE, link='share/quorl/top')),
    # A folder the first link went through, replaced by a link.
    'dir-replaced-by-link': lambda t: (add(t, 'share/quorl/a/b', tarfile.DIRTYPE),
                                       add(t, 'share/quorl/esc', tarfile.SYMTYPE, link='a/b/../../..'),
                                       add(t, 'share/quorl/a/b', tarfile.SYMTYPE, link='..')),
}

for name, build in CASES.items():
    with tarfile.open('%s/%s.tar.gz' % (sys.argv[1], name), 'w:gz', format=tarfile.GNU_FORMAT) as tar:
        add(tar, 'bin/quorl-app')
        build(tar)
