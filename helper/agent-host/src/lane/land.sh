#!/bin/sh
# Lands this task's branch on the branch the main checkout is on.
#
# Palvenor opens every task in its own git worktree and writes this script into the repository's
# shared git directory. Run it from the task's worktree once the work is committed and verified:
#
#     sh "$(git rev-parse --git-common-dir)/palvenor/land.sh"
#
# Landing is a fast-forward of the main checkout, one task at a time under a lock in the git
# directory. Uncommitted edits in the main checkout are carried across the fast-forward when they
# merge cleanly with this change: staged edits stay staged, and a copy sits in "git stash list" until
# the landing has finished. Edits that would conflict are never touched: the script names the files.
#
# Exit codes:
#   0  landed, or there was nothing to land
#   2  the main checkout's branch moved: rebase onto it in this worktree, re-run the checks the
#      change needs, commit, run this again
#   3  this worktree has uncommitted changes to tracked files: commit them first
#   4  blocked by the main checkout: its uncommitted edits conflict with this change, or its
#      untracked files would be overwritten; a person decides
#   5  anything else (the message says what), and every interruption

LC_ALL=C
export LC_ALL
unset CDPATH

locked=
head_sha=
base_sha=
edits=
recorded=
trap 'if [ -n "$locked" ]; then rm -rf "$lock"; fi' EXIT
trap 'interrupted' INT TERM HUP

say() {
    printf '%s\n' "$*"
}

# Whether the process $1 exists: a signal-0 probe that fails only for want of permission counts too.
alive() {
    probe=$(kill -0 "$1" 2>&1) && return 0
    case $probe in
        *ermitted*) return 0 ;;
    esac
    return 1
}

# The selector (stash@{n}) of the safety copy in the main checkout's stash list.
safety() {
    git -C "$main" stash list --format='%gd %H' | while read -r selector sha; do
        if [ "$sha" = "$edits" ]; then
            printf '%s\n' "$selector"
            break
        fi
    done
}

restore() {
    git -C "$main" stash apply --index --quiet "$edits" >/dev/null 2>&1 ||
        git -C "$main" stash apply --quiet "$edits"
}

# The commit of a snapshot, its worktree and its index, one a line.
snapshot_parts() {
    git -C "$main" rev-parse "$1^1" "$1^{tree}" "$1^2^{tree}"
}

record() {
    leaf=$(printf '%s' "$branch" | tr '/' '-')
    mkdir -p "$common/palvenor/landed" "$common/palvenor/history"
    printf '%s\n' "$head_sha" >"$common/palvenor/landed/$leaf"
    printf '%s %s\n' "$base_sha" "$head_sha" >>"$common/palvenor/history/$leaf"
    recorded=yes
}

landed() {
    record
    say "Landed $branch on $base in $main ($(git rev-parse --short "$head_sha"))."
    say "Leave this worktree and its branch in place: the app removes both once this turn ends."
    exit 0
}

# An interruption ends the run with 5. When it came after git had moved the main checkout's branch to
# this task's HEAD, the branch has landed: the landing is recorded first, as a finished one is.
interrupted() {
    trap '' INT TERM HUP
    if [ -z "$recorded" ] && [ -n "$head_sha" ] && [ -n "$base_sha" ] && [ "$head_sha" != "$base_sha" ] &&
        [ "$(git -C "$main" rev-parse HEAD 2>/dev/null)" = "$head_sha" ]; then
        record
        say "Interrupted, but $branch had landed on $base in $main ($(git rev-parse --short "$head_sha")): the landing is recorded."
        if [ -n "$edits" ]; then
            copy=$(safety)
            if [ -n "$copy" ]; then
                say "A copy of the main checkout's uncommitted edits stays in $copy."
            fi
        fi
    fi
    exit 5
}

# 1. The places.
here=$(git rev-parse --show-toplevel 2>/dev/null) || {
    say "Not inside a git worktree."
    exit 5
}
branch=$(git symbolic-ref --quiet --short HEAD) || {
    say "This worktree is on a detached HEAD: check out the task branch first."
    exit 5
}
if ! common=$(git rev-parse --git-common-dir) || ! common=$(cd "$common" && pwd); then
    say "Could not find the repository's git directory."
    exit 5
fi
main=$(git worktree list --porcelain | sed -n '1s/^worktree //p')
if [ -z "$main" ] || [ "$main" = "$here" ]; then
    say "Run this from the task's worktree, not from the main checkout."
    exit 5
fi
base=$(git -C "$main" symbolic-ref --quiet --short HEAD) || {
    say "The main checkout ($main) is on a detached HEAD, so there is no branch to land on."
    exit 5
}

