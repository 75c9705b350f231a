/*
 * Constant lookup data for matching boards and checking counts; both tables take the series as
 * first index, five-output boards first.
 */
#include "board/board_tables.h"

namespace mirdane {

const char kBoardIdTable[kSeriesCount][kBoardsPerSeries][kFragmentBytes] = {
    {"Vid_6B4D&Pid_1A21", "Vid_6B4D&Pid_1A32", "Vid_6B4D&Pid_1A33", "Vid_6B4D&Pid_1A34",
     "Vid_6B4D&Pid_1A35"},
    {"Vid_6B4D&Pid_1A22", "Vid_6B4D&Pid_1A36", "Vid_6B4D&Pid_1A37", "Vid_6B4D&Pid_1A38",
     "Vid_6B4D&Pid_1A39"},
};

const std::uint8_t kOutputCountTable[kSeriesCount] = {5, 9};

}  // namespace mirdane
