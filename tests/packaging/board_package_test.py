#!/usr/bin/python3
"""board_package.py fill and check on a vendor's own index: a tool of the
vendor's (with a flavour for a host our tools lack), a flavour of our monitor
for another system, and two platform releases; fill's refusals; check's
warnings about boards either IDE would not name or not upload to; and the
fill and check commands of docs/ide-integration.md run as written. Tool
archives are faked; the strict schema check runs where
../shared/tools/check-package-index.py lies beside the clone."""
import copy
import io
import json
import os
import subprocess
import sys
import re
import tarfile
import shutil
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(SOURCE, 'packaging', 'board_package.py')
VALIDATOR = os.path.join(SOURCE, '..', 'shared', 'tools', 'check-package-index.py')


def system(host, name):
    return {'host': host, 'url': 'https://acme.example/' + name, 'archiveFileName': name,
            'checksum': 'SHA-256:' + '0' * 64, 'size': '1'}


def platform(version, deps):
    return {'name': 'Acme Boards', 'architecture': 'acme', 'version': version, 'category': 'Contributed',
            'help': {'online': 'https://acme.example'}, 'url': 'https://acme.example/acme-%s.tar.gz' % version,
            'archiveFileName': 'acme-%s.tar.gz' % version, 'checksum': 'SHA-256:' + '1' * 64, 'size': '2',
            'boards': [{'name': 'Acme X'}, {'name': 'Murlen F1'}, {'name': 'Murlen G1'}], 'toolsDependencies': deps,
            'discoveryDependencies': [], 'monitorDependencies': []}


def make_archive(folder, host, name='murlen-monitor-0.1.0-%s.tar.gz', packager='murlen'):
    path = os.path.join(folder, name % host)
    with tarfile.open(path, 'w:gz') as t:
        for name, data in (('murlen-monitor', b'ELF'), ('murlen-discovery', b'ELF'),
                           ('README.md', b'sudo cp ~/.arduino15/packages/%s/tools/murlen-monitor/0.1.0/x' % packager.encode())):
            info = tarfile.TarInfo('murlen-monitor/' + name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    with open(path + '.sha256', 'w') as f:
        f.write('0  %s\n' % os.path.basename(path))
    return path


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, **kwargs)


def refusals(work, board, archive):
    """What fill makes of an archive it does not take: status, error, what it wrote."""
    local = make_archive(work, 'x86_64-linux-gnu', 'murlen-monitor-0.1.0-%s-local.tar.gz')
    broken = os.path.join(work, 'murlen-monitor-0.1.0-i686-linux-gnu.tar.gz')
    with open(broken, 'wb') as f:
        f.write(b'not gzip')
    empty = os.path.join(work, 'murlen-monitor-0.1.0-arm-linux-gnueabihf.tar.gz')
    with tarfile.open(empty, 'w:gz') as t:
        t.addfile(tarfile.TarInfo('murlen-monitor/README.md'), io.BytesIO())
    seen = {}
    template = os.path.join(work, 'vendor.json')
    for what, args in (('a .sha256 (checksum file)', [template, archive + '.sha256']),
                       ('a -local archive (build tree)', [template, local]),
                       ('a broken archive (cannot be read)', [template, broken]),
                       ('an index (not a tool archive)', [template, template]),
                       ('an archive without our tools (holds neither)', [template, empty]),
                       ('a host twice (both for)', [template, archive]),
                       ('a missing template (No such file)', [template + '.not']),
                       ('a platform archive in a folder (a file name)', [template, '--platform-archive', 'a/b.tar.gz'])):
        out = os.path.join(work, 'refused %s' % what, 'index.json')
        r = run(sys.executable, TOOL, 'fill', '--url', 'https://acme.example', '--out', out, '--platform', board,
                '--template', *args, archive)
        written = os.path.exists(os.path.dirname(out))
        seen[what] = (r.returncode, r.stderr if what.split('(')[1][:-1] in r.stderr else '', written)
    return seen


