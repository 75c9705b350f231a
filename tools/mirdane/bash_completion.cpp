/*
 * Builds the text of a bash completion function, taking the action names and their operands from
 * kActionTable. The names are joined twice, as a word list and as a case pattern, and each operand
 * becomes a case branch whose words come from wordsFor. Those branches are shell code that runs at
 * completion time: they rely on $board and $actions, which the function sets before it reaches
 * them.
 */
#include "bash_completion.h"

#include "action_table.h"
#include "argument_values.h"

namespace mirdane::cli {
namespace {

std::string boardAddresses() {
  std::string words;
  for (const BoardAddress& board : common::allBoardAddresses()) {
    words += (words.empty() ? "" : " ") + addressText(board);
  }
  return words;
}

std::string numbersUpTo(int last) {
  std::string words;
  for (int n = 1; n <= last; ++n) words += (n == 1 ? "" : " ") + std::to_string(n);
  return words;
}

// The shell words that complete `operand`; $board holds the board address typed before it.
std::string wordsFor(Operand operand) {
  switch (operand) {
    case Operand::kBoard:
      return "\"" + boardAddresses() + "\"";
    case Operand::kOutput:
      // Bash makes this choice when completing: a board starting with "1:" offers series 1's
      // outputs, and anything else, even an empty $board, falls to series 0's.
      return "\"$([[ $board == 1:* ]] && echo '" + numbersUpTo(outputsOf(1)) + "' || echo '" +
             numbersUpTo(outputsOf(0)) + "')\"";
    case Operand::kState:
    case Operand::kStates:
      return "\"on off\"";
    case Operand::kDuration:
      return "\"100ms 500ms 1s 2s 1min\"";
  }
  return "\"\"";
}

}  // namespace

std::string bashCompletionScript() {
  std::string names;     // "list get ..."
  std::string patterns;  // "list|get|..."
  for (const ActionSpec& action : kActionTable) {
    names += (names.empty() ? "" : " ") + std::string(action.name);
    patterns += (patterns.empty() ? "" : "|") + std::string(action.name);
  }

  // "action:position" says what the word at that position after the action's name is; anything
  // else (no action yet, past the last operand) is the next action.
  std::string cases;
  for (const ActionSpec& action : kActionTable) {
    for (std::size_t i = 0; i < action.operandCount; ++i) {
      const Operand operand = action.operands[i];
      // States run to the next action; the board before them has position 0, matched first.
      const std::string position = operand == Operand::kStates ? "*" : std::to_string(i);
      // For kStates the two quoted strings touch, so bash joins them into one list: on, off, then
      // the action names, since the next action may follow.
      cases += "      " + std::string(action.name) + ":" + position +
               ") words=" + wordsFor(operand) +
               (operand == Operand::kStates ? "\" $actions\"" : "") + " ;;\n";
    }
  }

  // Traced for "mirdane set 1:2 ": the word set matches the pattern and resets position and board,
  // 1:2 is stored as board and moves position to 1, so the branch "set:1" offers output numbers.
  // Words starting with a dash do not advance position. For a current word "0:1" the prefix "0:"
  // is cut from each reply, leaving "1".
  return R"(# bash completion for mirdane, written by 'mirdane --bash-completion'.
_mirdane() {
  local actions=")" +
         names + R"("
  local flags="--simulate --fresh --trace --json --help --version --bash-completion"
  # The words up to the cursor split at blanks only (bash itself splits 0:1 at the colon).
  local line=${COMP_LINE:0:COMP_POINT} cur=
  local -a typed
  read -ra typed <<<"$line"
  if [[ ${#typed[@]} -gt 0 && $line != *[[:blank:]] ]]; then
    cur=${typed[-1]}
    unset 'typed[-1]'
  fi
  local action= board= position=0 word words
  for word in "${typed[@]:1}"; do
    case $word in
      -*) ;;
      )" +
         patterns +
         R"() action=$word position=0 board= ;;
      *)
        [[ $position -eq 0 ]] && board=$word
        position=$((position + 1))
        ;;
    esac
  done
  if [[ $cur == -* ]]; then
    words=$flags
  else
    case $action:$position in
)" + cases +
         R"(      *) words=$actions ;;
    esac
  fi
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
  # bash replaces only what follows the last colon of the word.
  if [[ $cur == *:* ]]; then
    local prefix=${cur%"${cur##*:}"} i
    for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}; done
  fi
}
complete -F _mirdane mirdane
)";
}

}  // namespace mirdane::cli