# 2. One landing at a time: the lock is a folder holding the landing shell's process id.
mkdir -p "$common/palvenor" || {
    say "Could not create $common/palvenor."
    exit 5
}
lock=$common/palvenor/land.lock
waits=0
while ! mkdir "$lock" 2>/dev/null; do
    holder=$(cat "$lock/pid" 2>/dev/null)
    case $holder in
        *[!0-9]*) holder= ;;
    esac
    if [ -n "$holder" ] && ! alive "$holder"; then
        rm -rf "$lock"
        continue
    fi
    waits=$((waits + 1))
    if [ "$waits" -gt 600 ]; then
        say "Another landing has held $lock for 10 minutes. Remove it if no landing is running, then run this again."
        exit 5
    fi
    sleep 1
done
locked=yes
printf '%s\n' "$$" >"$lock/pid"

# 3. The worktree must be committed.
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    say "This worktree has uncommitted changes. Commit the files the task touched, then run this again:"
    git status --short --untracked-files=no
    exit 3
fi

# 4. Untracked files stay behind; they are only named.
untracked=$(git status --porcelain | sed -n 's/^?? //p')
if [ -n "$untracked" ]; then
    say "Not in the commit (untracked here, left behind):"
    say "$untracked"
fi

# 5. and 6. Something to land, cut from the main checkout's branch as it stands.
head_sha=$(git rev-parse HEAD)
base_sha=$(git -C "$main" rev-parse HEAD)
if [ "$head_sha" = "$base_sha" ]; then
    say "Nothing to land: $branch has no commits beyond $base."
    exit 0
fi
if ! git merge-base --is-ancestor "$base_sha" "$head_sha"; then
    say "$base has moved since $branch was cut. Rebase here and land again:"
    say "    git rebase $base"
    say "Resolve any conflicts in this worktree (you know this change), re-run the checks it needs, commit, then run this again."
    exit 2
fi

# 7. The fast-forward, when nothing in the main checkout is in its way.
if out=$(git -C "$main" merge --ff-only --quiet "$head_sha" 2>&1); then
    landed
fi

# 8. What is in the way.
tab=$(printf '\t')
case $out in
    *"untracked working tree files would be overwritten"*)
        say "Blocked: untracked files in the main checkout ($main) would be overwritten by this change:"
        printf '%s\n' "$out" | while IFS= read -r line; do
            case $line in
                "$tab"*) say "${line#"$tab"}" ;;
            esac
        done
        say "They belong to whoever works there. Ask a person to move or commit them, then run this again."
        exit 4
        ;;
    *"local changes"*"would be overwritten"*) ;;
    *)
        say "The fast-forward of $main failed:"
        say "$out"
        exit 5
        ;;
esac

# 9. Carry the main checkout's uncommitted edits across the fast-forward.
if ! edits=$(git -C "$main" stash create) || [ -z "$edits" ]; then
    say "Could not snapshot the main checkout's uncommitted edits."
    exit 5
fi
merged=$(git -C "$main" merge-tree --write-tree --name-only "$head_sha" "$edits" 2>&1)
status=$?
if [ "$status" -eq 1 ]; then
    say "Blocked: this change conflicts with uncommitted edits in the main checkout ($main) in:"
    printf '%s\n' "$merged" | sed -e '1d' -e '/^$/,$d'
    say "Those edits belong to whoever works there and nothing was touched. Ask a person to commit or finish them, then run this again."
    exit 4
elif [ "$status" -ne 0 ]; then
    say "Could not check the main checkout's uncommitted edits against this change (git 2.38 or newer is needed):"
    say "$merged"
    exit 5
fi
git -C "$main" stash store -m "palvenor land $branch: safety copy of the uncommitted edits" "$edits" || {
    say "Could not keep a safety copy of the main checkout's edits."
    exit 5
}
# Edits made since the snapshot would be lost to the reset: look again just before it.
again=$(git -C "$main" stash create)
if [ -z "$again" ] || [ "$(snapshot_parts "$again")" != "$(snapshot_parts "$edits")" ]; then
    copy=$(safety)
    if [ -n "$copy" ]; then
        git -C "$main" stash drop --quiet "$copy"
    fi
    say "The main checkout changed while its edits were being set aside; nothing was touched. Run this again."
    exit 5
fi
git -C "$main" reset --hard --quiet || {
    say "Could not set the main checkout aside for the fast-forward; its edits are untouched and also saved as $(safety)."
    exit 5
}
git -C "$main" merge --ff-only --quiet "$head_sha" || {
    restore
    say "The fast-forward of $main failed after setting its edits aside; they are back in place (a copy stays in $(safety))."
    exit 5
}
restore || {
    record
    say "Landed, but the main checkout's uncommitted edits did not come back cleanly."
    say "They are safe in $(safety): tell the person who works in $main to run 'git stash pop' there."
    exit 5
}
copy=$(safety)
if [ -n "$copy" ]; then
    git -C "$main" stash drop --quiet "$copy"
fi
say "Carried the uncommitted edits in the main checkout across the fast-forward."

# 10. The landed marker and the history line.
landed
