# Reads an `strace -f` log of one exchange loop and prints the system calls per exchange made by
# the thread that writes the requests. An exchange is the stretch from one write-one request to
# the next; stretches that open or close a file (a benchmark starting a run anew) are left out.
function flush(   name) {
  if (!opened) {
    for (name in stretch) total[name] += stretch[name]
    ++exchanges
  }
  delete stretch
  opened = 0
}
# The request's first bytes as strace shows them: report ID 0, command 0x33, output index 2.
$2 ~ /^write\(/ && index($0, "\"\\0003\\2") > 0 {
  if (thread == "") thread = $1
  if ($1 == thread) {
    if (started) flush()
    started = 1
  }
}
started && $1 == thread && $2 !~ /^<\.\.\./ {
  name = $2
  sub(/\(.*/, "", name)
  ++stretch[name]
  if (name == "openat" || name == "close") opened = 1
}
END {
  if (exchanges == 0) { print "  no exchange found"; exit 1 }
  for (name in total) { printf "  %-16s %5.2f\n", name, total[name] / exchanges; sum += total[name] }
  printf "  %-16s %5.2f   (over %d exchanges)\n", "all", sum / exchanges, exchanges
}
