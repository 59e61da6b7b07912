#!/usr/bin/env bash
# cpack builds a Debian package that installs both programs where a host expects them and
# declares what they need at run time.
# usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null) || fail "cpack -G DEB failed"
deb=$(ls "$out"/zorv_*.deb) || fail "no package written"
depends=$(dpkg-deb -f "$deb" Depends)
# The gate's containerd client links gRPC and protobuf: the package must pull them in.
for d in runc systemd libc6 'libgrpc\+\+1[.0-9]*' 'libprotobuf[0-9]+'; do
  grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
done
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/zorv-oci-shim ./usr/sbin/zorv-config-gate ./usr/lib/systemd/system/zorv-config-gate.socket \
         ./usr/lib/systemd/system/zorv-config-gate.service ./usr/share/doc/zorv/README.md; do
  grep -qx -- "$f" <<<"$files" || fail "package lacks $f"
done
# Whole outputs are read before they are searched: with pipefail, a grep -q that stops at the
# first match would fail the pipeline whenever the writer meets the closed pipe.
service=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/zorv-config-gate.service)
grep -qx 'ExecStart=/usr/sbin/zorv-config-gate' <<<"$service" || fail "the packaged service does not start the packaged daemon"
# The reference tools are examples: the package must not claim the host tools' paths.
! grep -q 'zorv-config-resolve$\|zorv-config-set$' <<<"$files" || fail "package installs a configuration tool"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
grep -qx './postinst' <<<"$control" || fail "no postinst enabling the socket"
grep -qx './postrm' <<<"$control" || fail "no postrm naming the engine entries left behind"
# The licence in Debian's machine-readable copyright format, its text by reference to the copy
# every Debian system carries.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/zorv/copyright)
[ "$(head -1 <<<"$copyright")" = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] ||
  fail "the copyright file is not in the machine-readable format"
[ "$(grep -c '^License: Apache-2.0$' <<<"$copyright")" = 2 ] || fail "the copyright file does not license every file under Apache-2.0"
grep -qF '"/usr/share/common-licenses/Apache-2.0"' <<<"$copyright" || fail "the copyright file does not point to the licence text"
echo "deb: all checks passed"
