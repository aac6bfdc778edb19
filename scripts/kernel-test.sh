#!/usr/bin/env bash
# The real-kernel tests: boots a Debian 12 guest under qemu whose own kernel
# plays Murlen boards as USB gadgets, and runs both tools there against them,
# with the real cdc_acm, usbhid, hidraw and udevd (tests/kernel/runner.py
# names the cases). Prints one line per case and exits 1 when one failed.
#
#   scripts/kernel-test.sh [MONITOR DISCOVERY [CASE ...]]
#
# MONITOR and DISCOVERY are the tools to test (build/murlen-monitor and
# build/murlen-discovery by default: a plain build on Debian 12, which runs in
# the guest with its libudev); CASE words run only the cases whose names hold
# them. Needs root, to make the guest the first time
# (tests/kernel/make-image.sh keeps it in /var/cache/murlen-kernel-test), and
# qemu-system-x86_64. Where it cannot run it says why and exits 77, which
# ctest shows as skipped; under CI (CI=true) that is a failure instead.
#
#   MURLEN_KERNEL_ACCEL    kvm, tcg or auto (the default): KVM where a stock
#                          kernel boots under it, else qemu's emulation (TCG)
#   MURLEN_KERNEL_TIMEOUT  seconds the guest may run (1500)
#   MURLEN_KERNEL_OUT      where the report, the console log, the tools'
#                          traces and transcripts and the uevents go
#                          (kernel-test/ beside MONITOR)
# and make-image.sh's MURLEN_KERNEL_CACHE and MURLEN_KERNEL_MIRROR.
set -euo pipefail
cd "$(dirname "$0")/.."

monitor=$(realpath -m "${1:-build/murlen-monitor}")
discovery=$(realpath -m "${2:-build/murlen-discovery}")
cases=("${@:3}")
out=${MURLEN_KERNEL_OUT:-$(dirname "$monitor")/kernel-test}
limit=${MURLEN_KERNEL_TIMEOUT:-1500}

cannot_run() {
  if [ "${CI:-}" = true ]; then
    echo "== kernel: FAILED: the real-kernel tests cannot run here: $*" >&2
    exit 1
  fi
  echo "== kernel: SKIPPED: the real-kernel tests cannot run here: $*" >&2
  exit 77
}
[ "$(id -u)" -eq 0 ] || cannot_run "they need root (the guest is made with debootstrap and chroot); run them with sudo"
for tool in qemu-system-x86_64 debootstrap mkfs.ext4; do
  command -v "$tool" >/dev/null ||
    cannot_run "$tool is missing (scripts/install-deps.sh test installs it)"
done
for tool in "$monitor" "$discovery"; do
  [ -x "$tool" ] || { echo "$tool is not there: build it first" >&2; exit 1; }
done

image=$(tests/kernel/make-image.sh)

# A nested paravirtual KVM (the kvm_pvm module) answers on /dev/kvm, but a
# stock kernel stops in its decompressor under it; so does any KVM whose
# guest never starts its kernel, which a chosen KVM falls back from.
accel=${MURLEN_KERNEL_ACCEL:-auto}
fallback=no
if [ "$accel" = auto ]; then
  accel=tcg
  if [ -r /dev/kvm ] && [ -w /dev/kvm ] && [ ! -e /sys/module/kvm_pvm ]; then
    accel=kvm
    fallback=yes
  fi
fi
case $accel in kvm | tcg) ;; *) echo "MURLEN_KERNEL_ACCEL must be kvm, tcg or auto" >&2; exit 2 ;; esac

# The share the guest mounts at /mnt/rig: the tools, the runner, and out/
# for what the guest writes; /mnt/rig/run is what the guest runs.
share=$(mktemp -d)
trap 'rm -rf "$share"' EXIT
mkdir "$share/bin" "$share/out"
touch "$share/out/log.txt"
cp "$monitor" "$discovery" "$share/bin/"
cp tests/kernel/runner.py tests/kernel/gadgets.py "$share/"
printf 'cd /mnt/rig && python3 runner.py bin/%q bin/%q out%s >out/log.txt 2>&1; echo $? >out/status\n' \
  "$(basename "$monitor")" "$(basename "$discovery")" "$(printf ' %q' "${cases[@]}")" >"$share/run"
rm -rf "$out"
mkdir -p "$out"
console=$out/console.log

boot() {  # boot ACCEL: starts the guest; its process id in $qemu
  local cpu=max
  [ "$1" = kvm ] && cpu=host
  : >"$console"
  timeout "$limit" qemu-system-x86_64 -machine q35,accel="$1" -cpu "$cpu" -smp 2 -m 1024 \
    -display none -monitor none -serial file:"$console" -no-reboot -nic none \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 panic=1" \
    -drive file="$image/root.ext4",format=raw,if=virtio,snapshot=on \
    -virtfs local,path="$share",mount_tag=rig,security_model=none >"$out/qemu.log" 2>&1 &
  qemu=$!
}

started=$(date +%s)
echo "== kernel: booting the guest ($accel) for $monitor and $discovery"
boot "$accel"
if [ "$accel" = kvm ]; then
  # The kernel's first line comes at once under a KVM that runs it.
  for _ in $(seq 30); do
    grep -qa "Linux version" "$console" && break
    sleep 1
  done
  if ! grep -qa "Linux version" "$console"; then
    kill "$qemu"
    wait "$qemu" || true
    if [ "$fallback" = no ]; then
      echo "== kernel: FAILED: the kernel did not start under KVM in 30 s (MURLEN_KERNEL_ACCEL=kvm)" >&2
      exit 1
    fi
    echo "== kernel: the kernel did not start under KVM in 30 s; emulating (TCG) instead"
    accel=tcg
    boot tcg
  fi
fi
# The runner's lines as they come (the console mixes them with the kernel's).
tail -n +1 -f --pid="$qemu" "$share/out/log.txt" | sed -u 's/^/   /' &
wait "$qemu" && ended=0 || ended=$?
wait  # for the tail of the console

cp -r "$share/out/." "$out/"
seconds=$(($(date +%s) - started))
if [ ! -s "$out/status" ]; then
  tail -n 40 "$console" >&2
  if [ "$ended" -eq 124 ]; then
    echo "== kernel: FAILED: the guest did not end within $limit s; its console is $console" >&2
  else
    echo "== kernel: FAILED: the guest ended without a result; its console is $console" >&2
  fi
  exit 1
fi
passed=$(grep -c '^PASS' "$out/report.txt" || true)
failed=$(grep -c '^FAIL' "$out/report.txt" || true)
echo "== kernel: $passed passed, $failed failed in $seconds s ($accel); the report, traces and uevents are in $out"
[ "$(cat "$out/status")" = 0 ]
