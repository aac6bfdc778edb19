#!/usr/bin/python3
"""The example board package's road through the desktop IDE 1.8.19 (Debian's
package `arduino`), with no window: fill makes a file:// index of this build's
tool archive, the example's platform and a vendor's uploader; check passes it;
the IDE's command line installs the platform through its Boards Manager code;
then, with a Murlen F1 and a Murlen G1 (same USB ids) simulated in a umockdev
testbed, the IDE's discovery code names both ports, and the IDE compiles (stub
recipes of this test) and uploads to the G1 through the example's upload
lines, twice: quiet and verbose.

  ide_road_test.py BUILD_DIR TESTBED

TESTBED is tests/packaging/ide_testbed.cpp built. Exit status 77 (skipped)
where the IDE, a JDK (default-jdk-headless) or umockdev-wrapper is missing."""
import glob
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IDE = '/usr/share/arduino'
TIMEOUT = 240  # seconds for one run of the IDE on a busy machine

# Build recipes that make empty files: enough for the IDE to reach its upload.
STUB_RECIPES = '''
# The test's stand-ins for a compiler.
recipe.preproc.macros="{runtime.platform.path}/stub" "{source_file}" "{preprocessed_file_path}"
recipe.cpp.o.pattern="{runtime.platform.path}/stub" "{object_file}"
recipe.c.o.pattern="{runtime.platform.path}/stub" "{object_file}"
recipe.S.o.pattern="{runtime.platform.path}/stub" "{object_file}"
recipe.ar.pattern="{runtime.platform.path}/stub" "{archive_file_path}"
recipe.c.combine.pattern="{runtime.platform.path}/stub" "{build.path}/{build.project_name}.elf"
recipe.objcopy.hex.pattern="{runtime.platform.path}/stub" "{build.path}/{build.project_name}.hex"
recipe.size.pattern="{runtime.platform.path}/stub"
tools.ctags.pattern="{runtime.platform.path}/stub"
'''
STUB = '''#!/bin/sh
# Copies the first file to the second, or makes the last one.
[ $# -eq 2 ] && exec cp "$1" "$2"
[ $# -ge 1 ] && eval "touch \\"\\${$#}\\""
exit 0
'''
UPLOADER = '''#!/bin/sh
# The vendor's uploader: writes down how it was called, one argument a line.
printf '%%s\\n' "$@" ---- >> '%s'
'''


def archive(path, top, files):
    """A tool archive: FILES (name -> text) executable under TOP."""
    with tarfile.open(path, 'w:gz') as t:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(top + '/' + name)
            info.size, info.mode = len(data), 0o755
            t.addfile(info, io.BytesIO(data))
    return path


