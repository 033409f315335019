# bash completion for mwkctl(1): its commands and options, and the ids of connections and
# tunnels, asked of the running service (mwkctl --json list, mwkctl --json tunnel list, through
# the --socket given on the line) for at most 2 seconds; no ids when it does not answer.

# _mwkctl_ids PROGRAM SOCKET COMMAND...: the ids in the service's reply, one per line.
_mwkctl_ids() {
  local program=$1 socket=$2
  shift 2
  local -a options=(--json)
  [ -n "$socket" ] && options+=(--socket "$socket")
  local reply
  reply=$(timeout 2 "$program" "${options[@]}" "$@" </dev/null 2>/dev/null) || return 0
  # Ids are letters, digits and hyphens; a label that holds "id" arrives escaped, never as a key.
  while [[ $reply =~ \"id\":\"([A-Za-z0-9-]+)\" ]]; do
    printf '%s\n' "${BASH_REMATCH[1]}"
    reply=${reply#*"${BASH_REMATCH[0]}"}
  done
}

_mwkctl() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]:-}
  COMPREPLY=()

  # bash splits --socket=PATH into "--socket", "=", "PATH".
  if [ "$prev" = "=" ] && [ "$COMP_CWORD" -ge 2 ]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  elif [ "$cur" = "=" ]; then
    cur=""
  fi
  case "$prev" in
    --socket)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --scheme)
      COMPREPLY=($(compgen -W "bearer basic raw" -- "$cur"))
      return
      ;;
    --label | --dest | --expires | --methods | --paths | --rate | --countries | --grace) return ;;
  esac

  # The command's words so far, and the socket to ask.
  local -a words=()
  local socket="" i word value
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case "$word" in
      --socket | --label | --dest | --scheme | --expires | --methods | --paths | --rate | \
        --countries | --grace)
        value=${COMP_WORDS[i + 1]:-}
        if [ "$value" = "=" ]; then
          value=${COMP_WORDS[i + 2]:-}
          i=$((i + 1))
        fi
        i=$((i + 1))
        [ "$word" = --socket ] && socket=$value
        ;;
      --socket=*) socket=${word#--socket=} ;;
      -*) ;;
      *) words+=("$word") ;;
    esac
  done

  if [[ $cur == -* ]]; then
    local options="--socket --json --help -h --version"
    local policy="--expires --methods --paths --rate --countries"
    case "${words[0]:-}" in
      add) options+=" --scheme $policy" ;;
      edit)
        options+=" --label --dest --real --scheme $policy"
        options+=" --no-expiry --any-method --any-path --no-rate --any-country"
        ;;
      rotate) options+=" --grace" ;;
      remove) options+=" --yes" ;;
      activity) options+=" --follow" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi

  local program=${COMP_WORDS[0]}
  [[ $program == */* && -x $program ]] || program=mwkctl
  local candidates=""
  case "${#words[@]} ${words[*]}" in
    "0 ") candidates="add show list remove pause resume edit rotate activity status metrics cf name-check tunnel" ;;
    "1 cf") candidates="status connect disconnect verify zones" ;;
    "1 tunnel") candidates="create list delete" ;;
    "1 show" | "1 remove" | "1 pause" | "1 resume" | "1 edit" | "1 rotate")
      candidates=$(_mwkctl_ids "$program" "$socket" list)
      ;;
    "2 tunnel delete") candidates=$(_mwkctl_ids "$program" "$socket" tunnel list) ;;
  esac
  COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
}

complete -F _mwkctl mwkctl
