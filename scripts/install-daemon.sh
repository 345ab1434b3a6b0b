#!/usr/bin/env bash
# Installs keelhaven_daemon as a system service (run as root):
#   - the group "keelhaven": its members (desktop users) may use the control socket, nobody else;
#   - the daemon at /opt/keelhaven/bin/keelhaven_daemon and its asset directory
#     /opt/keelhaven/share (geoip.dat, geosite.dat);
#   - the systemd unit keelhaven-daemon.service, enabled and started when systemd runs.
#
# Usage: scripts/install-daemon.sh [--user NAME]... [--binary PATH] [--destdir DIR]
#   --user NAME    add the desktop user NAME to the group (takes effect at their next login)
#   --binary PATH  the daemon to install (default: build/release/daemon/keelhaven_daemon)
#   --destdir DIR  stage the files under DIR only: no group, no users, no systemctl
set -euo pipefail
cd "$(dirname "$0")/.."

group=keelhaven
prefix=/opt/keelhaven
unit_name=keelhaven-daemon.service
binary=build/release/daemon/keelhaven_daemon
destdir=
users=()
while (($#)); do
  case "$1" in
    --user) users+=("$2"); shift 2 ;;
    --binary) binary=$2; shift 2 ;;
    --destdir) destdir=$2; shift 2 ;;
    *) echo "usage: scripts/install-daemon.sh [--user NAME]... [--binary PATH] [--destdir DIR]" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" != 0 ]; then
  echo "install-daemon: run as root" >&2
  exit 1
fi
if [ ! -x "$binary" ]; then
  echo "install-daemon: $binary not found; build it with: bash scripts/build.sh release keelhaven_daemon" >&2
  exit 1
fi

if [ -z "$destdir" ]; then
  if ! getent group "$group" >/dev/null; then
    groupadd --system "$group"
    echo "install-daemon: created group $group"
  fi
  for u in "${users[@]}"; do
    usermod -aG "$group" "$u"
    echo "install-daemon: added $u to $group (effective at the next login)"
  done
fi

install -d -m 0755 "$destdir$prefix/bin" "$destdir$prefix/share"
install -m 0755 "$binary" "$destdir$prefix/bin/keelhaven_daemon"

unit_dir="$destdir/etc/systemd/system"
install -d -m 0755 "$unit_dir"
cat >"$unit_dir/$unit_name.tmp" <<UNIT
[Unit]
Description=Keelhaven VPN daemon (control socket, proxy core, host routes)
After=network-online.target
Wants=network-online.target

[Service]
Type=simple
ExecStart=$prefix/bin/keelhaven_daemon -socket /run/keelhaven/daemon.sock -datDir $prefix/share
Restart=on-failure
RestartSec=2s
# Every proxied connection of the core and every control connection takes a descriptor; the
# default of 1024 is soon used up by a busy tunnel or by clients holding connections open.
LimitNOFILE=65536
# The control socket lives in /run/keelhaven; the daemon sets its group and mode itself.
RuntimeDirectory=keelhaven
RuntimeDirectoryMode=0755
# Log files and the TLS key log named by documents are kept in /var/log/keelhaven (0700).
LogsDirectory=keelhaven
LogsDirectoryMode=0700
# What a root network daemon can do without: gaining privileges, home directories, a writable
# system (only its runtime, log and asset directories stay writable), a shared /tmp, and every
# address family but local sockets, IP and the kernel's routing socket.
NoNewPrivileges=yes
ProtectHome=yes
ProtectSystem=strict
ReadWritePaths=$prefix/share -/run/xtables.lock
# iptables-legacy takes this lock while it changes a table (the daemon opens the host firewall
# for the tunnel); the file is shared with every other iptables user of the host.
ExecStartPre=+/usr/bin/touch /run/xtables.lock
PrivateTmp=yes
RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK

[Install]
WantedBy=multi-user.target
UNIT
chmod 0644 "$unit_dir/$unit_name.tmp"
mv "$unit_dir/$unit_name.tmp" "$unit_dir/$unit_name"
echo "install-daemon: installed $destdir$prefix/bin/keelhaven_daemon and $unit_dir/$unit_name"

if [ -z "$destdir" ]; then
  if [ -d /run/systemd/system ]; then
    systemctl daemon-reload
    systemctl enable --now "$unit_name"
    echo "install-daemon: $unit_name enabled and started"
  else
    echo "install-daemon: systemd is not running here; start the daemon with: $prefix/bin/keelhaven_daemon"
  fi
fi