def main():
    build, testbed = sys.argv[1:3]
    jars = sorted(glob.glob(IDE + '/lib/*.jar'))
    # IdePorts.java runs from its source, which needs a JDK's compiler beside the IDE's Java.
    modules = subprocess.run(['java', '--list-modules'], capture_output=True, text=True).stdout \
        if shutil.which('java') else ''
    if not os.path.isfile(IDE + '/lib/arduino-core.jar') or 'jdk.compiler' not in modules or \
            not shutil.which('umockdev-wrapper'):
        print('skipped: needs the desktop IDE and a JDK (apt-get install arduino default-jdk-headless) '
              'and umockdev-wrapper')
        return 77
    subprocess.run(['cmake', '--build', build, '--target', 'release-archive'], check=True,
                   stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp()
    srv, platform = os.path.join(work, 'srv'), os.path.join(work, 'platform')
    for folder in (srv, os.path.join(work, 'release'), os.path.join(work, 'tmp'),
                   os.path.join(work, 'home', '.arduino15'), os.path.join(work, 'sketch'),
                   os.path.join(platform, 'cores', 'arduino')):
        os.makedirs(folder)
    # This build's tool archive under a release's name, which fill takes.
    local = glob.glob(os.path.join(build, 'murlen-monitor-*-local.tar.gz'))[0]
    host = re.search(r'-([a-z0-9_]+-linux-gnu(?:eabihf)?)-local', local).group(1)
    tools = os.path.join(work, 'release', os.path.basename(local).replace('-local', ''))
    shutil.copy(local, tools)

    # The example's platform files as they are, with the test's build recipes added.
    for name in ('platform.txt', 'boards.txt'):
        shutil.copy(os.path.join(SOURCE, 'packaging', 'board-package', name), platform)
    with open(os.path.join(platform, 'platform.txt'), 'a') as f:
        f.write(STUB_RECIPES)
    with open(os.path.join(platform, 'stub'), 'w') as f:
        f.write(STUB)
    os.chmod(os.path.join(platform, 'stub'), 0o755)

    # The vendor's index: the example's, with the uploader the example's lines name.
    uploads = os.path.join(work, 'uploads.txt')
    uploader = archive(os.path.join(srv, 'murlen-uploader-1.0.0.tar.gz'), 'murlen-uploader',
                       {'murlen-uploader': UPLOADER % uploads})
    index = json.load(open(os.path.join(SOURCE, 'packaging', 'board-package', 'package_index.template.json')))
    package = index['packages'][0]
    package['tools'].append({'name': 'murlen-uploader', 'version': '1.0.0', 'systems': [{
        'host': host, 'url': 'file://' + uploader, 'archiveFileName': os.path.basename(uploader),
        'checksum': 'SHA-256:' + hashlib.sha256(open(uploader, 'rb').read()).hexdigest(),
        'size': str(os.path.getsize(uploader))}]})
    package['platforms'][0]['toolsDependencies'].append(
        {'packager': 'murlen', 'name': 'murlen-uploader', 'version': '1.0.0'})
    with open(os.path.join(work, 'template.json'), 'w') as f:
        json.dump(index, f, indent=2)
    index = os.path.join(srv, 'package_murlen_index.json')
    fill = subprocess.run([sys.executable, os.path.join(SOURCE, 'packaging', 'board_package.py'), 'fill',
                           '--url', 'file://' + srv, '--template', os.path.join(work, 'template.json'),
                           '--out', index, '--platform', platform, tools], capture_output=True, text=True)
    check = subprocess.run([os.path.join(SOURCE, 'packaging', 'check-board-package.sh'), index,
                            '--platform', platform, '--hosts', host], capture_output=True, text=True)

    # The IDE, started as /usr/bin/arduino starts it, in a home of its own; a
    # stand-in for the IDE's own package index, which it reads first (unsigned,
    # hence allow_insecure_packages).
    with open(os.path.join(srv, 'package_index.json'), 'w') as f:
        f.write('{"packages": []}\n')
    with open(os.path.join(work, 'home', '.arduino15', 'preferences.txt'), 'w') as f:
        f.write('boardsmanager.additional.urls=file://%s\nallow_insecure_packages=true\n' % index)
    with open(os.path.join(work, 'sketch', 'sketch.ino'), 'w') as f:
        f.write('void setup() {}\nvoid loop() {}\n')
    env = dict(os.environ, CLASSPATH=':'.join(jars), JAVA_TOOL_OPTIONS='',
               LD_LIBRARY_PATH=':'.join(glob.glob('/usr/lib/jni/*-linux-*') + ['/usr/lib/jni']))
    java = ['java', '-DAPP_DIR=' + IDE, '-Duser.home=' + os.path.join(work, 'home'),
            '-Djava.io.tmpdir=' + os.path.join(work, 'tmp'),
            '-DPACKAGE_INDEX_URL=file://' + os.path.join(srv, 'package_index.json')]
    in_testbed = ['umockdev-wrapper', testbed]

    def ide(*args, testbed=True):
        return subprocess.run((in_testbed if testbed else []) + java + list(args), env=env, capture_output=True,
                              text=True, timeout=TIMEOUT)

    install = ide('processing.app.Base', '--install-boards', 'murlen:murlen', testbed=False)
    ports = ide(os.path.join(SOURCE, 'tests', 'packaging', 'IdePorts.java'), '2')
    upload = ['processing.app.Base', '--upload', os.path.join(work, 'sketch', 'sketch.ino'),
              '--board', 'murlen:murlen:murlen_g1', '--port', 'usb1/1-2']
    quiet = ide(*upload)
    verbose = ide(*(upload + ['--verbose-upload']))
    calls = open(uploads).read().split('----\n') if os.path.exists(uploads) else []
    named = sorted(line for line in ports.stdout.splitlines() if line.startswith('port: '))
    rows = [
        ('fill', fill.returncode == 0, fill.stdout + fill.stderr),
        ('check, with no warning', check.returncode == 0 and 'WARNING' not in check.stdout, check.stdout),
        ('the IDE installs the platform', install.returncode == 0 and 'Installation completed!' in install.stdout,
         install.stdout + install.stderr),
        ('both boards named right in the port menu', named == [
            'port: usb1/1-1 | Murlen F1 at USB 1-1 (/dev/ttyACM0) | Murlen F1',
            'port: usb1/1-2 | Murlen G1 at USB 1-2 (/dev/ttyACM1) | Murlen G1'], ports.stdout + ports.stderr),
        ('an upload, quiet', quiet.returncode == 0 and len(calls) == 3 and
         re.fullmatch(r'--port=usb1/1-2\n/\S+/sketch\.ino\.hex\n', calls[0]), quiet.stdout + quiet.stderr),
        ('an upload, verbose', verbose.returncode == 0 and len(calls) == 3 and
         re.fullmatch(r'--verbose\n--port=usb1/1-2\n/\S+/sketch\.ino\.hex\n', calls[1]),
         verbose.stdout + verbose.stderr + str(calls)),
    ]
    shutil.rmtree(work)
    for name, ok, detail in rows:
        print('%s: %s' % ('ok' if ok else 'FAIL', name) + ('' if ok else '\n%s' % detail))
    return 0 if all(ok for _, ok, _ in rows) else 1


sys.exit(main())
