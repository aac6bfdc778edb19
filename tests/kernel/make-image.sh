#!/usr/bin/env bash
# Makes the guest of the real-kernel tests, once, and keeps it outside the
# clone: a Debian 12 (bookworm) minbase root with systemd, udev, the stock
# kernel and python3, as an ext4 image beside that kernel and its initrd.
#
#   tests/kernel/make-image.sh          prints the folder that holds them
#
# The folder (MURLEN_KERNEL_CACHE, /var/cache/murlen-kernel-test) gets
# vmlinuz, initrd.img and root.ext4; they are made again when this file
# changes, as this file is the whole recipe. Needs root (debootstrap, chroot).
#
#   MURLEN_KERNEL_CACHE    where the guest is kept
#   MURLEN_KERNEL_MIRROR   the Debian mirror (http://deb.debian.org/debian)
#
# The guest boots into systemd and udevd, mounts the 9p share tagged "rig" at
# /mnt/rig, runs /mnt/rig/run (which the host writes for each boot) and powers
# off when it ends; its disk is never written to, as the host boots it with
# -snapshot.
set -euo pipefail

cache=${MURLEN_KERNEL_CACHE:-/var/cache/murlen-kernel-test}
mirror=${MURLEN_KERNEL_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
# python3 runs the tests in the guest; kmod loads the gadget drivers.
packages=(systemd-sysv udev kmod python3 linux-image-amd64 initramfs-tools)

if [ "$(id -u)" -ne 0 ]; then
  echo "$0 needs root (debootstrap and chroot)" >&2
  exit 1
fi

recipe=$(sha256sum "$0" | cut -c1-16)
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ "$(cat "$cache/recipe" 2>/dev/null)" = "$recipe" ] &&
    [ -e "$cache/vmlinuz" ] && [ -e "$cache/initrd.img" ] && [ -e "$cache/root.ext4" ]; then
  echo "$cache"
  exit 0
fi

root=$cache/root.partial
log=$cache/make-image.log
started=$(date +%s)
echo "== kernel: making the $suite guest in $cache (one to a few minutes, once per recipe)" >&2
rm -rf "$root" "$cache/recipe"
: >"$log"

# Runs a command in the root with /proc mounted, in a mount namespace of its
# own, so nothing stays mounted when it ends.
in_root() {
  # shellcheck disable=SC2016 # the inner shell expands them
  unshare --mount --fork sh -c '
    mount -t proc proc "$0/proc" &&
      exec chroot "$0" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"' "$root" "$@"
}

fail() {
  tail -n 30 "$log" >&2
  echo "making the guest failed at: $1; the log is $log" >&2
  exit 1
}

debootstrap --variant=minbase --arch=amd64 "$suite" "$root" "$mirror" >>"$log" 2>&1 ||
  fail "debootstrap of $suite from $mirror"

# The initrd needs only what mounts the root: the default takes most of the
# kernel's modules, which an emulated machine then decompresses at every boot.
mkdir -p "$root/etc/initramfs-tools/conf.d"
echo MODULES=list >"$root/etc/initramfs-tools/conf.d/murlen"
printf '%s\n' virtio_pci virtio_blk ext4 >>"$root/etc/initramfs-tools/modules"

echo "deb $mirror $suite main" >"$root/etc/apt/sources.list"
in_root sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"' \
  sh "${packages[@]}" >>"$log" 2>&1 || fail "installing ${packages[*]}"
in_root apt-get clean >>"$log" 2>&1

echo murlen-kernel-test >"$root/etc/hostname"
cat >"$root/etc/fstab" <<'EOT'
/dev/vda / ext4 rw 0 0
rig /mnt/rig 9p trans=virtio,version=9p2000.L,msize=262144,cache=none 0 0
EOT
mkdir -p "$root/mnt/rig"
cat >"$root/etc/systemd/system/murlen-kernel-test.service" <<'EOT'
[Unit]
Description=The real-kernel tests of murlen-monitor and murlen-discovery
Requires=systemd-udevd.service
After=systemd-udevd.service systemd-udev-trigger.service
RequiresMountsFor=/mnt/rig
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
ExecStart=/bin/sh /mnt/rig/run
StandardOutput=journal+console
StandardError=journal+console
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
EOT
# No login prompt on the console the host reads, and nothing that starts
# work of its own during the tests.
in_root systemctl enable murlen-kernel-test.service >>"$log" 2>&1 || fail "enabling the test unit"
in_root systemctl mask getty.target apt-daily.timer apt-daily-upgrade.timer \
  e2scrub_all.timer e2scrub_reap.service >>"$log" 2>&1 || fail "masking units"

cp -L "$root/vmlinuz" "$cache/vmlinuz.new"
cp -L "$root/initrd.img" "$cache/initrd.img.new"
rm -f "$cache/root.ext4.new"
size_mib=$(($(du -sm "$root" | cut -f1) + 256))
truncate -s "${size_mib}M" "$cache/root.ext4.new"
mkfs.ext4 -q -F -L murlen-root -d "$root" "$cache/root.ext4.new" >>"$log" 2>&1 ||
  fail "mkfs.ext4 -d"
for f in vmlinuz initrd.img root.ext4; do mv "$cache/$f.new" "$cache/$f"; done
rm -rf "$root"
echo "$recipe" >"$cache/recipe"
echo "== kernel: the guest was made in $(($(date +%s) - started)) s" >&2
echo "$cache"
