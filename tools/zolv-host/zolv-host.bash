# bash completion for zolv-host: subcommands, their options and the effect's
# parameter names after --set, --at and --curve.
_zolv_host() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local commands="info process demo response"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
    info | process | demo | response)
      command=${words[i]}
      break
      ;;
    esac
  done
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands --version --help" -- "$cur"))
    return
  fi
  local parameters="cutoff= resonance="
  case $prev in
  --set | --curve)
    compopt -o nospace 2>/dev/null
    local head=${cur%,*}
    if [[ $head == "$cur" ]]; then
      COMPREPLY=($(compgen -W "$parameters" -- "$cur"))
    else
      COMPREPLY=($(compgen -P "$head," -W "$parameters" -- "${cur##*,}"))
    fi
    return
    ;;
  --at)
    compopt -o nospace 2>/dev/null
    if [[ $cur == *:* ]]; then
      COMPREPLY=($(compgen -P "${cur%:*}:" -W "$parameters" -- "${cur##*:}"))
    fi
    return
    ;;
  --format)
    COMPREPLY=($(compgen -W "wav flac aiff au ogg opus mp3 caf w64 rf64" -- "$cur"))
    return
    ;;
  --bits)
    COMPREPLY=($(compgen -W "16 24 32 float double" -- "$cur"))
    return
    ;;
  --mask)
    COMPREPLY=($(compgen -W "all none" -- "$cur"))
    return
    ;;
  --rate)
    COMPREPLY=($(compgen -W "44100 48000 88200 96000 192000 384000 768000" -- "$cur"))
    return
    ;;
  --out-dir | --out)
    COMPREPLY=($(compgen -d -- "$cur"))
    return
    ;;
  --plugin)
    COMPREPLY=($(compgen -f -X '!*.so*' -- "$cur"))
    return
    ;;
  --block | --gain | --mix | --jobs | -j | --pool-region | --points-per-decade | --gnuplot)
    return
    ;;
  esac
  if [[ $cur == -* ]]; then
    local options
    case $command in
    info) options="--plugin --pool-region --help" ;;
    process)
      options="--plugin --out-dir --jobs --fail-fast --force -y --format --bits --no-dither --gain --mix
        --quiet -q --block --set --at --at-jump --mask --pool-region --no-progress --help"
      ;;
    demo) options="--plugin --out --force -y --help" ;;
    response)
      options="--plugin --rate --curve --set --plot --csv --points-per-decade --force -y --gnuplot --help"
      ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _zolv_host zolv-host
