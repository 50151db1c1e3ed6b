# Sourced by tests that run programs of the build as another user. A checkout below a home of mode
# 0700 (root's /root) keeps every other user from the build's programs and libraries. Inside the
# test's own mount namespace (as root), reachable_for_others covers each directory on the way that
# others may not enter with a tmpfs of mode 0755 holding only the way on, and binds the given
# directories back at their own paths: the same paths, the same files; the machine's directories
# stay as they are. It then checks that uid 65534 reaches each directory, and otherwise says why.
#   . tests/support/reachable.sh
#   reachable_for_others HOLD DIR...   HOLD: an empty directory (in the namespace's own /tmp, or one
#                                      nothing deletes while mounted) that keeps the originals
reachable_for_others() {
  local hold=$1 dir path part bound n=0
  shift
  local dirs=() blocked=() tops=()
  # Parents before the directories inside them.
  while IFS= read -r dir; do dirs+=("$dir"); done < <(for dir in "$@"; do (cd "$dir" && pwd -P); done | sort -u)
  for dir in "${dirs[@]}"; do
    # The topmost directory on the way that others may not enter ("" when there is none).
    local top="" path=""
    IFS=/ read -r -a parts <<<"${dir#/}"
    for part in "${parts[@]}"; do
      path=$path/$part
      [ "$path" = "$dir" ] && break
      if [ "$(($(stat -c '0%a' "$path") & 1))" = 0 ]; then top=$path; break; fi
    done
    blocked+=("$top")
    [ -n "$top" ] && [[ " ${tops[*]} " != *" $top "* ]] && tops+=("$top")
  done
  # Each such directory: the original kept in HOLD/N, a tmpfs of mode 0755 in its place.
  for top in "${tops[@]}"; do
    n=$((n + 1))
    mkdir -p "$hold/$n"
    mount --rbind "$top" "$hold/$n" && mount -t tmpfs -o mode=755 inkwise-reachable "$top" || return 1
  done
  local done_dirs=() i j
  for i in "${!dirs[@]}"; do
    dir=${dirs[$i]}
    [ -n "${blocked[$i]}" ] || continue
    for bound in "${done_dirs[@]}"; do [[ $dir == "$bound"/* ]] && continue 2; done
    for j in "${!tops[@]}"; do [ "${tops[$j]}" = "${blocked[$i]}" ] && n=$((j + 1)); done
    mkdir -p "$dir" && mount --rbind "$hold/$n${dir#"${blocked[$i]}"}" "$dir" || return 1
    done_dirs+=("$dir")
  done
  for dir in "${dirs[@]}"; do
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$dir" -a -x "$dir"; then
      echo "FAIL: another user cannot read $dir (mode $(stat -c %a "$dir")): the test runs programs of the" \
        "build as other users; give others read and search access to the checkout and the build tree"
      return 1
    fi
  done
}