# One slip each in a vendor's boards.txt or platform.txt, and what check says of it.
SLIPS = [
    ('no upload.protocol', 'boards.txt', r'murlen_g1\.upload\.protocol=.*\n', '', 'murlen_g1 has no upload.protocol'),
    ('no quiet parameter', 'platform.txt', r'.*params\.quiet=\n', '', 'has no upload.params.quiet, nor has'),
    ('a key 1.8.19 lacks', 'platform.txt', r'\{serial\.port\}', '{upload.port.address}', 'uses {upload.port.address}'),
    ('no upload.tool', 'boards.txt', r'murlen_f1\.upload\.tool=.*\n', '', 'murlen_f1 has no upload.tool:'),
    ('no model.N', 'boards.txt', r'murlen_f1\.model\.\d=.*\n', '',
     'murlen_f1 matches no Murlen port in the desktop IDE 1.8.19: its vid.N'),
    ('an unknown model.N', 'boards.txt', r'(g1\.model\.\d=)Murlen G1', r'\1Murlen-G1', "model.N ['Murlen-G1'] names no"),
    ('an unknown upload_port model', 'boards.txt', r'(g1\.upload_port\.1\.model=)Murlen G1', r'\1Murlen G9',
     'upload_port.1.model=Murlen G9 names no model'),
    ('two boards alike', 'boards.txt', r'(g1\.model\.2=)Murlen G1', r'\1Murlen F1', 'murlen_f1 and murlen_g1 both match'),
    ('no vid.N', 'boards.txt', r'murlen_f1\.(vid|pid|model)\.\d=.*\n', '',
     'murlen_f1 matches no Murlen port in the desktop IDE 1.8.19: it has no vid.N'),
    ('no tool at all', 'boards.txt', r'murlen_f1\.upload\.tool.*\n', '', 'murlen_f1 has no upload.tool.murlen'),
    ('a tool with no recipe', 'boards.txt', r'(f1\.upload\.tool\.murlen=).*', r'\1other', 'no tools.other.upload.pattern'),
    ('nothing: upload.tool alone serves both', 'boards.txt', r'murlen_f1\.upload\.tool\.murlen=.*\n', '', ''),
    ('nothing: a tool named with its packager', 'boards.txt', r'(f1\.upload\.tool(\.murlen)?=)', r'\1acme:', ''),
]


def warnings(work, board, index):
    seen = {}
    for what, name, pattern, replacement, warning in SLIPS:
        slipped = os.path.join(work, 'slipped')
        shutil.rmtree(slipped, ignore_errors=True)
        shutil.copytree(board, slipped)
        text = open(os.path.join(board, name)).read()
        with open(os.path.join(slipped, name), 'w') as f:
            f.write(re.sub(pattern, replacement, text))
        r = run(sys.executable, TOOL, 'check', '--hosts', 'x86_64-linux-gnu,aarch64-linux-gnu', '--platform',
                slipped, index)
        seen[what] = (r.returncode, warning, r.stdout)
    return seen


def documented_run(work, board):
    """The docs' fill and check commands as written, in a clone with the release in out/release."""
    docs = open(os.path.join(SOURCE, 'docs', 'ide-integration.md')).read()
    block = re.search(r'\n((    packaging/board_package\.py fill .*\n)(    .*\n)+)', docs).group(1)
    clone = os.path.join(work, 'clone')
    os.makedirs(os.path.join(clone, 'out', 'release'))
    os.symlink(os.path.join(SOURCE, 'packaging'), os.path.join(clone, 'packaging'))
    shutil.copy(os.path.join(work, 'vendor.json'), os.path.join(clone, 'your_index.json'))
    shutil.copytree(board, os.path.join(clone, 'your-platform-folder'))
    hosts = ('x86_64-linux-gnu', 'i686-linux-gnu', 'aarch64-linux-gnu', 'arm-linux-gnueabihf')
    names = [os.path.basename(make_archive(os.path.join(clone, 'out', 'release'), h, packager='acme')) for h in hosts]
    r = run('bash', '-ec', block.replace('\n    ', '\n').strip(), cwd=clone)
    published = sorted(os.listdir(os.path.join(clone, 'out', 'vendor')))
    want = sorted(['package_vendor_index.json', 'vendor-2.1.0.tar.gz'] + names + [n + '.sha256' for n in names])
    return [('the docs\' fill and check run as written', r.returncode == 0 and published == want and
             r.stdout.splitlines()[-1].startswith('schema: '), block + r.stdout + r.stderr + str(published))]


