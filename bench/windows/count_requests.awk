# Reads a +server trace with exchange_cost's marker lines and prints, for each marked loop, the
# wineserver requests its thread made per exchange, by request kind. A request line is
# "0024: read( ... )"; its reply is "0024: read() = ...".
/^@@ begin / {
  loop = $3
  thread = substr($4, 8) ":"
  exchanges = substr($5, 11)
  counting = 1
  total = 0
  split("", kinds)
  next
}
/^@@ end / {
  detail = ""
  for (kind in kinds) detail = detail sprintf(" %s %.2f", kind, kinds[kind] / exchanges)
  printf "  %-16s %6.2f  (%s )\n", loop, total / exchanges, detail
  counting = 0
  next
}
counting && $1 == thread && $2 ~ /\($/ && $2 !~ /\(\)$/ {
  ++total
  kind = $2
  sub(/\(.*/, "", kind)
  ++kinds[kind]
}
