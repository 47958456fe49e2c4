#!/usr/bin/env bash
# Keeps the folder picture true: dependencies run one way
#   status -> startup -> net -> protocol -> inbound -> actions -> outbound -> config -> foundations -> platform
# (status is the zorvik-status tool, a program of its own on top of the rest)
# (inbound and actions may also read protocol/session_parts.h), and only
# src/platform/ talks to the operating system directly. The process-wide state
# (net/process_state.h) is read by net and startup only. Inbound stores
# files and never runs the actions: what follows a stored file is the
# session's. The session's own code (protocol/) does no I/O on the
# connection: reads, writes, waits and pauses are the session driver's
# (net/session_driver.cpp).
set -euo pipefail
cd "$(dirname "$0")/../src"

order=(status startup net protocol inbound actions outbound config foundations platform)
rank() { local i; for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo -1; }

# Headers of the operating system (everything else the core uses is the C++
# standard library or the compression/crypto libraries).
os_headers='unistd\.h|fcntl\.h|sys/[a-z_]+\.h|netinet/|arpa/|netdb\.h|dirent\.h|poll\.h|pthread\.h|signal\.h|spawn\.h|resolv\.h|termios\.h|windows\.h|winsock2?\.h|ws2tcpip\.h|io\.h|direct\.h|linux/'

fail=0
while IFS= read -r -d '' f; do
  dir=${f%%/*}
  [ "$dir" = main.cpp ] && dir=startup
  r=$(rank "$dir")
  [ "$r" = -1 ] && [ "$dir" != windows ] && { echo "layers: $f: unknown folder $dir"; fail=1; continue; }
  if [ "$dir" != platform ] && [ "$dir" != windows ]; then
    if grep -nE "^\s*#\s*include\s*<($os_headers)" "$f" >/dev/null; then
      echo "layers: $f includes an operating-system header:"; grep -nE "^\s*#\s*include\s*<($os_headers)" "$f"; fail=1
    fi
    if grep -nE '__linux__|_WIN32' "$f" >/dev/null; then
      echo "layers: $f tests the platform macro:"; grep -nE '__linux__|_WIN32' "$f"; fail=1
    fi
  fi
  conn_io='platform::(sleep_ms|poll_fds|wait_readable|wait_writable|socket_send|socket_recv|fd_read|fd_write)\b|io->(read|write|wait)\('
  if [ "$dir" = protocol ] && grep -nE "$conn_io" "$f" >/dev/null; then
    echo "layers: $f (protocol) does I/O on the connection, which is the driver's:"; grep -nE "$conn_io" "$f"; fail=1
  fi
  while IFS= read -r inc; do
    target=${inc%%/*}
    tr=$(rank "$target")
    [ "$tr" = -1 ] && continue
    # Inbound and actions see the parts of a session's record meant for
    # them, never the whole record.
    if [ "$inc" = protocol/session_parts.h ] && { [ "$dir" = inbound ] || [ "$dir" = actions ]; }; then continue; fi
    if [ "$dir" = windows ]; then continue; fi
    # The process-wide state is the managers' and the start-up's alone.
    if [ "$inc" = net/process_state.h ] && [ "$dir" != net ] && [ "$dir" != startup ]; then
      echo "layers: $f ($dir) includes $inc, which only net and startup may read"; fail=1; continue
    fi
    if [ "$dir" = inbound ] && [ "$target" = actions ]; then
      echo "layers: $f (inbound) includes $inc: the session runs the actions on what inbound stored"; fail=1; continue
    fi
    if [ "$tr" -lt "$r" ]; then
      echo "layers: $f ($dir) includes $inc ($target), which sits above it"; fail=1
    fi
  done < <(sed -nE 's/^\s*#\s*include\s*"([^"]+)".*/\1/p' "$f")
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' \) -printf '%P\0')

[ $fail = 0 ] && echo "layers: ok"
exit $fail