def main():
    work = tempfile.mkdtemp()
    uploader = {'name': 'acme-uploader', 'version': '2.0.1',
                'systems': [system(h, 'up-%s.tar.gz' % h) for h in ('x86_64-linux-gnu', 'x86_64-mingw32')]}
    # The vendor's own flavour of our monitor for another system, and a stale entry of ours.
    flavours = {'name': 'murlen-monitor', 'version': '0.1.0',
                'systems': [system(h, n) for h, n in (('x86_64-mingw32', 'acme-monitor-win.zip'), (
                    'x86_64-linux-gnu', 'murlen-monitor-0.1.0-x86_64-linux-gnu.tar.gz'))]}
    vendor = {'packages': [{'name': 'acme', 'maintainer': 'Acme', 'websiteURL': 'https://acme.example',
                            'email': 'a@acme.example', 'help': {'online': 'https://acme.example'},
                            'platforms': [platform('1.0.0', []),
                                          platform('1.1.0', [{'packager': 'acme', 'name': 'acme-uploader',
                                                              'version': '2.0.1'}])],
                            'tools': [uploader, flavours]}]}
    vendor_text = json.dumps(vendor, indent=4) + '\n'
    with open(os.path.join(work, 'vendor.json'), 'w') as f:
        f.write(vendor_text)
    board = os.path.join(work, 'board')
    os.mkdir(board)
    for name in ('platform.txt', 'boards.txt'):
        text = open(os.path.join(SOURCE, 'packaging', 'board-package', name)).read()
        with open(os.path.join(board, name), 'w') as f:
            f.write(text.replace('murlen:murlen-', 'acme:murlen-').replace('version=1.0.0', 'version=1.1.0') +
                    ('acme_x.name=Acme X\nacme_x.vid.0=0x2341\nacme_x.pid.0=0x0043\n' if name == 'boards.txt' else ''))
    out = os.path.join(work, 'out')
    os.mkdir(out)
    archives = [make_archive(out, host) for host in ('x86_64-linux-gnu', 'aarch64-linux-gnu')]
    index = os.path.join(out, 'package_acme_index.json')
    fill = subprocess.run([sys.executable, TOOL, 'fill', '--url', 'https://acme.example', '--out', index,
                           '--template', os.path.join(work, 'vendor.json'), '--platform', board,
                           '--platform-archive', 'acme-1.1.0.tar.gz'] + archives, capture_output=True, text=True)
    check = subprocess.run([sys.executable, TOOL, 'check', '--hosts', 'x86_64-linux-gnu,aarch64-linux-gnu',
                            '--platform', board, index], capture_output=True, text=True)
    got = json.load(open(index))
    package = got['packages'][0]
    # What fill may change, put back as the vendor had it: nothing else may differ.
    restored = copy.deepcopy(got)
    new = restored['packages'][0]['platforms'][1]
    for key in ('url', 'archiveFileName', 'checksum', 'size'):
        new[key] = vendor['packages'][0]['platforms'][1][key]
    new['toolsDependencies'] = new['toolsDependencies'][:1]
    new['discoveryDependencies'], new['monitorDependencies'] = [], []
    restored['packages'][0]['tools'] = restored['packages'][0]['tools'][:2]
    monitor = package['tools'][1]
    restored['packages'][0]['tools'][1]['systems'] = flavours['systems']
    readme = tarfile.open(archives[0]).extractfile('murlen-monitor/README.md').read().decode()
    strict = subprocess.run([sys.executable, VALIDATOR, '--strict', index], capture_output=True, text=True) \
        if os.path.isfile(VALIDATOR) else None
    rows = [
        ('fill succeeds', fill.returncode == 0, fill.stderr),
        ('nothing of the vendor\'s changed', restored == vendor, json.dumps(got, indent=1)),
        ('laid out as the vendor had it', open(index).read() == json.dumps(got, indent=4) + '\n', open(index).read()),
        ('our tools added after the vendor\'s', [t['name'] for t in package['tools']] ==
         ['acme-uploader', 'murlen-monitor', 'murlen-discovery'], package['tools']),
        ('our monitor merged per host: the flavour kept, ours updated in place, then the new host',
         [s['host'] for s in monitor['systems']] == ['x86_64-mingw32', 'x86_64-linux-gnu', 'aarch64-linux-gnu'] and
         monitor['systems'][0] == flavours['systems'][0] and
         monitor['systems'][1]['checksum'] == package['tools'][2]['systems'][0]['checksum'], monitor),
        ('the new release depends on all three', [d['name'] for d in package['platforms'][1]['toolsDependencies']] ==
         ['acme-uploader', 'murlen-discovery', 'murlen-monitor'], package['platforms'][1]),
        ('the platform archive', package['platforms'][1]['archiveFileName'] == 'acme-1.1.0.tar.gz' and
         sorted(tarfile.open(os.path.join(out, 'acme-1.1.0.tar.gz')).getnames()) ==
         ['acme-1.1.0', 'acme-1.1.0/boards.txt', 'acme-1.1.0/platform.txt'], package['platforms'][1]),
        ('the README names the packager', 'packages/acme/tools/murlen-monitor/0.1.0/' in readme, readme),
        ('check passes', check.returncode == 0, check.stdout),
        ('check warns of the host our tools lack, and of nothing else',
         'WARNING: acme-uploader 2.0.1 serves x86_64-mingw32' in check.stdout and
         check.stdout.count('WARNING') == 1, check.stdout),
        ('the strict schema check passes', strict is None or strict.returncode == 0, strict and strict.stdout),
    ]
    rows += [('fill refuses %s, writing nothing' % what, code != 0 and err.startswith('fill: ') and not written,
              (err, written)) for what, (code, err, written) in refusals(work, board, archives[0]).items()]
    rows += [('check warns: ' + what, code == 0 and warning in stdout and (warning or stdout.count('WARNING') == 1), stdout)
             for what, (code, warning, stdout) in warnings(work, board, index).items()]
    rows += documented_run(work, board)
    failing = run(os.path.join(SOURCE, 'packaging', 'check-board-package.sh'), index, '--platform', board)
    rows.append(('a failed check (hosts missing) still ends with the schema line', failing.returncode == 1 and
                 failing.stdout.splitlines()[-1].startswith('schema: '), failing.stdout))
    shutil.rmtree(work)
    failed = [r for r in rows if not r[1]]
    for name, ok, detail in rows:
        print('%s: %s' % ('ok' if ok else 'FAIL', name) + ('' if ok else '\n%s' % (detail,)))
    if strict is None:
        print('the strict schema check skipped: no %s' % VALIDATOR)
    sys.exit(1 if failed else 0)


main()
