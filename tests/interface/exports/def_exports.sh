# shellcheck shell=bash
# Sourced by the export checks: reads the module-definition file, the one
# list of the library's exported names. Not set -e here: the caller sets its
# own options.
#   def_rows DEF   prints "ordinal decorated-name" per export, by ordinal
#   def_names DEF  prints the undecorated names, sorted
# An export line reads:  "_Name@N" = Name@N @ordinal

def_rows() {
  awk '
    /^[[:space:]]*;/ { next }
    /^EXPORTS/ { on = 1; next }
    on && NF {
      if ($0 !~ /^[[:space:]]*"[^"]+"[[:space:]]*=[[:space:]]*[^[:space:]]+[[:space:]]+@[0-9]+[[:space:]]*$/) {
        print "unreadable export line: " $0 > "/dev/stderr"; bad = 1; exit 1
      }
      name = $1; gsub(/"/, "", name)
      ordinal = $NF; sub(/^@/, "", ordinal)
      print ordinal, name, $3
    }
    END { if (bad) exit 1 }' "$1" | sort -n
}

def_names() {
  def_rows "$1" | awk '{ name = $2; sub(/^_/, "", name); sub(/@[0-9]+$/, "", name); print name }' | LC_ALL=C sort
}
