#!/usr/bin/env python3
"""Where the bytes of the executable go, from the linker's map.

    size-report.py [--budget FILE] BUILD_DIR...

For each build directory (holding plexora and plexora.map): the stripped
size, then the file bytes of the loaded sections by subsystem folder, the
C++ runtime, libgcc, the unwind tables and the dynamic-linking tables the
linker makes, and the largest objects.  With --budget, the first build is
compared with the budget and the goal.
"""
import os
import re
import subprocess
import sys

GOAL = 460800  # all 62 names, stripped, on the device
UNWIND = ('.eh_frame', '.eh_frame_hdr', '.gcc_except_table')
# Sections the linker fills for the dynamic loader, whatever input it names.
DYNAMIC = ('.interp', '.dynamic', '.hash', '.gnu.hash', '.dynsym', '.dynstr', '.gnu.version',
           '.gnu.version_r', '.gnu.version_d', '.rel.dyn', '.rela.dyn', '.got', '.got.plt',
           '.plt', '.MIPS.stubs', '.rld_map', '.MIPS.abiflags', '.note.gnu.build-id',
           '.note.ABI-tag', '.relr.dyn')
INPUT = re.compile(r'^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$')
OUTPUT = re.compile(r'^(\.\S+)\s*(?:0x[0-9a-f]+\s+0x([0-9a-f]+))?')


def loaded_sections(exe, readelf):
    """Name -> size of the sections that take file bytes and are loaded."""
    out = subprocess.run([readelf, '-SW', exe], capture_output=True, text=True, check=True).stdout
    sections = {}
    for line in out.splitlines():
        m = re.match(r'\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)', line)
        if m and 'A' in m.group(4) and m.group(2) != 'NOBITS':
            sections[m.group(1)] = int(m.group(3), 16)
    return sections


def group_of(path):
    """The subsystem folder or runtime piece an input file belongs to."""
    if 'libstdc++' in path or 'libsupc++' in path:
        return 'C++ runtime'
    if 'libgcc' in path:
        return 'libgcc'
    if '.ltrans' in path:
        return 'own code (link-time optimised)'
    if '.dir/gen/' in path:
        return 'core'
    m = re.search(r'\.dir/([^/]+)/', path)
    if m:
        return m.group(1)
    return 'C library start files'


def object_of(path):
    m = re.search(r'\.dir/(.*)\.o$', path)
    if m:
        return m.group(1)
    m = re.search(r'([^/]+\.a)\((.*)\)$', path)
    if m:
        return '%s(%s)' % (m.group(1), m.group(2))
    return os.path.basename(path)


def attribute(mapfile, sections):
    """Bytes by group, by object and for the unwind tables."""
    by_group, by_object, unwind = {}, {}, {}
    placed = {}
    current = None
    pending_name = False
    in_map = False
    with open(mapfile, errors='replace') as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('Linker script and memory map'):
                in_map = True
                continue
            if not in_map:
                continue
            if line.startswith('.'):
                current = OUTPUT.match(line).group(1)
                continue
            if current not in sections or current == '.eh_frame_hdr' or current in DYNAMIC:
                continue
            m = INPUT.match(line)
            if not m:
                # A long input section name stands alone on its line; its
                # address, size and file follow on the next.
                pending_name = bool(re.match(r'^ \S+$', line))
                continue
            if m.group(1) is None and not pending_name:
                continue
            pending_name = False
            size = int(m.group(3), 16)
            path = m.group(4)
            if not size or path.startswith('load address') or '(size before relaxing)' in path:
                continue
            group = group_of(path)
            placed[current] = placed.get(current, 0) + size
            if current in UNWIND:
                unwind[group] = unwind.get(group, 0) + size
            else:
                by_group[group] = by_group.get(group, 0) + size
            obj = object_of(path)
            by_object[obj] = by_object.get(obj, 0) + size
    made = 0
    dynamic = {}
    for name, size in sections.items():
        if name in DYNAMIC:
            dynamic[name] = size
        elif name == '.eh_frame_hdr':
            unwind['(index)'] = size
        elif name in UNWIND:
            # Merged and trimmed by the linker: the placed figure can differ.
            unwind['(merged)'] = unwind.get('(merged)', 0) + size - placed.get(name, 0)
        else:
            made += max(0, size - placed.get(name, 0))
    return by_group, by_object, unwind, dynamic, made


def report(build, readelf):
    exe = os.path.join(build, 'plexora')
    mapfile = os.path.join(build, 'plexora.map')
    if not os.path.exists(exe) or not os.path.exists(mapfile):
        print('%s: no plexora or plexora.map (build it first)' % build)
        return None
    total = os.path.getsize(exe)
    sections = loaded_sections(exe, readelf)
    by_group, by_object, unwind, dynamic, made = attribute(mapfile, sections)
    loaded = sum(sections.values())
    print('%s/plexora: %d bytes stripped (goal for all 62 names: %d)' % (build, total, GOAL))
    print('  %-28s %9s' % ('by folder and piece', 'bytes'))
    for name, size in sorted(by_group.items(), key=lambda kv: -kv[1]):
        print('  %-28s %9d' % (name, size))
    print('  %-28s %9d' % ('unwind tables', sum(unwind.values())))
    for name, size in sorted(unwind.items(), key=lambda kv: -kv[1]):
        print('    %-26s %9d' % (name, size))
    print('  %-28s %9d' % ('dynamic linking tables', sum(dynamic.values())))
    for name, size in sorted(dynamic.items(), key=lambda kv: -kv[1]):
        if size >= 256:
            print('    %-26s %9d' % (name, size))
    print('  %-28s %9d' % ('other linker-made bytes', made))
    print('  %-28s %9d' % ('headers and padding', total - loaded))
    print('  largest objects (code, data and unwind tables):')
    for name, size in sorted(by_object.items(), key=lambda kv: -kv[1])[:25]:
        print('    %-44s %8d' % (name, size))
    print()
    return total


def main(argv):
    budget_file = None
    if len(argv) > 2 and argv[1] == '--budget':
        budget_file = argv[2]
        argv = argv[2:]
    first = None
    for build in argv[1:]:
        cross = os.path.exists(os.path.join(build, 'CMakeCache.txt')) and \
            'mips-linux-gnu' in open(os.path.join(build, 'CMakeCache.txt')).read()
        size = report(build, 'mips-linux-gnu-readelf' if cross else 'readelf')
        if first is None:
            first = size
    if budget_file and first is not None:
        budget = int(open(budget_file).read().split()[0])
        print('budget (%s): %d bytes; %s: %d bytes, %d left' % (
            budget_file, budget, argv[1], first, budget - first))
        registry = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'core', 'applets.def')
        rows = re.findall(r'^PX_APPLET\([^,]+,[^,]+,[^,]+,[^,]+,\s*(\w+)', open(registry).read(), re.M)
        built = rows.count('BUILT')
        share = GOAL * built // max(len(rows), 1)
        print('goal: all %d names within %d bytes; %d are built, whose share of it is %d bytes: %s' % (
            len(rows), GOAL, built, share, 'within' if first <= share else 'over by %d' % (first - share)))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
